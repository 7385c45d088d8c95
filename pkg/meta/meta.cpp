/*
 * Carries an object's identity into a typed reference and from there into an owner reference;
 * as_controller starts from as_owner, so both forms agree on the four identity fields.
 */
#include "pkg/meta/meta.h"

namespace velmora::meta {

apis::core::v2::TypedReference typed_reference_to(std::string_view name, std::string_view uid,
                                                  const kube::GroupVersionKind& gvk) {
  apis::core::v2::TypedReference r;
  r.set_group_version_kind(gvk);
  r.name = std::string(name);
  r.uid = std::string(uid);
  return r;
}

kube::OwnerReference as_owner(const apis::core::v2::TypedReference& reference) {
  kube::OwnerReference o;
  o.api_version = reference.api_version;
  o.kind = reference.kind;
  o.name = reference.name;
  o.uid = reference.uid;
  return o;
}

kube::OwnerReference as_controller(const apis::core::v2::TypedReference& reference) {
  kube::OwnerReference o = as_owner(reference);
  // as_owner leaves both flags unset, and an unset flag is absent from the encoded JSON.
  o.controller = true;
  o.block_owner_deletion = true;
  return o;
}

}  // namespace velmora::meta
