#pragma once

// Paved: reading, writing and deleting values of a generic object by field
// path (fieldpath.h). A Paved made by pave() works on the caller's object in
// place; one made by pave_object() owns the generic form of a record. It keeps
// no other state and may be made for a single call. Not thread-safe: one user
// of a Paved and its object at a time.
//
// Errors: a path that does not parse gives "cannot parse path %q: <why>";
// a read that finds nothing gives a not-found error (is_not_found); the other
// messages name the rendered path prefix where the walk stopped. A failed
// write or delete leaves the object unchanged.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/fieldpath/fieldpath.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/codec.h"

namespace velmora::fieldpath {

// True when the innermost cause of `e` is a read's not-found error
// ("...: no such field", "...: no such element", "...: expected map, got nil").
bool is_not_found(const Error& e);

class Paved {
 public:
  // The largest array index that a write accepts.
  static constexpr std::uint64_t kMaxFieldPathIndex = 1024;

  Paved(Paved&&) = default;
  Paved& operator=(Paved&&) = default;

  // The value at `path` (a copy); null for the empty path.
  Result<json::Value> get_value(std::string_view path) const;

  // The value at `path` decoded into `out` through its JSON text, as a record
  // reads its JSON form with keys matched exactly: get_value's errors, then
  // "cannot marshal value to JSON" or "cannot unmarshal value from JSON".
  template <class T>
  Result<void> get_value_into(std::string_view path, T& out) const;

  // The text at `path`; any other value fails with "<path>: not a string".
  Result<std::string> get_string(std::string_view path) const;

  // Stores the JSON form of `value` at `path`, creating missing objects and
  // arrays on the way (arrays grow with nulls). Numbers come back as integers
  // when their JSON text is one. An index above kMaxFieldPathIndex fails with
  // "index %v is greater than max allowed index %d"; a walk through a value of
  // the wrong kind with "<prefix> is not an object" / "... is not an array".
  Result<void> set_value(std::string_view path, const json::Value& value);
  // The same for a record, an optional (absent is null), a list or a map.
  template <class T>
  requires(!std::is_convertible_v<const T&, json::Value>) Result<void> set_value(
      std::string_view path, const T& value) {
    return set_value(path, kube::codec::encode_value(value));
  }

  // Removes the key or array element at `path` (later elements move down).
  // A path that leads nowhere is no error; removing from a value of the wrong
  // kind fails with "cannot delete <path>: not an object" (or "not an array").
  Result<void> delete_field(std::string_view path);

  // The object worked on.
  json::Value& unstructured_content() { return *object_; }
  const json::Value& unstructured_content() const { return *object_; }

 private:
  friend Paved pave(json::Value& object);
  template <kube::Record T>
  friend Paved pave_object(const T& record);

  explicit Paved(json::Value* object) : object_(object) {}
  explicit Paved(json::Value owned)
      : owned_(std::make_unique<json::Value>(std::move(owned))), object_(owned_.get()) {}

  // The value at `path` itself, or the error of get_value.
  Result<const json::Value*> find(std::string_view path) const;
  static Result<void> decode_json_form(const json::Value& v, void* out,
                                       Result<void> (*decode)(json::Value&, void*));

  std::unique_ptr<json::Value> owned_;
  json::Value* object_;
};

// A Paved over `object` itself (normally a JSON object): every change made
// through it is seen by every holder of `object`, which must outlive it.
Paved pave(json::Value& object);

// A Paved over a new generic object holding the JSON form of `record`;
// changes reach that object only, never the record.
template <kube::Record T>
Paved pave_object(const T& record) {
  return Paved(kube::encode(record));
}

namespace detail {

// Removes from `v` every object key that does not name a field of the type
// `ops` describes exactly (keys that differ only in case, unknown keys), in
// nested records too, so that decoding matches JSON keys case-sensitively.
void keep_exact_keys(const kube::codec::ValueOps& ops, json::Value& v);

}  // namespace detail

template <class T>
Result<void> Paved::get_value_into(std::string_view path, T& out) const {
  auto v = find(path);
  if (!v) return std::unexpected(std::move(v).error());
  return decode_json_form(**v, &out, [](json::Value& form, void* dest) -> Result<void> {
    detail::keep_exact_keys(kube::codec::value_ops<T>(), form);
    kube::codec::DecodeContext ctx;
    return kube::codec::decode_value(*static_cast<T*>(dest), form, ctx);
  });
}

}  // namespace velmora::fieldpath
