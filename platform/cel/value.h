#pragma once

// Run-time values of CEL. A Value is small (40 bytes) and cheap to copy:
// scalars are held inline, everything else is shared and immutable.
//
// Lists, maps and strings may borrow from a JSON document (json::Value) instead
// of copying it: a Value made by from_json() points into the document, which
// must outlive it and every value derived from it. A JsonShape says how the
// document's members read (an integer as a double under a "number" schema, a
// string as a timestamp, ...); without one, JSON reads as itself.
//
// Errors are values too: an operation on an error yields that error, so that
// the logical operators can absorb them as the language requires.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.h"

namespace velmora::cel {

// How the members of a JSON document read as CEL values.
struct JsonShape {
  enum class Scalar : std::uint8_t { kAny, kInt, kDouble, kString, kBytes, kTimestamp, kDuration };
  enum class ListType : std::uint8_t { kAtomic, kSet, kMap };
  Scalar scalar = Scalar::kAny;
  ListType list_type = ListType::kAtomic;
  const JsonShape* items = nullptr;   // array elements
  const JsonShape* values = nullptr;  // object members not among the properties
  std::vector<std::pair<std::string, const JsonShape*>> properties;
  std::vector<std::string> map_keys;  // the keys of a map-typed list

  const JsonShape* property(std::string_view name) const {
    for (const auto& p : properties) {
      if (p.first == name) return p.second;
    }
    return values;
  }
};

enum class ValueKind : std::uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kList,
  kMap,
  kTimestamp,
  kDuration,
  kType,
  kOptional,
  kOpaque,
  kError,
};

class Value;

// A value of a type that a library defines (a quantity, a URL, an IP address):
// immutable, compared with equals().
class Opaque {
 public:
  virtual ~Opaque() = default;
  // The CEL type name ("kubernetes.Quantity").
  virtual std::string_view type_name() const = 0;
  virtual bool equals(const Opaque& other) const = 0;
};

namespace detail {
struct Heap {
  virtual ~Heap() = default;
};
}  // namespace detail

class Value {
 public:
  Value() = default;  // null

  static Value boolean(bool b) {
    Value v(ValueKind::kBool);
    v.b_ = b;
    return v;
  }
  static Value integer(std::int64_t i) {
    Value v(ValueKind::kInt);
    v.i_ = i;
    return v;
  }
  static Value uinteger(std::uint64_t u) {
    Value v(ValueKind::kUint);
    v.u_ = u;
    return v;
  }
  static Value floating(double d) {
    Value v(ValueKind::kDouble);
    v.d_ = d;
    return v;
  }
  static Value string(std::string s);
  static Value bytes(std::string s);
  static Value list(std::vector<Value> items);
  // A map from its entries; the keys must be distinct (see MapBuilder).
  static Value map(std::vector<std::pair<Value, Value>> entries);
  // Seconds since the Unix epoch and nanoseconds (0 to 999999999).
  static Value timestamp(std::int64_t seconds, std::int32_t nanos);
  static Value duration(std::int64_t nanos) {
    Value v(ValueKind::kDuration);
    v.i_ = nanos;
    return v;
  }
  static Value type(std::string name);
  static Value optional_none();
  static Value optional_of(Value v);
  static Value opaque(std::shared_ptr<const Opaque> o);
  static Value error(std::string message);
  // A view of `doc` (borrowed, see above) read through `shape` (may be null).
  static Value from_json(const json::Value& doc, const JsonShape* shape = nullptr);

  ValueKind kind() const { return kind_; }
  bool is_error() const { return kind_ == ValueKind::kError; }

  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return i_; }
  std::uint64_t as_uint() const { return u_; }
  double as_double() const { return d_; }
  // The text of a string or bytes value.
  std::string_view str() const;
  std::int64_t ts_seconds() const { return i_; }
  std::int32_t ts_nanos() const { return nanos_; }
  std::int64_t duration_nanos() const { return i_; }
  // The name of a type value.
  const std::string& type_name() const;
  // The message of an error value.
  const std::string& error_message() const;
  // An optional: whether it holds a value, and the value.
  bool has_value() const;
  const Value& optional_value() const;
  const Opaque* opaque() const;
  template <class T>
  const T* opaque_as() const {
    return dynamic_cast<const T*>(opaque());
  }

  // Lists.
  std::size_t list_size() const;
  Value list_at(std::size_t i) const;
  // Maps: entries in insertion order.
  std::size_t map_size() const;
  Value map_key_at(std::size_t i) const;
  Value map_value_at(std::size_t i) const;
  // The value under `key` (numbers compare by value: 1, 1u and 1.0 find the same entry).
  std::optional<Value> map_find(const Value& key) const;
  std::optional<Value> map_find_string(std::string_view key) const;
  // The shape a JSON-backed list or map reads through, or null.
  const JsonShape* shape() const { return shape_; }

  // The size as CEL's cost model counts it: characters of a string, bytes,
  // elements, entries; 1 for anything else.
  std::uint64_t cost_size() const;

 private:
  explicit Value(ValueKind k) : kind_(k) {}
  friend class ValueAccess;

  ValueKind kind_ = ValueKind::kNull;
  std::int32_t nanos_ = 0;
  union {
    bool b_;
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double d_;
    const json::Value* j_;  // a JSON-backed list or map when heap_ is null
    const std::string* s_;  // a borrowed string when heap_ is null
  };
  const JsonShape* shape_ = nullptr;
  std::shared_ptr<const detail::Heap> heap_;
};

// Heterogeneous equality: numbers by value across int, uint and double; values
// of different types are unequal; lists element-wise, maps entry-wise; an error
// inside either side yields that error. Set-typed and map-typed JSON lists
// compare without regard to order.
Value equals(const Value& a, const Value& b);

// Ordering for <, <=, >, >=: -1, 0, 1; nullopt when unordered (NaN) or the
// types have no order between them.
std::optional<int> compare(const Value& a, const Value& b);

// The CEL type name of the value's type ("int", "list", "map",
// "google.protobuf.Timestamp", ...).
std::string type_name_of(const Value& v);

// A readable rendering for messages and tests: 1, 1u, 1.5, "s", b"..", [1, 2],
// {"k": 1}, timestamp("..."), duration("..."), optional.none(), ...
std::string debug_string(const Value& v);

}  // namespace velmora::cel
