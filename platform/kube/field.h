#pragma once

// Field descriptions of typed API records.
//
// A record is a plain struct with value semantics: copying it is its deep copy
// (no member shares anything mutable). It describes its JSON form once, in a
// static member template that names each field by its JSON key and member:
//
//   struct PipelineStep {
//     std::string step;
//     std::optional<RawExtension> input;
//     kube::List<Credentials> credentials;
//     template <class V> static void fields(V& v) {
//       v("step", &PipelineStep::step);
//       v("input", &PipelineStep::input, kube::kOmitEmpty);
//       v("credentials", &PipelineStep::credentials, kube::kOmitEmpty);
//     }
//   };
//
// Decoding, encoding, omit-empty, equality and defaults (codec.h) work on a
// table that one walk over that list builds, once per record type: fields are
// named by member pointer rather than by reference so that one list serves
// every record of the type, and the walks are plain functions over the table,
// so a record type adds one table and a few small functions per member type
// to the build instead of a copy of every walk wherever it is used.
//
// Declarations beside `v(key, &R::m, flags)`:
//   v(key, &R::m, flags, value)   the same, with a default for set_defaults()
//   v.embed(&R::m)                an embedded record: its keys sit at this level
//   v.memory_only(&R::m)          never read or written, but copied and compared
// Member types: std::string (text types are aliases of it), bool, 32- and
// 64-bit integers, Int (Go's int), double, json::Value (any JSON value; null is empty),
// std::optional<T> (a value that may be absent), List<T>, Map<T>, records, and
// value types with their own JSON form (Time, Quantity, RawExtension).

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::kube {

enum Flags : unsigned {
  kNone = 0,
  // Left out of the encoding when empty: an absent optional, an empty text,
  // zero, false, an empty or absent list or map, a null JSON value. Records and
  // value types are never empty (they are always written); an optional holding
  // any value is written, even when the value is empty.
  kOmitEmpty = 1,
  // Left out of the encoding when zero: a record all of whose fields are zero
  // (a value that is not a record is zero when kOmitEmpty would leave it out).
  kOmitZero = 2,
};

// Go's int (64 bits here): a whole number that converts to and from int64_t
// and that decoding errors name "int" (int32_t and int64_t members name theirs
// "int32" and "int64").
class Int {
 public:
  constexpr Int(std::int64_t value = 0) : value_(value) {}
  constexpr operator std::int64_t() const { return value_; }

 private:
  std::int64_t value_;
};

// A list that keeps absent (JSON null, or no key) apart from empty ([]).
// Default-constructed it is absent; adding an element makes it present.
template <class T>
class List {
 public:
  using value_type = T;
  List() = default;
  List(std::initializer_list<T> items) : items_(std::vector<T>(items)) {}
  explicit List(std::vector<T> items) : items_(std::move(items)) {}
  // A present list without elements.
  static List empty_list() { return List(std::vector<T>{}); }

  bool has_value() const { return items_.has_value(); }
  bool empty_or_absent() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  // The elements; an absent list is made present and empty first.
  std::vector<T>& items() { return items_ ? *items_ : items_.emplace(); }
  const std::vector<T>& items() const { return items_ ? *items_ : kNoItems; }
  T& operator[](std::size_t i) { return (*items_)[i]; }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  // Iterating never makes an absent list present.
  T* begin() { return items_ ? items_->data() : nullptr; }
  T* end() { return items_ ? items_->data() + items_->size() : nullptr; }
  const T* begin() const { return items_ ? items_->data() : nullptr; }
  const T* end() const { return items_ ? items_->data() + items_->size() : nullptr; }
  void push_back(T item) { items().push_back(std::move(item)); }
  void reset() { items_.reset(); }
  // Absent and empty lists differ, as they do in the encoding.
  friend bool operator==(const List&, const List&) = default;

 private:
  inline static const std::vector<T> kNoItems{};
  std::optional<std::vector<T>> items_;
};

// A map from text that keeps absent apart from empty; keys are kept sorted by
// their bytes, which is also the order in which they are written.
template <class T>
class Map {
 public:
  using mapped_type = T;
  using Entries = std::map<std::string, T, std::less<>>;
  Map() = default;
  Map(std::initializer_list<std::pair<const std::string, T>> entries)
      : entries_(Entries(entries)) {}
  explicit Map(Entries entries) : entries_(std::move(entries)) {}
  static Map empty_map() { return Map(Entries{}); }

  bool has_value() const { return entries_.has_value(); }
  bool empty_or_absent() const { return !entries_ || entries_->empty(); }
  std::size_t size() const { return entries_ ? entries_->size() : 0; }
  // The entries; an absent map is made present and empty first.
  Entries& entries() { return entries_ ? *entries_ : entries_.emplace(); }
  const Entries& entries() const { return entries_ ? *entries_ : kNoEntries; }
  T& operator[](const std::string& key) { return entries()[key]; }
  // The value under `key`, or null.
  const T* find(std::string_view key) const {
    if (!entries_) return nullptr;
    auto it = entries_->find(key);
    return it == entries_->end() ? nullptr : &it->second;
  }
  auto begin() const { return entries().begin(); }
  auto end() const { return entries().end(); }
  void reset() { entries_.reset(); }
  friend bool operator==(const Map&, const Map&) = default;

 private:
  inline static const Entries kNoEntries{};
  std::optional<Entries> entries_;
};

// A record: a type that describes its fields.
struct FieldProbe;
template <class T>
concept Record = requires(FieldProbe& probe) { T::template fields<FieldProbe>(probe); };

// Only used to detect records; never called.
struct FieldProbe {
  template <class R, class M>
  void operator()(std::string_view, M R::*, unsigned = kNone) {}
  template <class R, class M, class D>
  void operator()(std::string_view, M R::*, unsigned, const D&) {}
  template <class R, class M>
  void embed(M R::*) {}
  template <class R, class M>
  void memory_only(M R::*) {}
};

// A value type with its own JSON form: `Result<void> read_json(const json::Value&)`
// and `json::Value to_json() const`, and its Go type name in `kGoName`.
template <class T>
concept ValueType = requires(const T& t) {
  t.to_json();
  T::kGoName;
};

// The Go spelling of a record's type ("v2.Condition"): the record's name after
// the last namespace it sits in, or its `kGoName` (or `go_name()`) when it
// declares one. Records
// keep a namespace that mirrors their API version, as Go's package name does.
template <class T>
std::string_view go_type_name() {
  if constexpr (requires { T::kGoName; }) {
    return T::kGoName;
  } else if constexpr (requires { T::go_name(); }) {
    return T::go_name();
  } else {
    static const std::string name = [f = std::string_view(__PRETTY_FUNCTION__)] {
      const auto start = f.find("T = ") + 4;
      std::string_view full = f.substr(start, f.find_first_of(";]", start) - start);
      const auto last = full.rfind("::");
      if (last == std::string_view::npos) return std::string(full);
      const auto before = last == 0 ? std::string_view::npos : full.rfind("::", last - 1);
      const auto package = before == std::string_view::npos ? 0 : before + 2;
      return std::string(full.substr(package, last - package)) + "." +
             std::string(full.substr(last + 2));
    }();
    return name;
  }
}

// The record's own name without its package ("Condition"), as Go's decoder
// names the struct in its errors.
template <class T>
std::string_view go_struct_name() {
  std::string_view n = go_type_name<T>();
  const auto dot = n.rfind('.');
  return dot == std::string_view::npos ? n : n.substr(dot + 1);
}

}  // namespace velmora::kube

namespace velmora::kube::codec {
struct RecordInfo;
template <class R>
const RecordInfo& record_info();
}  // namespace velmora::kube::codec

// A record that many sources decode or encode can have its table (codec.h)
// built in one source instead of in each: its header says, at file scope after
// the record,
//   VELMORA_KUBE_RECORD_EXTERN(ns::Record);
// and one source of its library, which includes codec.h,
//   VELMORA_KUBE_RECORD_INSTANCE(ns::Record);
// The other sources then compile no table builder, nor the operations on the
// record's member types, for it.
#define VELMORA_KUBE_RECORD_EXTERN(R) \
  extern template const ::velmora::kube::codec::RecordInfo& ::velmora::kube::codec::record_info<R>()
#define VELMORA_KUBE_RECORD_INSTANCE(R) \
  template const ::velmora::kube::codec::RecordInfo& ::velmora::kube::codec::record_info<R>()
