#pragma once

// References between API objects: the typed reference to an object and the
// owner references made from it.

#include <string_view>

#include "apis/core/v2/reference.h"
#include "platform/kube/gvk.h"
#include "platform/kube/meta.h"
#include "platform/kube/object.h"

namespace velmora::meta {

// A reference to the object named `name` with `uid`, of kind `gvk`: apiVersion
// "group/version" (the version alone for the core group), the kind, the name
// and the uid.
apis::core::v2::TypedReference typed_reference_to(std::string_view name, std::string_view uid,
                                                  const kube::GroupVersionKind& gvk);

// The same, with the name and uid of `object`'s metadata.
template <kube::Kind T>
apis::core::v2::TypedReference typed_reference_to(const T& object,
                                                  const kube::GroupVersionKind& gvk) {
  return typed_reference_to(object.metadata.name, object.metadata.uid, gvk);
}

// An owner reference with the reference's apiVersion, kind, name and uid.
kube::OwnerReference as_owner(const apis::core::v2::TypedReference& reference);

// As as_owner, marked as the controlling owner that blocks the owner's deletion.
kube::OwnerReference as_controller(const apis::core::v2::TypedReference& reference);

}  // namespace velmora::meta
