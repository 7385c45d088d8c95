#pragma once

// The generic value model shared by the JSON and YAML layers: null, boolean,
// 64-bit integer, double, string, array and object. Integers and doubles are kept
// apart so that a number survives a round trip with its kind. Objects keep their
// keys in insertion order; encoders that need sorted keys sort on output.
//
// Values are plain data: copying a Value deep-copies it; comparison is structural
// (objects compare key by key in order). Copying, comparing and destroying never
// recurse more than a few hundred levels, however deep a value is nested (a
// parsed document may be 10000 levels deep): past that they work from an
// explicit list, so no nesting depth can exhaust the stack.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::json {

class Value;

// An insertion-ordered map from text to Value. Lookups are linear: objects in
// this domain are small, and order matters more than lookup speed.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  // The value under `key`, or null when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under `key`, inserted as null at the end when absent.
  Value& operator[](std::string_view key);
  // Sets `key`, keeping its position when present, appending it otherwise.
  void set(std::string key, Value value);
  // Appends without looking for an existing key (for parsers that already know
  // the key is new, or that keep duplicates on purpose).
  void append(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t n) { members_.reserve(n); }
  void clear() { members_.clear(); }
  // Drops the members from position `n` on.
  void truncate(std::size_t n);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

enum class Kind { kNull, kBool, kInt, kDouble, kString, kArray, kObject };

class Value {
 public:
  Value() = default;
  Value(const Value& other);
  Value(Value&& other) noexcept : v_(take(std::move(other.v_))) {}
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) v_ = take(std::move(other.v_));
    return *this;
  }
  ~Value() {
    if (is_container()) destroy_children();
  }
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors: the caller checks the kind first; a wrong kind is a programming
  // error (std::get throws std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // An integer or a double, as a double.
  double as_number() const { return is_int() ? static_cast<double>(as_int()) : as_double(); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; null for any other kind or an absent key.
  const Value* find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  bool is_container() const { return is_array() || is_object(); }
  // Destroys the members of an array or object, recursing only so far.
  void destroy_children() noexcept;
  // Moves the direct members of an array or object to the end of `out`,
  // leaving this container empty.
  void move_children(std::vector<Value>& out);
  // The deep copy and comparison without recursion, for deeply nested values.
  static void copy_deep(Value& to, const Value& from);
  static bool equal_deep(const Value& a, const Value& b);

  using Storage =
      std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object>;

  // g++ 12 at -O2 warns (-Wmaybe-uninitialized) wherever a temporary Value is
  // moved into a vector, about alternatives the variant does not hold: a false
  // positive (GCC bug 105593 and kin) that the pragma keeps out of every caller.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  static Storage take(Storage&& s) noexcept {
    switch (s.index()) {
      case 1:
        return Storage(std::in_place_index<1>, *std::get_if<1>(&s));
      case 2:
        return Storage(std::in_place_index<2>, *std::get_if<2>(&s));
      case 3:
        return Storage(std::in_place_index<3>, *std::get_if<3>(&s));
      case 4:
        return Storage(std::in_place_index<4>, std::move(*std::get_if<4>(&s)));
      case 5:
        return Storage(std::in_place_index<5>, std::move(*std::get_if<5>(&s)));
      case 6:
        return Storage(std::in_place_index<6>, std::move(*std::get_if<6>(&s)));
      default:
        return Storage();
    }
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  Storage v_;
};

inline Object::Object(std::initializer_list<Member> members) : members_(members) {}

inline void Object::truncate(std::size_t n) {
  if (n < members_.size()) members_.resize(n);
}

inline const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

inline Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

inline Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple());
  return members_.back().second;
}

inline void Object::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  members_.emplace_back(std::move(key), std::move(value));
}

inline void Object::append(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

inline bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// How deep arrays and objects nest in `v`: 0 for a scalar, 1 for an array or
// object that holds only scalars (or nothing), one more for each level below.
// Works from an explicit list, at any depth.
std::size_t nesting(const Value& v);

// Whether two members of `o` have the same key.
bool repeats_keys(const Object& o);

}  // namespace velmora::json
