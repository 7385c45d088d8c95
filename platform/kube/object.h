#pragma once

// A typed record seen as an API object: what the scheme creates from a
// group-version-kind and what callers pass around without knowing the type.

#include <memory>
#include <typeindex>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/codec.h"
#include "platform/kube/convertible.h"
#include "platform/kube/meta.h"

namespace velmora::kube {

// Kinds embed TypeMeta as `type_meta` and hold ObjectMeta as `metadata`; list
// kinds hold ListMeta there.
template <class T>
concept Kind = Record<T> && requires(T& t) {
  { t.type_meta } -> std::convertible_to<TypeMeta&>;
  t.metadata;
};

class Object {
 public:
  virtual ~Object() = default;

  virtual const TypeMeta& type_meta() const = 0;
  virtual TypeMeta& type_meta() = 0;
  // The object metadata of a kind; null for a list kind.
  virtual ObjectMeta* object_meta() = 0;
  // The list metadata of a list kind; null for a kind.
  virtual ListMeta* list_meta() = 0;
  // A copy sharing nothing with this object.
  virtual std::unique_ptr<Object> deep_copy_object() const = 0;
  virtual json::Value to_json() const = 0;
  // Decodes over the record as kube::decode does.
  virtual Result<void> read_json(const json::Value& v) = 0;
  // What read_json(v) and then to_json() give, but for the order of object
  // members, and read_json's failure, leaving this object as it is: the
  // members of `v` are moved into the result wherever that gives the same
  // (kube::reencode).
  virtual Result<json::Value> reencode(json::Value v) const = 0;
  // The C++ type of the record.
  virtual std::type_index type() const = 0;
  // The record as a party to conversion (convertible.h), or null when its
  // kind is not one.
  virtual Hub* as_hub() = 0;
  virtual Convertible* as_convertible() = 0;

  GroupVersionKind group_version_kind() const { return type_meta().group_version_kind(); }
  void set_group_version_kind(const GroupVersionKind& gvk) {
    type_meta().set_group_version_kind(gvk);
  }

 protected:
  virtual void* record() = 0;
  template <class T>
  friend T* object_as(Object& o);
};

// Whether the object `v` holds texts under the exact keys "apiVersion" and
// "kind", which decoding writes over whatever type metadata a record holds.
inline bool sets_type_meta(const json::Value& v) {
  const json::Value* api_version = v.find("apiVersion");
  const json::Value* kind = v.find("kind");
  return api_version && api_version->is_string() && kind && kind->is_string();
}

template <Kind T>
class TypedObject final : public Object {
 public:
  TypedObject() = default;
  explicit TypedObject(T value) : value_(std::move(value)) {}

  T& value() { return value_; }
  const T& value() const { return value_; }

  const TypeMeta& type_meta() const override { return value_.type_meta; }
  TypeMeta& type_meta() override { return value_.type_meta; }
  ObjectMeta* object_meta() override {
    if constexpr (std::is_same_v<decltype(value_.metadata), ObjectMeta>) return &value_.metadata;
    return nullptr;
  }
  ListMeta* list_meta() override {
    if constexpr (std::is_same_v<decltype(value_.metadata), ListMeta>) return &value_.metadata;
    return nullptr;
  }
  std::unique_ptr<Object> deep_copy_object() const override {
    return std::make_unique<TypedObject>(value_);
  }
  json::Value to_json() const override { return encode(value_); }
  Result<void> read_json(const json::Value& v) override { return decode(v, value_); }
  Result<json::Value> reencode(json::Value v) const override {
    // Decoding into a record that holds nothing but its type metadata, from
    // a document that sets both texts of it, is decoding into a fresh one.
    if (sets_type_meta(v)) {
      T fresh{};
      fresh.type_meta = value_.type_meta;
      if (equal(fresh, value_)) return kube::reencode<T>(std::move(v));
    }
    TypedObject copy(value_);
    if (auto r = copy.read_json(v); !r) return std::unexpected(std::move(r).error());
    return copy.to_json();
  }
  std::type_index type() const override { return typeid(T); }
  Hub* as_hub() override {
    if constexpr (std::is_base_of_v<Hub, T>) return &value_;
    return nullptr;
  }
  Convertible* as_convertible() override {
    if constexpr (std::is_base_of_v<Convertible, T>) return &value_;
    return nullptr;
  }

 private:
  void* record() override { return &value_; }
  T value_;
};

// The record inside `o` when it is a T, else null.
template <class T>
T* object_as(Object& o) {
  return o.type() == typeid(T) ? static_cast<T*>(o.record()) : nullptr;
}
template <class T>
const T* object_as(const Object& o) {
  return object_as<T>(const_cast<Object&>(o));
}

}  // namespace velmora::kube
