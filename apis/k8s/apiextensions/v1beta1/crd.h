#pragma once

// Kubernetes CustomResourceDefinition of the older version
// apiextensions.k8s.io/v1beta1, as packages may still carry it. Its spec and
// status are kept as their JSON values: packages only pass them through.

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/field.h"
#include "platform/kube/gvk.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::k8s::apiextensions::v1beta1 {

inline constexpr std::string_view kGroup = "apiextensions.k8s.io";
inline constexpr std::string_view kVersion = "v1beta1";
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

struct CustomResourceDefinition
    : kube::KindBase<CustomResourceDefinition, json::Value, json::Value> {
  static constexpr std::string_view kKind = "CustomResourceDefinition";
  static constexpr std::string_view kGoName = "v1beta1.CustomResourceDefinition";
};
using CustomResourceDefinitionList = kube::ObjectList<CustomResourceDefinition>;

inline Result<void> add_to_scheme(kube::Scheme& scheme) {
  return scheme.add_known_types<CustomResourceDefinition, CustomResourceDefinitionList>(
      kSchemeGroupVersion);
}

}  // namespace velmora::apis::k8s::apiextensions::v1beta1

// The tables of these records are built once, in crd.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::k8s::apiextensions::v1beta1::CustomResourceDefinition);
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::k8s::apiextensions::v1beta1::CustomResourceDefinitionList);
