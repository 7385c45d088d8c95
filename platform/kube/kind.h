#pragma once

// The shape every API kind shares: type metadata inline, object metadata under
// "metadata", then a spec and a status. A kind declares only what is its own:
//
//   struct Widget : kube::KindBase<Widget, WidgetSpec, WidgetStatus> {
//     static constexpr std::string_view kKind = "Widget";
//     // behaviour of its own, if it has any
//   };
//   using WidgetList = kube::ObjectList<Widget>;
//
// KindBase gives it the members `type_meta`, `metadata`, `spec` and `status`,
// their field list (field.h; "metadata", "spec" and "status" are kOmitEmpty,
// which leaves records in and a null json::Value out), the object accessors
// and deep_copy_object(). Copying the record is its deep copy. A kind without
// a status passes NoStatus; a kind whose top-level fields are not a spec and a
// status derives from ObjectBase and lists its own after object_fields():
//
//   struct Settings : kube::ObjectBase<Settings> {
//     static constexpr std::string_view kKind = "Settings";
//     kube::Map<json::Value> data;
//     template <class V>
//     static void fields(V& v) {
//       object_fields(v);
//       v("data", &Settings::data, kube::kOmitEmpty);
//     }
//   };
//
// A kind that answers an interface (a view shared by several kinds) passes it
// as `Interface`: the shape derives from it, and its accessors and
// deep_copy_object() then implement the interface's virtual ones of the same
// signature.

#include <memory>
#include <type_traits>

#include "platform/kube/field.h"
#include "platform/kube/meta.h"
#include "platform/kube/object.h"

namespace velmora::kube {

struct NoInterface {};
struct NoStatus {};

template <class Self, class Interface = NoInterface>
struct ObjectBase : Interface {
  TypeMeta type_meta;
  ObjectMeta metadata;

  TypeMeta& get_object_kind() { return type_meta; }
  const TypeMeta& get_object_kind() const { return type_meta; }
  ObjectMeta& get_object_meta() { return metadata; }
  const ObjectMeta& get_object_meta() const { return metadata; }
  // A copy of the kind, as an object, that shares nothing with it.
  std::unique_ptr<Object> deep_copy_object() const {
    return std::make_unique<TypedObject<Self>>(static_cast<const Self&>(*this));
  }

  // The type metadata (inline) and "metadata": the first fields of every kind.
  template <class V>
  static void object_fields(V& v) {
    v.embed(&ObjectBase::type_meta);
    v("metadata", &ObjectBase::metadata, kOmitEmpty);
  }
};

namespace detail {
template <class Status>
struct StatusMember {
  Status status;
};
template <>
struct StatusMember<NoStatus> {};
}  // namespace detail

template <class Self, class Spec, class Status = NoStatus, class Interface = NoInterface>
struct KindBase : ObjectBase<Self, Interface>, detail::StatusMember<Status> {
  Spec spec;

  template <class V>
  static void fields(V& v) {
    ObjectBase<Self, Interface>::object_fields(v);
    v("spec", &KindBase::spec, kOmitEmpty);
    if constexpr (!std::is_same_v<Status, NoStatus>) {
      v("status", &detail::StatusMember<Status>::status, kOmitEmpty);
    }
  }
};

}  // namespace velmora::kube
