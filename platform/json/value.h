#pragma once

// The generic value model shared by the JSON and YAML layers: null, boolean,
// 64-bit integer, double, string, array and object. Integers and doubles are kept
// apart so that a number survives a round trip with its kind. Objects keep their
// keys in insertion order; encoders that need sorted keys sort on output.
//
// Values are plain data: copying a Value deep-copies it; comparison is structural
// (objects compare key by key in order). Destroying a value never recurses more
// than a few hundred levels, however deep it is nested (a parsed document may be
// 10000 levels deep); copying and comparing recurse once per level.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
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

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

enum class Kind { kNull, kBool, kInt, kDouble, kString, kArray, kObject };

class Value {
 public:
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();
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

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // Moves the direct members of an array or object to the end of `out`,
  // leaving this container empty.
  void move_children(std::vector<Value>& out);

  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object> v_;
};

inline void Value::move_children(std::vector<Value>& out) {
  if (is_array()) {
    Array& a = as_array();
    for (Value& e : a) out.push_back(std::move(e));
    a.clear();
  } else if (is_object()) {
    Object& o = as_object();
    for (auto& m : o) out.push_back(std::move(m.second));
    o.clear();
  }
}

inline Value::~Value() {
  if (is_array() ? as_array().empty() : !is_object() || as_object().empty()) return;
  // Up to kNested levels children are destroyed by plain recursion; below that
  // the rest of the tree is taken apart with an explicit work list, so that no
  // nesting depth can exhaust the stack.
  constexpr int kNested = 200;
  static thread_local int nesting = 0;
  if (nesting < kNested) {
    ++nesting;
    if (is_array()) {
      as_array().clear();
    } else {
      as_object().clear();
    }
    --nesting;
    return;
  }
  std::vector<Value> work;
  move_children(work);
  while (!work.empty()) {
    Value last = std::move(work.back());
    work.pop_back();
    last.move_children(work);
  }
}

inline Object::Object(std::initializer_list<Member> members) : members_(members) {}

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
  members_.emplace_back(std::string(key), Value());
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

}  // namespace velmora::json
