#pragma once

// CompositeResourceDefinition: a new kind of composite resource, its names,
// versions and schemas, scope, optional claim kind and the defaults of its
// composite resources.

#include <optional>
#include <string>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "apis/core/v2/reference.h"
#include "apis/k8s/apiextensions/v1/crd.h"
#include "platform/kube/field.h"
#include "platform/kube/gvk.h"
#include "platform/kube/label_selector.h"
#include "platform/kube/meta.h"
#include "platform/kube/raw.h"

namespace velmora::apis::apiextensions::v1 {

namespace crd = k8s::apiextensions::v1;

// "Namespaced", "Cluster" or "LegacyCluster".
using CompositeResourceScope = std::string;
inline constexpr std::string_view kCompositeResourceScopeNamespaced = "Namespaced";
inline constexpr std::string_view kCompositeResourceScopeCluster = "Cluster";
inline constexpr std::string_view kCompositeResourceScopeLegacyCluster = "LegacyCluster";

// The name of a Composition.
struct CompositionReference {
  std::string name;
  template <class V>
  static void fields(V& v) {
    v("name", &CompositionReference::name);
  }
};

// A kind named by API version and kind.
struct TypeReference {
  std::string api_version;
  std::string kind;
  template <class V>
  static void fields(V& v) {
    v("apiVersion", &TypeReference::api_version);
    v("kind", &TypeReference::kind);
  }
};

struct CompositeResourceValidation {
  kube::RawExtension open_apiv3_schema;  // written as null when empty
  template <class V>
  static void fields(V& v) {
    v("openAPIV3Schema", &CompositeResourceValidation::open_apiv3_schema, kube::kOmitEmpty);
  }
};

struct CompositeResourceDefinitionVersionSubresources {
  std::optional<crd::CustomResourceSubresourceScale> scale;
  template <class V>
  static void fields(V& v) {
    v("scale", &CompositeResourceDefinitionVersionSubresources::scale, kube::kOmitEmpty);
  }
};

struct CompositeResourceDefinitionVersion {
  std::string name;
  bool referenceable = false;
  bool served = false;
  std::optional<bool> deprecated;
  std::optional<std::string> deprecation_warning;
  std::optional<CompositeResourceValidation> schema;
  kube::List<crd::CustomResourceColumnDefinition> additional_printer_columns;
  std::optional<CompositeResourceDefinitionVersionSubresources> subresources;

  template <class V>
  static void fields(V& v) {
    using R = CompositeResourceDefinitionVersion;
    v("name", &R::name);
    v("referenceable", &R::referenceable);
    v("served", &R::served);
    v("deprecated", &R::deprecated, kube::kOmitEmpty);
    v("deprecationWarning", &R::deprecation_warning, kube::kOmitEmpty);
    v("schema", &R::schema, kube::kOmitEmpty);
    v("additionalPrinterColumns", &R::additional_printer_columns, kube::kOmitEmpty);
    v("subresources", &R::subresources, kube::kOmitEmpty);
  }
};

// Labels and annotations for the custom resource definitions derived from a
// definition.
struct CompositeResourceDefinitionSpecMetadata {
  kube::Map<std::string> labels;
  kube::Map<std::string> annotations;
  template <class V>
  static void fields(V& v) {
    v("labels", &CompositeResourceDefinitionSpecMetadata::labels, kube::kOmitEmpty);
    v("annotations", &CompositeResourceDefinitionSpecMetadata::annotations, kube::kOmitEmpty);
  }
};

struct CompositeResourceDefinitionSpec {
  std::string group;
  crd::CustomResourceDefinitionNames names;
  // Absent is read as "LegacyCluster" by those who derive definitions from it.
  std::optional<CompositeResourceScope> scope;
  // Present exactly when the definition offers a claim.
  std::optional<crd::CustomResourceDefinitionNames> claim_names;
  kube::List<std::string> connection_secret_keys;
  std::optional<core::v2::CompositeDeletePolicy> default_composite_delete_policy;
  std::optional<CompositionReference> default_composition_ref;
  std::optional<kube::LabelSelector> default_composition_revision_selector;
  std::optional<CompositionReference> enforced_composition_ref;
  std::optional<core::v2::UpdatePolicy> default_composition_update_policy;
  kube::List<CompositeResourceDefinitionVersion> versions;
  std::optional<crd::CustomResourceConversion> conversion;
  std::optional<CompositeResourceDefinitionSpecMetadata> metadata;

  template <class V>
  static void fields(V& v) {
    using R = CompositeResourceDefinitionSpec;
    v("group", &R::group);
    v("names", &R::names);
    v("scope", &R::scope, kube::kOmitEmpty);
    v("claimNames", &R::claim_names, kube::kOmitEmpty);
    v("connectionSecretKeys", &R::connection_secret_keys, kube::kOmitEmpty);
    v("defaultCompositeDeletePolicy", &R::default_composite_delete_policy, kube::kOmitEmpty);
    v("defaultCompositionRef", &R::default_composition_ref, kube::kOmitEmpty);
    v("defaultCompositionRevisionSelector", &R::default_composition_revision_selector,
      kube::kOmitEmpty);
    v("enforcedCompositionRef", &R::enforced_composition_ref, kube::kOmitEmpty);
    v("defaultCompositionUpdatePolicy", &R::default_composition_update_policy, kube::kOmitEmpty);
    v("versions", &R::versions);
    v("conversion", &R::conversion, kube::kOmitEmpty);
    v("metadata", &R::metadata, kube::kOmitEmpty);
  }
};

// The composite and claim kinds that controllers currently serve.
struct CompositeResourceDefinitionControllerStatus {
  TypeReference composite_resource_type_ref;
  TypeReference composite_resource_claim_type_ref;
  template <class V>
  static void fields(V& v) {
    using R = CompositeResourceDefinitionControllerStatus;
    v("compositeResourceType", &R::composite_resource_type_ref, kube::kOmitEmpty);
    v("compositeResourceClaimType", &R::composite_resource_claim_type_ref, kube::kOmitEmpty);
  }
};

struct CompositeResourceDefinitionStatus {
  core::v2::ConditionedStatus conditioned_status;
  CompositeResourceDefinitionControllerStatus controllers;
  template <class V>
  static void fields(V& v) {
    v.embed(&CompositeResourceDefinitionStatus::conditioned_status);
    v("controllers", &CompositeResourceDefinitionStatus::controllers, kube::kOmitEmpty);
  }
};

// The name of the last version marked referenceable, or empty text when none
// is. Shared by every version of the definition kind.
template <class Versions>
std::string last_referenceable_version(const Versions& versions) {
  std::string version;
  for (const auto& v : versions) {
    if (v.referenceable) version = v.name;
  }
  return version;
}

// The composite and claim kinds of a definition spec of any version: group,
// last referenceable version and kind; the claim's is empty without claimNames.
template <class Spec>
kube::GroupVersionKind composite_group_version_kind(const Spec& spec) {
  return {spec.group, last_referenceable_version(spec.versions), spec.names.kind};
}
template <class Spec>
kube::GroupVersionKind claim_group_version_kind(const Spec& spec) {
  if (!spec.claim_names) return {};
  return {spec.group, last_referenceable_version(spec.versions), spec.claim_names->kind};
}

struct CompositeResourceDefinition
    : core::v2::ConditionedKind<CompositeResourceDefinition, CompositeResourceDefinitionSpec,
                                CompositeResourceDefinitionStatus> {
  static constexpr std::string_view kKind = "CompositeResourceDefinition";
  // {spec.group, the last referenceable version (empty when none), spec.names.kind}.
  kube::GroupVersionKind get_composite_group_version_kind() const {
    return composite_group_version_kind(spec);
  }
  // Whether spec.claimNames is present.
  bool offers_claim() const { return spec.claim_names.has_value(); }
  // As the composite one with spec.claimNames.kind; empty when no claim is offered.
  kube::GroupVersionKind get_claim_group_version_kind() const {
    return claim_group_version_kind(spec);
  }
  const kube::List<std::string>& get_connection_secret_keys() const {
    return spec.connection_secret_keys;
  }
};
using CompositeResourceDefinitionList = kube::ObjectList<CompositeResourceDefinition>;

}  // namespace velmora::apis::apiextensions::v1

// The tables of these records are built once, in composite_resource_definition.cpp
// (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositionReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::TypeReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositeResourceValidation);
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::apiextensions::v1::CompositeResourceDefinitionVersionSubresources);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositeResourceDefinitionVersion);
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::apiextensions::v1::CompositeResourceDefinitionSpecMetadata);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositeResourceDefinitionSpec);
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::apiextensions::v1::CompositeResourceDefinitionControllerStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositeResourceDefinitionStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositeResourceDefinition);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositeResourceDefinitionList);
