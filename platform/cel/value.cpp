/*
 * Builds, reads, compares and prints run-time values whose payload sits in one of three places:
 * inline in the value, in a shared immutable heap block, or in a JSON document it points into. The
 * factories pick the place, and the readers tell heap from document by whether heap_ is null, so
 * kind and payload must be set together. JSON lists and maps are converted lazily: list_at() and
 * map_value_at() call from_json() on the member, passing down the matching child shape. equals(),
 * compare() and debug_string() go through those readers, so they work alike on built and borrowed
 * values.
 */
#include "platform/cel/value.h"

#include <cmath>
#include <unordered_map>

#include "platform/cel/time.h"
#include "platform/gofmt/float.h"
#include "platform/gofmt/quote.h"
#include "platform/io/base64.h"

namespace velmora::cel {

namespace detail {
// Holds the text of both strings and bytes; the kind in the owning Value tells them apart, so
// str() can serve both.
struct StringData final : Heap {
  explicit StringData(std::string s) : text(std::move(s)) {}
  std::string text;
};
struct ListData final : Heap {
  explicit ListData(std::vector<Value> v) : items(std::move(v)) {}
  std::vector<Value> items;
};
struct MapData final : Heap {
  explicit MapData(std::vector<std::pair<Value, Value>> e);
  std::vector<std::pair<Value, Value>> entries;
  // For larger maps: entry positions by key text (strings) or by numeric key.
  std::unordered_map<std::string_view, std::size_t> by_string;
  // While false, by_string is not consulted and lookups scan the entries, either because the map
  // is small or because some key is not a string.
  bool indexed = false;
};
struct TypeData final : Heap {
  explicit TypeData(std::string n) : name(std::move(n)) {}
  std::string name;
};
struct OptionalData final : Heap {
  explicit OptionalData(std::optional<Value> v) : value(std::move(v)) {}
  std::optional<Value> value;
};
struct OpaqueData final : Heap {
  explicit OpaqueData(std::shared_ptr<const Opaque> o) : object(std::move(o)) {}
  std::shared_ptr<const Opaque> object;
};
struct ErrorData final : Heap {
  explicit ErrorData(std::string m) : message(std::move(m)) {}
  std::string message;
};

MapData::MapData(std::vector<std::pair<Value, Value>> e) : entries(std::move(e)) {
  // Up to 15 entries a plain scan is used and no hash table is filled; the index starts at 16.
  if (entries.size() < 16) return;
  for (const auto& kv : entries) {
    // One key of another kind rules the index out for the whole map, since by_string holds text
    // keys alone.
    if (kv.first.kind() != ValueKind::kString) return;
  }
  indexed = true;
  // The views point at text owned by the keys' heap blocks or by the JSON document, not by the
  // vector, so they stay valid as long as the entries do. emplace() keeps the first of two equal
  // keys, which is also the one a scan would return.
  for (std::size_t i = 0; i < entries.size(); ++i) by_string.emplace(entries[i].first.str(), i);
}
}  // namespace detail

// Reaches the private constructor and fields of Value, which names this class as a friend, so it
// must stay in this namespace and not move into an anonymous one. The make and borrow helpers set
// kind and payload in one step, so that no caller sees a kind without its data.
class ValueAccess {
 public:
  template <class T>
  static const T& heap(const Value& v) {
    // Neither the cast nor the dereference is checked: the caller must know from the kind that T
    // is the block's type, and that heap_ is set.
    return static_cast<const T&>(*v.heap_);
  }
  // Meaningful for lists and maps alone. With heap_ null, another kind has a number, a bool or a
  // string pointer in the same union, which would be misread as a document pointer.
  static const json::Value* json(const Value& v) { return v.heap_ ? nullptr : v.j_; }
  static Value make(ValueKind k, std::shared_ptr<const detail::Heap> h) {
    Value v(k);
    v.heap_ = std::move(h);
    return v;
  }
  // Stores the address and not the text, so the string must stay in place while the value or a
  // copy of it is in use.
  static Value borrowed_string(const std::string* s) {
    Value v(ValueKind::kString);
    v.s_ = s;
    return v;
  }
  // The shape is kept next to the document pointer because members are converted later, when they
  // are read.
  static Value borrowed(ValueKind k, const json::Value* j, const JsonShape* shape) {
    Value v(k);
    v.j_ = j;
    v.shape_ = shape;
    return v;
  }
};

using detail::ErrorData;
using detail::ListData;
using detail::MapData;
using detail::OpaqueData;
using detail::OptionalData;
using detail::StringData;
using detail::TypeData;

Value Value::string(std::string s) {
  return ValueAccess::make(ValueKind::kString, std::make_shared<StringData>(std::move(s)));
}
Value Value::bytes(std::string s) {
  return ValueAccess::make(ValueKind::kBytes, std::make_shared<StringData>(std::move(s)));
}
Value Value::list(std::vector<Value> items) {
  return ValueAccess::make(ValueKind::kList, std::make_shared<ListData>(std::move(items)));
}
Value Value::map(std::vector<std::pair<Value, Value>> entries) {
  return ValueAccess::make(ValueKind::kMap, std::make_shared<MapData>(std::move(entries)));
}
// The seconds share i_ with integers and durations; the kind alone says how that field is to be
// read.
Value Value::timestamp(std::int64_t seconds, std::int32_t nanos) {
  Value v(ValueKind::kTimestamp);
  v.i_ = seconds;
  v.nanos_ = nanos;
  return v;
}
Value Value::type(std::string name) {
  return ValueAccess::make(ValueKind::kType, std::make_shared<TypeData>(std::move(name)));
}
Value Value::optional_none() {
  // All calls share one immutable block, so an empty optional costs no allocation after the first.
  static const auto none = std::make_shared<OptionalData>(std::nullopt);
  return ValueAccess::make(ValueKind::kOptional, none);
}
Value Value::optional_of(Value v) {
  return ValueAccess::make(ValueKind::kOptional, std::make_shared<OptionalData>(std::move(v)));
}
Value Value::opaque(std::shared_ptr<const Opaque> o) {
  return ValueAccess::make(ValueKind::kOpaque, std::make_shared<OpaqueData>(std::move(o)));
}
Value Value::error(std::string message) {
  return ValueAccess::make(ValueKind::kError, std::make_shared<ErrorData>(std::move(message)));
}

// Scalars are converted here, while arrays and objects are wrapped as they are. A bad text deep in
// a document therefore turns into an error value when that member is read, not when the document
// is wrapped.
Value Value::from_json(const json::Value& doc, const JsonShape* shape) {
  using S = JsonShape::Scalar;
  // Under kAny, numbers keep the form the document gives them and strings stay strings.
  const S want = shape ? shape->scalar : S::kAny;
  switch (doc.kind()) {
    case json::Kind::kNull:
      return Value();
    case json::Kind::kBool:
      return boolean(doc.as_bool());
    case json::Kind::kInt:
      // A whole number under a double shape must not become an int: 3 reads as 3.0, so that the
      // value's kind agrees with the shape.
      if (want == S::kDouble) return floating(static_cast<double>(doc.as_int()));
      return integer(doc.as_int());
    case json::Kind::kDouble:
      if (want == S::kInt) {
        const double d = doc.as_double();
        // 2.0 becomes the int 2, while 2.5 fails the trunc test and stays a double. The bound lies
        // just below 2^63 (about 9.223e18), so the cast cannot overflow; NaN fails the first test
        // and the infinities the second.
        if (d == std::trunc(d) && std::fabs(d) < 9.2e18)
          return integer(static_cast<std::int64_t>(d));
      }
      return floating(doc.as_double());
    case json::Kind::kString:
      switch (want) {
        case S::kBytes: {
          // Standard base64 with padding, as a "byte"-format string is written.
          auto b = io::base64_decode(doc.as_string(), "");
          if (!b) return error("illegal base64 data");
          return bytes(std::move(*b));
        }
        case S::kTimestamp: {
          auto t = parse_timestamp(doc.as_string());
          // The failure is returned as a value with the offending text in it, so the caller gets a
          // result for this member and can go on with the others.
          if (!t) return error("invalid date-time: " + doc.as_string());
          return timestamp(t->seconds, t->nanos);
        }
        case S::kDuration: {
          auto d = cel::parse_duration(doc.as_string());
          if (!d) return error("invalid duration: " + doc.as_string());
          return duration(*d);
        }
        // Also taken when the shape asks for a number or for nothing in particular: the JSON
        // string is then borrowed unchanged, not parsed.
        default:
          return ValueAccess::borrowed_string(&doc.as_string());
      }
    case json::Kind::kArray:
      return ValueAccess::borrowed(ValueKind::kList, &doc, shape);
    case json::Kind::kObject:
      return ValueAccess::borrowed(ValueKind::kMap, &doc, shape);
  }
  // Reached only if kind() gives something outside the cases above; null is the answer then.
  return Value();
}

// For strings and bytes only; with another kind the union or the block would be misread. The view
// does not extend the life of the text, so a heap-backed value, or a copy sharing its block, must
// outlive it.
std::string_view Value::str() const {
  if (!heap_) return *s_;
  return ValueAccess::heap<StringData>(*this).text;
}
const std::string& Value::type_name() const { return ValueAccess::heap<TypeData>(*this).name; }
const std::string& Value::error_message() const {
  return ValueAccess::heap<ErrorData>(*this).message;
}
bool Value::has_value() const { return ValueAccess::heap<OptionalData>(*this).value.has_value(); }
// Dereferences without a check: call it after has_value() has returned true.
const Value& Value::optional_value() const { return *ValueAccess::heap<OptionalData>(*this).value; }
const Opaque* Value::opaque() const {
  // Null for other kinds lets opaque_as() be called on any value, since a dynamic_cast of null is
  // null.
  if (kind_ != ValueKind::kOpaque) return nullptr;
  return ValueAccess::heap<OpaqueData>(*this).object.get();
}

std::size_t Value::list_size() const {
  if (const json::Value* j = ValueAccess::json(*this)) return j->as_array().size();
  return ValueAccess::heap<ListData>(*this).items.size();
}
// The index is not checked here. For a JSON list the element is converted anew on each call, so
// reading the same base64 or timestamp element twice parses it twice; keep the result instead.
Value Value::list_at(std::size_t i) const {
  if (const json::Value* j = ValueAccess::json(*this)) {
    return from_json(j->as_array()[i], shape_ ? shape_->items : nullptr);
  }
  return ValueAccess::heap<ListData>(*this).items[i];
}

std::size_t Value::map_size() const {
  if (const json::Value* j = ValueAccess::json(*this)) return j->as_object().size();
  return ValueAccess::heap<MapData>(*this).entries.size();
}
Value Value::map_key_at(std::size_t i) const {
  if (const json::Value* j = ValueAccess::json(*this)) {
    // Keys are borrowed without a shape, so they are plain strings even where the values read as
    // timestamps.
    return ValueAccess::borrowed_string(
        &(j->as_object().begin() + static_cast<std::ptrdiff_t>(i))->first);
  }
  return ValueAccess::heap<MapData>(*this).entries[i].first;
}
Value Value::map_value_at(std::size_t i) const {
  if (const json::Value* j = ValueAccess::json(*this)) {
    const auto& m = *(j->as_object().begin() + static_cast<std::ptrdiff_t>(i));
    // property() falls back to the shape for additional members when the name is not listed, so a
    // map of timestamps converts its values under one shared shape.
    return from_json(m.second, shape_ ? shape_->property(m.first) : nullptr);
  }
  return ValueAccess::heap<MapData>(*this).entries[i].second;
}

namespace {

// Whether two map keys are the same key: equal strings or bools, or numbers
// of equal value.
bool same_key(const Value& a, const Value& b) {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::kString && kb == ValueKind::kString) return a.str() == b.str();
  if (ka == ValueKind::kBool && kb == ValueKind::kBool) return a.as_bool() == b.as_bool();
  auto numeric = [](ValueKind k) {
    return k == ValueKind::kInt || k == ValueKind::kUint || k == ValueKind::kDouble;
  };
  if (numeric(ka) && numeric(kb)) {
    // compare() has no answer for NaN, so a NaN key matches nothing, not even itself.
    auto c = compare(a, b);
    return c && *c == 0;
  }
  return false;
}

}  // namespace

std::optional<Value> Value::map_find_string(std::string_view key) const {
  if (const json::Value* j = ValueAccess::json(*this)) {
    for (const auto& m : j->as_object()) {
      // The name picks the shape, so the result is converted just as map_value_at() would convert
      // it.
      if (m.first == key) return from_json(m.second, shape_ ? shape_->property(m.first) : nullptr);
    }
    return std::nullopt;
  }
  const MapData& d = ValueAccess::heap<MapData>(*this);
  if (d.indexed) {
    auto it = d.by_string.find(key);
    if (it == d.by_string.end()) return std::nullopt;
    return d.entries[it->second].second;
  }
  for (const auto& kv : d.entries) {
    // The kind is tested before str(), which on an integer key would take the number for a string
    // pointer.
    if (kv.first.kind() == ValueKind::kString && kv.first.str() == key) return kv.second;
  }
  return std::nullopt;
}

std::optional<Value> Value::map_find(const Value& key) const {
  if (key.kind() == ValueKind::kString) return map_find_string(key.str());
  // JSON keys are strings, so a key of another kind cannot be there.
  if (ValueAccess::json(*this)) return std::nullopt;
  for (const auto& kv : ValueAccess::heap<MapData>(*this).entries) {
    if (same_key(kv.first, key)) return kv.second;
  }
  return std::nullopt;
}

std::uint64_t Value::cost_size() const {
  switch (kind_) {
    case ValueKind::kString: {
      std::uint64_t n = 0;
      // Counts the bytes that start a character in UTF-8 and skips continuation bytes (10xxxxxx):
      // "é" is C3 A9, of which C3 counts and A9 does not, giving 1.
      for (unsigned char c : str()) n += (c & 0xC0) != 0x80;
      return n;
    }
    case ValueKind::kBytes:
      return str().size();
    case ValueKind::kList:
      return list_size();
    case ValueKind::kMap:
      return map_size();
    default:
      return 1;
  }
}

namespace {

bool is_numeric(ValueKind k) {
  return k == ValueKind::kInt || k == ValueKind::kUint || k == ValueKind::kDouble;
}

// Yields 0 whenever neither side is smaller, which would include NaN, so doubles must be screened
// for NaN first.
int cmp3(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

std::optional<int> compare_numbers(const Value& a, const Value& b) {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (ka == kb) {
    switch (ka) {
      case ValueKind::kInt:
        return cmp3(a.as_int(), b.as_int());
      case ValueKind::kUint:
        return cmp3(a.as_uint(), b.as_uint());
      default: {
        const double x = a.as_double(), y = b.as_double();
        if (std::isnan(x) || std::isnan(y)) return std::nullopt;
        return cmp3(x, y);
      }
    }
  }
  if (ka == ValueKind::kInt && kb == ValueKind::kUint) {
    // A negative int is below every uint. Without this test the cast below would turn -1 into
    // 18446744073709551615 and order it last.
    if (a.as_int() < 0) return -1;
    return cmp3(static_cast<std::uint64_t>(a.as_int()), b.as_uint());
  }
  if (ka == ValueKind::kUint && kb == ValueKind::kInt) {
    if (b.as_int() < 0) return 1;
    return cmp3(a.as_uint(), static_cast<std::uint64_t>(b.as_int()));
  }
  // One side is a double: the other converts to a double, as the language
  // defines mixed comparisons.
  const double x = ka == ValueKind::kDouble ? a.as_double()
                   : ka == ValueKind::kInt  ? static_cast<double>(a.as_int())
                                            : static_cast<double>(a.as_uint());
  // Large integers are rounded by the conversion: 9007199254740993 becomes 9007199254740992.0 and
  // so equals that double.
  const double y = kb == ValueKind::kDouble ? b.as_double()
                   : kb == ValueKind::kInt  ? static_cast<double>(b.as_int())
                                            : static_cast<double>(b.as_uint());
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return cmp3(x, y);
}

// Pairs each element of a with an unused equal element of b, in quadratic time. Both lists must
// have the same length, which equals() checks first, as b is indexed up to a's length. An error
// met on the way comes back through err with a false result.
bool unordered_list_equal(const Value& a, const Value& b, Value& err) {
  const std::size_t n = a.list_size();
  std::vector<bool> used(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const Value x = a.list_at(i);
    bool found = false;
    for (std::size_t j = 0; j < n && !found; ++j) {
      // Without the marks [1, 1, 2] would equal [1, 2, 2], as both 1s would match the same
      // element. With them the second 1 finds nothing left and the lists differ.
      if (used[j]) continue;
      const Value e = equals(x, b.list_at(j));
      if (e.is_error()) {
        err = e;
        return false;
      }
      if (e.as_bool()) {
        used[j] = true;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

Value equals(const Value& a, const Value& b) {
  // Tested before the kinds, so an error is not reported as merely unequal; with errors on both
  // sides the left one is returned.
  if (a.is_error()) return a;
  if (b.is_error()) return b;
  const ValueKind ka = a.kind(), kb = b.kind();
  if (is_numeric(ka) && is_numeric(kb)) {
    auto c = compare_numbers(a, b);
    // An empty result stands for NaN, which makes NaN unequal to itself.
    return Value::boolean(c && *c == 0);
  }
  if (ka != kb) return Value::boolean(false);
  switch (ka) {
    case ValueKind::kNull:
      return Value::boolean(true);
    case ValueKind::kBool:
      return Value::boolean(a.as_bool() == b.as_bool());
    case ValueKind::kString:
    case ValueKind::kBytes:
      return Value::boolean(a.str() == b.str());
    case ValueKind::kTimestamp:
      return Value::boolean(a.ts_seconds() == b.ts_seconds() && a.ts_nanos() == b.ts_nanos());
    case ValueKind::kDuration:
      return Value::boolean(a.duration_nanos() == b.duration_nanos());
    case ValueKind::kType:
      return Value::boolean(a.type_name() == b.type_name());
    case ValueKind::kOptional:
      if (a.has_value() != b.has_value()) return Value::boolean(false);
      if (!a.has_value()) return Value::boolean(true);
      return equals(a.optional_value(), b.optional_value());
    case ValueKind::kOpaque:
      // The type names are compared first, so a library's equals() is called only with an object
      // that reports the same type name.
      return Value::boolean(a.opaque()->type_name() == b.opaque()->type_name() &&
                            a.opaque()->equals(*b.opaque()));
    case ValueKind::kList: {
      const std::size_t n = a.list_size();
      if (n != b.list_size()) return Value::boolean(false);
      // Heap-built lists have no shape, so comparing a literal [2, 1] with a set-typed JSON list
      // [1, 2] takes the shape from the JSON side and ignores order. When both sides have one, the
      // left shape decides.
      const JsonShape* s = a.shape() ? a.shape() : b.shape();
      if (s && s->list_type != JsonShape::ListType::kAtomic) {
        Value err;
        const bool eq = unordered_list_equal(a, b, err);
        // Checked before eq is used, which is false both for a difference and for an error.
        if (err.is_error()) return err;
        return Value::boolean(eq);
      }
      bool all = true;
      for (std::size_t i = 0; i < n; ++i) {
        Value e = equals(a.list_at(i), b.list_at(i));
        if (e.is_error()) return e;
        all = all && e.as_bool();
        if (!all) return Value::boolean(false);
      }
      return Value::boolean(true);
    }
    case ValueKind::kMap: {
      const std::size_t n = a.map_size();
      // With equal sizes and distinct keys, finding each key of a in b is enough; b can then have
      // no extra key.
      if (n != b.map_size()) return Value::boolean(false);
      for (std::size_t i = 0; i < n; ++i) {
        auto other = b.map_find(a.map_key_at(i));
        if (!other) return Value::boolean(false);
        Value e = equals(a.map_value_at(i), *other);
        if (e.is_error()) return e;
        if (!e.as_bool()) return Value::boolean(false);
      }
      return Value::boolean(true);
    }
    default:
      return Value::boolean(false);
  }
}

std::optional<int> compare(const Value& a, const Value& b) {
  const ValueKind ka = a.kind(), kb = b.kind();
  if (is_numeric(ka) && is_numeric(kb)) return compare_numbers(a, b);
  if (ka != kb) return std::nullopt;
  switch (ka) {
    case ValueKind::kBool:
      return cmp3(a.as_bool(), b.as_bool());
    case ValueKind::kString:
    case ValueKind::kBytes: {
      // The library's compare() may return any negative or positive number, so it is reduced to
      // -1, 0 or 1. The order is by byte value, which for UTF-8 is also code point order.
      const int c = a.str().compare(b.str());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case ValueKind::kTimestamp:
      // Nanoseconds count forward from the second, also before the epoch, so the seconds decide
      // first: -1 s with 500000000 ns is half a second before the epoch and sorts below 0 s.
      if (a.ts_seconds() != b.ts_seconds()) return cmp3(a.ts_seconds(), b.ts_seconds());
      return cmp3(a.ts_nanos(), b.ts_nanos());
    case ValueKind::kDuration:
      return cmp3(a.duration_nanos(), b.duration_nanos());
    // Null, lists, maps, types, optionals, opaque values and errors have no order, even against an
    // equal value.
    default:
      return std::nullopt;
  }
}

std::string type_name_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return "null_type";
    case ValueKind::kBool: return "bool";
    case ValueKind::kInt: return "int";
    case ValueKind::kUint: return "uint";
    case ValueKind::kDouble: return "double";
    case ValueKind::kString: return "string";
    case ValueKind::kBytes: return "bytes";
    case ValueKind::kList: return "list";
    case ValueKind::kMap: return "map";
    case ValueKind::kTimestamp: return "google.protobuf.Timestamp";
    case ValueKind::kDuration: return "google.protobuf.Duration";
    case ValueKind::kType: return "type";
    case ValueKind::kOptional: return "optional_type";
    // Library types name themselves, so this switch needs no new case when one is added.
    case ValueKind::kOpaque: return std::string(v.opaque()->type_name());
    case ValueKind::kError: return "*error*";
  }
  return "";
}

std::string debug_string(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return v.as_bool() ? "true" : "false";
    case ValueKind::kInt: return std::to_string(v.as_int());
    case ValueKind::kUint: return std::to_string(v.as_uint()) + "u";
    case ValueKind::kDouble: {
      const double d = v.as_double();
      // NaN and the infinities are written out first, since their texts have no point or exponent
      // and the step below would append ".0" to them.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      std::string s = gofmt::format_float(d, 'g', -1);
      // Keeps a double apart from an int: "1" becomes "1.0", while "1.5" and "1e+21" are left as
      // they are.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    case ValueKind::kString: return gofmt::quote(v.str());
    case ValueKind::kBytes: return "b" + gofmt::quote(v.str());
    case ValueKind::kList: {
      std::string s = "[";
      for (std::size_t i = 0; i < v.list_size(); ++i) {
        if (i) s += ", ";
        // Elements are read through list_at(), so a JSON string under a timestamp shape prints as
        // timestamp("...") and a malformed one as error("...").
        s += debug_string(v.list_at(i));
      }
      return s + "]";
    }
    case ValueKind::kMap: {
      std::string s = "{";
      for (std::size_t i = 0; i < v.map_size(); ++i) {
        if (i) s += ", ";
        s += debug_string(v.map_key_at(i)) + ": " + debug_string(v.map_value_at(i));
      }
      return s + "}";
    }
    case ValueKind::kTimestamp:
      return "timestamp(\"" + format_timestamp({v.ts_seconds(), v.ts_nanos()}) + "\")";
    case ValueKind::kDuration:
      return "duration(\"" + format_duration(v.duration_nanos()) + "\")";
    case ValueKind::kType: return v.type_name();
    case ValueKind::kOptional:
      return v.has_value() ? "optional.of(" + debug_string(v.optional_value()) + ")"
                           : "optional.none()";
    case ValueKind::kOpaque: return std::string(v.opaque()->type_name()) + "{...}";
    case ValueKind::kError: return "error(" + gofmt::quote(v.error_message()) + ")";
  }
  return "";
}

}  // namespace velmora::cel
