#pragma once

// Decoding, encoding, equality and defaults of typed records (field.h), and
// their JSON and YAML texts.
//
// Decoding follows Go's encoding/json into a struct: each key of an object
// finds its field by exact match, else by a match that ignores ASCII case;
// unknown keys are ignored; null leaves a text, number, boolean or record as
// it was and makes an optional, a list or a map absent; a value of the wrong
// kind fails with Go's "json: cannot unmarshal <kind> into Go struct field
// <Struct>.<key.path> of type <type>" (code kInvalidArgument), naming the
// innermost record and the dotted keys from the outermost one.
//
// Encoding writes the fields in declared order, embedded records' keys in
// place, leaving out kOmitEmpty fields that are empty and kOmitZero fields that
// are zero (field.h); any other field is always written, an absent value, list
// or map as null; map keys come out sorted by their bytes.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/encode.h"
#include "platform/json/type_error.h"
#include "platform/json/value.h"
#include "platform/json/parse.h"
#include "platform/kube/field.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::kube {

namespace codec {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<Map<T>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Where the decoder is: the record whose field is being read and the dotted
// JSON keys from the outermost record.
struct DecodeContext {
  std::string_view struct_name;
  std::string path;
  // A key that names no field fails (decode_strict) instead of being skipped.
  bool disallow_unknown_fields = false;
  // How many records reencode_record() is inside; past a bound it decodes.
  int reencode_depth = 0;

  Error type_error(std::string_view what, std::string_view go_type) const {
    return json::unmarshal_type_error(what, go_type, struct_name, path);
  }
};

// Go's spelling of the type a value decodes into, for error texts.
template <class T>
std::string go_type() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return sizeof(T) == 4 ? "int32" : "int64";
  } else if constexpr (std::is_same_v<T, Int>) {
    return "int";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return go_type<typename T::value_type>();
  } else if constexpr (IsList<T>::value) {
    return "[]" + go_type<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + go_type<typename T::mapped_type>();
  } else if constexpr (ValueType<T>) {
    return std::string(T::kGoName);
  } else {
    static_assert(Record<T>, "not a field type: see platform/kube/field.h");
    return std::string(go_type_name<T>());
  }
}

bool equal_fold(std::string_view a, std::string_view b);
// Go's `json: unknown field "<key>"` (kInvalidArgument).
Error unknown_field_error(std::string_view key);

// Every walk over a record works on its description: a table built once per
// record type from its fields() (record_info), whose entries point to the
// operations on each member type (value_ops). The walks themselves are plain
// functions in codec.cpp, so a record costs one table and a few small
// functions per member type wherever it is used, not a copy of every walk.
struct RecordInfo;

// The structure of a value type, for walks over a description (the exact-key
// filter of pkg/fieldpath).
enum class Shape { kScalar, kOptional, kList, kMap, kRecord };

// How decoding a JSON value treats what a member of the type holds already,
// which decides where reencode() can take the value as it is.
enum class Form {
  kPlain,     // a text, boolean or number: null leaves it, any other value replaces it
  kAny,       // json::Value: any value, null included, replaces it
  kOwn,       // a value type with its own JSON form: reads every value over it
  kOptional,  // null makes it absent; a value is read over the one it holds
  kList,      // null makes it absent; an array replaces its elements
  kMap,       // null makes it absent; an object's members are read over its entries
  kRecord,    // null leaves it; an object's members are read over its fields
};

// The operations on a value of one member type, through untyped pointers to it.
struct ValueOps {
  Result<void> (*decode)(void* value, const json::Value& v, DecodeContext& ctx);
  json::Value (*encode)(const void* value);
  // What decoding `v` into a value-initialised member and encoding it gives
  // (reencode_value below); `v` is taken apart.
  Result<json::Value> (*reencode)(json::Value& v, DecodeContext& ctx);
  // Whether a member decoded from a value that was not null, whose encoding
  // is `encoded`, is empty as kOmitEmpty means it.
  bool (*encoding_is_empty)(const json::Value& encoded);
  // The kind of JSON value that reencodes to itself, for texts, booleans,
  // 64-bit integers and doubles; null for every other type.
  json::Kind kept_kind;
  bool (*is_empty)(const void* value);
  bool (*is_zero)(const void* value);
  bool (*equal)(const void* a, const void* b);
  void (*apply_defaults)(void* value);
  Shape shape;
  Form form;
  const ValueOps& (*element)();   // of an optional, a list or a map; else null
  const RecordInfo& (*record)();  // of a record; else null
};

// One field of a record; embedded records' fields stand in place, at their
// offset within the embedding record.
struct FieldInfo {
  std::string_view key;
  unsigned flags = kNone;
  bool memory_only = false;
  std::ptrdiff_t offset = 0;  // of the member within the record
  const ValueOps* ops = nullptr;  // null for memory-only members
  bool (*equal)(const void* a, const void* b) = nullptr;
  // The default for set_defaults(), a value of the member's type, and how to
  // copy it into a member; both null when the field declares none.
  std::shared_ptr<const void> default_value;
  void (*assign_default)(void* value, const void* from) = nullptr;
  // Whether the member of a default-made record equals a value-initialised
  // one, so that decoding into it is decoding into a fresh value.
  bool fresh = true;
  // The field's encoding in a default-made record; null when it is left out.
  std::shared_ptr<const json::Value> absent;
};

struct RecordInfo {
  std::string_view struct_name;  // go_struct_name of the record, for decoding errors
  std::vector<FieldInfo> fields;
  // Open addressing over the keys: 1 + the index of the first field of each
  // key, 0 for an empty slot; its size is a power of two.
  std::vector<std::uint16_t> key_slots;
  // Of the first 64 fields, those with an `absent` encoding, a bit each.
  std::uint64_t absent_mask = 0;
};

template <class R>
const RecordInfo& record_info();
template <class T>
const ValueOps& value_ops();

Result<void> decode_record(const RecordInfo& info, void* record, const json::Object& o,
                           DecodeContext& ctx);
json::Value encode_record(const RecordInfo& info, const void* record);
// reencode_value() of a record from the object `v`; `round_trip` decodes and
// encodes a fresh record, for what the members alone cannot show.
Result<json::Value> reencode_record(const RecordInfo& info, json::Value& v, DecodeContext& ctx,
                                    Result<json::Value> (*round_trip)(json::Value& v,
                                                                      DecodeContext& ctx));
bool equal_record(const RecordInfo& info, const void* a, const void* b);
bool is_zero_record(const RecordInfo& info, const void* record);
void apply_record_defaults(const RecordInfo& info, void* record);

template <class T>
Result<void> decode_value(T& out, const json::Value& v, DecodeContext& ctx) {
  if constexpr (std::is_same_v<T, json::Value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return decode_value(*out, v, ctx);
  } else if constexpr (ValueType<T>) {
    if constexpr (requires { T::kReadsFrom; }) {
      if (!v.is_null() && v.kind() != T::kReadsFrom) {
        return std::unexpected(ctx.type_error(json::kind_word(v), T::kReadsAs));
      }
    }
    return out.read_json(v);
  } else {
    if (v.is_null()) {
      if constexpr (IsList<T>::value || IsMap<T>::value) out.reset();
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return std::unexpected(ctx.type_error(json::kind_word(v), "string"));
      out = v.as_string();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return std::unexpected(ctx.type_error(json::kind_word(v), "bool"));
      out = v.as_bool();
    } else if constexpr (Integer<T> || std::is_same_v<T, Int>) {
      using Limits = std::numeric_limits<std::conditional_t<Integer<T>, T, std::int64_t>>;
      if (!v.is_number()) return std::unexpected(ctx.type_error(json::kind_word(v), go_type<T>()));
      if (!v.is_int() || v.as_int() < Limits::min() || v.as_int() > Limits::max()) {
        return std::unexpected(ctx.type_error(json::number_word(v), go_type<T>()));
      }
      out = static_cast<T>(v.as_int());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return std::unexpected(ctx.type_error(json::kind_word(v), "float64"));
      out = v.as_number();
    } else if constexpr (IsList<T>::value) {
      if (!v.is_array()) return std::unexpected(ctx.type_error(json::kind_word(v), go_type<T>()));
      const json::Array& a = v.as_array();
      auto& items = out.items();
      items.clear();
      items.resize(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto r = decode_value(items[i], a[i], ctx); !r) return r;
      }
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return std::unexpected(ctx.type_error(json::kind_word(v), go_type<T>()));
      auto& entries = out.entries();
      for (const auto& [key, value] : v.as_object()) {
        if (auto r = decode_value(entries[key], value, ctx); !r) return r;
      }
    } else {
      if (!v.is_object()) return std::unexpected(ctx.type_error(json::kind_word(v), go_type<T>()));
      return decode_record(record_info<T>(), &out, v.as_object(), ctx);
    }
  }
  return {};
}

// Empty as kOmitEmpty means it (field.h).
template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Int>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsList<T>::value || IsMap<T>::value) {
    return v.empty_or_absent();
  } else {
    return false;
  }
}

template <class T>
json::Value encode_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, json::Value>) {
    return v;
  } else if constexpr (Integer<T> || std::is_same_v<T, Int>) {
    return static_cast<long long>(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? encode_value(*v) : json::Value();
  } else if constexpr (IsList<T>::value) {
    if (!v.has_value()) return nullptr;
    json::Array a;
    a.reserve(v.size());
    for (const auto& item : v) a.push_back(encode_value(item));
    return a;
  } else if constexpr (IsMap<T>::value) {
    if (!v.has_value()) return nullptr;
    json::Object o;
    o.reserve(v.size());
    for (const auto& [key, value] : v) o.append(key, encode_value(value));
    return o;
  } else if constexpr (ValueType<T>) {
    return v.to_json();
  } else {
    return encode_record(record_info<T>(), &v);
  }
}

template <class T>
bool equal_value(const T& a, const T& b) {
  if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || equal_value(*a, *b);
  } else if constexpr (IsList<T>::value) {
    if (a.has_value() != b.has_value() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_value(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (a.has_value() != b.has_value() || a.size() != b.size()) return false;
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !equal_value(ia->second, ib->second)) return false;
    }
    return true;
  } else if constexpr (Record<T>) {
    return equal_record(record_info<T>(), &a, &b);
  } else {
    return a == b;
  }
}

template <class T>
void apply_defaults(T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) apply_defaults(*v);
  } else if constexpr (IsList<T>::value) {
    for (auto& item : v) apply_defaults(item);
  } else if constexpr (IsMap<T>::value) {
    if (v.has_value()) {
      for (auto& entry : v.entries()) apply_defaults(entry.second);
    }
  } else if constexpr (Record<T>) {
    apply_record_defaults(record_info<T>(), &v);
  }
}

// Decodes `v` into a value-initialised T and encodes that.
template <class T>
Result<json::Value> round_trip(json::Value& v, DecodeContext& ctx) {
  T out{};
  if (auto r = decode_value(out, v, ctx); !r) return std::unexpected(std::move(r).error());
  return encode_value(out);
}

// What decoding `v` into a value-initialised T and encoding it gives, with the
// same failure, but for the order of object members: made without the T
// where the value shows what the T would hold, texts and numbers of the right
// kind are taken as they are, arrays and objects are reencoded in place,
// records member by member (reencode_record), so that members keep the
// document's order, and those the encoding adds for fields the document
// leaves out come after them. Only what reading over a value would decide
// (keys that match a field but for case, a repeated key, a member that
// starts out holding something) is decoded and encoded. `v` is taken apart.
template <class T>
Result<json::Value> reencode_value(json::Value& v, DecodeContext& ctx) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return std::move(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return json::Value();
    return reencode_value<typename T::value_type>(v, ctx);
  } else if constexpr (ValueType<T>) {
    return round_trip<T>(v, ctx);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return std::move(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool()) return std::move(v);
  } else if constexpr (Integer<T> || std::is_same_v<T, Int>) {
    using Limits = std::numeric_limits<std::conditional_t<Integer<T>, T, std::int64_t>>;
    if (v.is_int() && v.as_int() >= Limits::min() && v.as_int() <= Limits::max()) {
      return std::move(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_double()) return static_cast<double>(static_cast<T>(v.as_double()));
  } else if constexpr (IsList<T>::value) {
    if (v.is_array()) {
      for (json::Value& item : v.as_array()) {
        auto r = reencode_value<typename T::value_type>(item, ctx);
        if (!r) return r;
        item = std::move(*r);
      }
      return std::move(v);
    }
    if (v.is_null()) return json::Value();
  } else if constexpr (IsMap<T>::value) {
    // A repeated key makes decoding read the later value over the earlier.
    if (v.is_object() && !json::repeats_keys(v.as_object())) {
      for (auto& member : v.as_object()) {
        auto r = reencode_value<typename T::mapped_type>(member.second, ctx);
        if (!r) return r;
        member.second = std::move(*r);
      }
      return std::move(v);
    }
    if (v.is_null()) return json::Value();
  } else {
    if (v.is_object()) return reencode_record(record_info<T>(), v, ctx, &round_trip<T>);
  }
  // Null leaves the value as it was made, and a value of another kind fails
  // as it fails to decode.
  return round_trip<T>(v, ctx);
}

namespace ops {
template <class T>
Result<void> decode(void* value, const json::Value& v, DecodeContext& ctx) {
  return decode_value(*static_cast<T*>(value), v, ctx);
}
template <class T>
json::Value encode(const void* value) {
  return encode_value(*static_cast<const T*>(value));
}
template <class T>
Result<json::Value> reencode(json::Value& v, DecodeContext& ctx) {
  return reencode_value<T>(v, ctx);
}
template <class T>
bool encoding_is_empty(const json::Value& e) {
  if constexpr (IsList<T>::value) {
    return e.is_array() && e.as_array().empty();
  } else if constexpr (IsMap<T>::value) {
    return e.is_object() && e.as_object().empty();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return e.is_string() && e.as_string().empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return e.is_bool() && !e.as_bool();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Int>) {
    return e.is_number() && e.as_number() == 0;
  } else {
    // A json::Value read from something other than null is not null, an
    // optional read from it is present, and records and value types are
    // never empty.
    return false;
  }
}
template <class T>
bool is_empty(const void* value) {
  return codec::is_empty(*static_cast<const T*>(value));
}
template <class T>
bool is_zero(const void* value) {
  if constexpr (Record<T> && !ValueType<T>) {
    return is_zero_record(record_info<T>(), value);
  } else {
    return codec::is_empty(*static_cast<const T*>(value));
  }
}
template <class T>
bool equal(const void* a, const void* b) {
  return equal_value(*static_cast<const T*>(a), *static_cast<const T*>(b));
}
template <class T>
void apply_defaults(void* value) {
  codec::apply_defaults(*static_cast<T*>(value));
}
template <class T>
void assign(void* value, const void* from) {
  *static_cast<T*>(value) = *static_cast<const T*>(from);
}
template <class T>
constexpr json::Kind kept_kind() {
  if constexpr (std::is_same_v<T, std::string>) return json::Kind::kString;
  if constexpr (std::is_same_v<T, bool>) return json::Kind::kBool;
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, Int>) return json::Kind::kInt;
  if constexpr (std::is_same_v<T, double>) return json::Kind::kDouble;
  return json::Kind::kNull;
}
template <class T>
constexpr Form form() {
  if constexpr (std::is_same_v<T, json::Value>) return Form::kAny;
  if constexpr (IsOptional<T>::value) return Form::kOptional;
  if constexpr (IsList<T>::value) return Form::kList;
  if constexpr (IsMap<T>::value) return Form::kMap;
  if constexpr (ValueType<T>) return Form::kOwn;
  if constexpr (Record<T>) return Form::kRecord;
  return Form::kPlain;
}
template <class T>
constexpr Shape shape() {
  if constexpr (IsOptional<T>::value) return Shape::kOptional;
  if constexpr (IsList<T>::value) return Shape::kList;
  if constexpr (IsMap<T>::value) return Shape::kMap;
  if constexpr (Record<T> && !ValueType<T>) return Shape::kRecord;
  return Shape::kScalar;
}
template <class T>
constexpr auto element() -> const ValueOps& (*)() {
  if constexpr (IsOptional<T>::value || IsList<T>::value) {
    return &value_ops<typename T::value_type>;
  } else if constexpr (IsMap<T>::value) {
    return &value_ops<typename T::mapped_type>;
  } else {
    return nullptr;
  }
}
template <class T>
constexpr auto record() -> const RecordInfo& (*)() {
  if constexpr (shape<T>() == Shape::kRecord) {
    return &record_info<T>;
  } else {
    return nullptr;
  }
}
}  // namespace ops

template <class T>
const ValueOps& value_ops() {
  static constexpr ValueOps kOps = {
      &ops::decode<T>,         &ops::encode<T>,   &ops::reencode<T>, &ops::encoding_is_empty<T>,
      ops::kept_kind<T>(),     &ops::is_empty<T>, &ops::is_zero<T>,  &ops::equal<T>,
      &ops::apply_defaults<T>, ops::shape<T>(),   ops::form<T>(),    ops::element<T>(),
      ops::record<T>()};
  return kOps;
}

// The steps of building a table, out of line so that a record's table
// builder holds little more than one call per field.
void add_field(RecordInfo& info, std::string_view key, unsigned flags, std::ptrdiff_t offset,
               const ValueOps& ops);
void add_field_with_default(RecordInfo& info, std::string_view key, unsigned flags,
                            std::ptrdiff_t offset, const ValueOps& ops,
                            std::shared_ptr<const void> value,
                            void (*assign)(void* value, const void* from));
void add_embedded(RecordInfo& info, const RecordInfo& embedded, std::ptrdiff_t offset);
void add_memory_only(RecordInfo& info, std::ptrdiff_t offset,
                     bool (*equal)(const void* a, const void* b));
// Marks the fields added since `first` as not starting out fresh.
void mark_not_fresh(RecordInfo& info, std::size_t first);
// The fields' encodings in the default-made `probe` and the index of keys.
void finish_table(RecordInfo& info, const void* probe);

// Builds a record's table from its fields(), measuring each member's offset on
// a default-made record.
template <class R>
struct TableBuilder {
  RecordInfo* info;
  const R* probe;

  template <class X, class M>
  std::ptrdiff_t offset_of(M X::*m) const {
    const X& x = *probe;
    return reinterpret_cast<const char*>(std::addressof(x.*m)) -
           reinterpret_cast<const char*>(probe);
  }
  template <class X, class M>
  bool fresh(M X::*m) const {
    const X& x = *probe;
    return equal_value(x.*m, M{});
  }
  template <class X, class M>
  void operator()(std::string_view key, M X::*m, unsigned flags = kNone) {
    add_field(*info, key, flags, offset_of(m), value_ops<M>());
    if (!fresh(m)) mark_not_fresh(*info, info->fields.size() - 1);
  }
  template <class X, class M, class D>
  void operator()(std::string_view key, M X::*m, unsigned flags, const D& def) {
    add_field_with_default(*info, key, flags, offset_of(m), value_ops<M>(),
                           std::make_shared<const M>(def), &ops::assign<M>);
    if (!fresh(m)) mark_not_fresh(*info, info->fields.size() - 1);
  }
  template <class X, class M>
  void embed(M X::*m) {
    const std::size_t first = info->fields.size();
    add_embedded(*info, record_info<M>(), offset_of(m));
    if (!fresh(m)) mark_not_fresh(*info, first);
  }
  template <class X, class M>
  void memory_only(M X::*m) {
    add_memory_only(*info, offset_of(m), &ops::equal<M>);
  }
};

template <class R>
const RecordInfo& record_info() {
  static const RecordInfo info = [] {
    RecordInfo built{.struct_name = go_struct_name<R>()};
    const R probe{};
    TableBuilder<R> builder{&built, &probe};
    R::fields(builder);
    finish_table(built, &probe);
    return built;
  }();
  return info;
}

// The error texts of the YAML and JSON helpers below.
Error yaml_syntax_error(Error e);
Error yaml_decode_error(Error e);

}  // namespace codec

// Decodes `v` into `out`, over what `out` already holds (a fresh record gives
// Go's decoding into a zero value). On failure `out` may be partly filled.
template <Record T>
Result<void> decode(const json::Value& v, T& out) {
  codec::DecodeContext ctx;
  return codec::decode_value(out, v, ctx);
}

// As decode(), but a key that names no field of its record, exactly or
// ignoring case, fails with Go's `json: unknown field "<key>"`, as Go's
// decoder does with DisallowUnknownFields; the first failure in document
// order is reported. Values read whole (RawExtension, json::Value) are not
// looked into.
template <Record T>
Result<void> decode_strict(const json::Value& v, T& out) {
  codec::DecodeContext ctx;
  ctx.disallow_unknown_fields = true;
  return codec::decode_value(out, v, ctx);
}

template <Record T>
Result<T> decode(const json::Value& v) {
  T out{};
  if (auto r = decode(v, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

// The record's JSON value: fields in declared order.
template <Record T>
json::Value encode(const T& r) {
  return codec::encode_value(r);
}

// What encode() of the record that decode() reads from `v` into a fresh T
// gives, and decode()'s failure, but for the order of object members, with
// the members of `v` moved into the result instead of into a record wherever
// that gives the same (codec::reencode_value): for a caller that writes the
// document out again with sorted keys, as YAML is written, and does not keep
// the record.
template <Record T>
Result<json::Value> reencode(json::Value v) {
  codec::DecodeContext ctx;
  return codec::reencode_value<T>(v, ctx);
}

// Field-by-field equality over the description, memory-only fields included.
// Absent and empty lists and maps differ; quantities compare by value.
template <Record T>
bool equal(const T& a, const T& b) {
  return codec::equal_value(a, b);
}

// Sets every empty field that declares a default to it, in nested records
// (present optionals, list elements and map values) too.
template <Record T>
void set_defaults(T& r) {
  codec::apply_defaults(r);
}

// From JSON text: json::parse's errors, then decode()'s.
template <Record T>
Result<T> decode_json(std::string_view text);
// From the first YAML document of `text`, as Kubernetes' YAML unmarshalling
// does: "error converting YAML to JSON: yaml: line ..." for bad YAML, and
// "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal ..."
// for a value of the wrong type.
template <Record T>
Result<T> decode_yaml(std::string_view text);
// JSON text in declared field order (json::encode with `options`).
template <Record T>
Result<std::string> encode_json(const T& r, const json::EncodeOptions& options = {});
// YAML text: the JSON value written as YAML (sorted keys).
template <Record T>
Result<std::string> encode_yaml(const T& r);

template <Record T>
Result<T> decode_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v).error());
  return decode<T>(*v);
}

template <Record T>
Result<T> decode_yaml(std::string_view text) {
  auto v = yaml::parse(text);
  if (!v) return std::unexpected(codec::yaml_syntax_error(std::move(v).error()));
  auto r = decode<T>(*v);
  if (!r) return std::unexpected(codec::yaml_decode_error(std::move(r).error()));
  return r;
}

template <Record T>
Result<std::string> encode_json(const T& r, const json::EncodeOptions& options) {
  return json::encode(encode(r), options);
}

template <Record T>
Result<std::string> encode_yaml(const T& r) {
  return yaml::emit(encode(r));
}

}  // namespace velmora::kube
