/*
 * Declares plain records that describe themselves to the codec. Each record's static fields
 * template passes a visitor the JSON key, the member pointer and options, and that one list serves
 * reading and writing alike. The order of the calls is the order of keys in the written JSON, so
 * moving a line changes the output. Embedded records add their keys to the enclosing object
 * instead of nesting. The top-level kind takes its spec, status and condition access from
 * ConditionedKind.
 */
#pragma once

// ManagedResourceDefinition: a managed resource type, defined as a custom
// resource definition spec with the connection details the resource
// publishes and a state that says whether the definition is active. Each
// version's schema is kept as a raw document, never parsed here.

#include <optional>
#include <string>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "apis/k8s/apiextensions/v1/crd.h"
#include "platform/kube/field.h"
#include "platform/kube/meta.h"
#include "platform/kube/raw.h"

namespace velmora::apis::apiextensions::v1alpha1 {

namespace crd = k8s::apiextensions::v1;

struct CustomResourceValidation {
  kube::RawExtension open_apiv3_schema;  // written as null when empty
  template <class V>
  static void fields(V& v) {
    // The option does not drop this key: a version read with "schema":{} is written back with
    // "schema":{"openAPIV3Schema":null}.
    v("openAPIV3Schema", &CustomResourceValidation::open_apiv3_schema, kube::kOmitEmpty);
  }
};

struct CustomResourceDefinitionVersion {
  std::string name;
  bool served = false;
  bool storage = false;
  bool deprecated = false;
  // Optional, so that a warning which is present but empty stays distinct from no warning.
  std::optional<std::string> deprecation_warning;
  // Absent and empty differ: without a schema no key is written, while a present schema with no
  // document still writes its object.
  std::optional<CustomResourceValidation> schema;
  std::optional<crd::CustomResourceSubresources> subresources;
  kube::List<crd::CustomResourceColumnDefinition> additional_printer_columns;
  kube::List<crd::SelectableField> selectable_fields;
  template <class V>
  static void fields(V& v) {
    using R = CustomResourceDefinitionVersion;
    v("name", &R::name);
    // Name, served and storage carry no omit-empty option, so a version holding just the name "v1"
    // is written as {"name":"v1","served":false,"storage":false}.
    v("served", &R::served);
    v("storage", &R::storage);
    // A plain bool with omit-empty: false is left out, so an explicit "deprecated":false in the
    // input is not written back.
    v("deprecated", &R::deprecated, kube::kOmitEmpty);
    v("deprecationWarning", &R::deprecation_warning, kube::kOmitEmpty);
    v("schema", &R::schema, kube::kOmitEmpty);
    v("subresources", &R::subresources, kube::kOmitEmpty);
    v("additionalPrinterColumns", &R::additional_printer_columns, kube::kOmitEmpty);
    v("selectableFields", &R::selectable_fields, kube::kOmitEmpty);
  }
};

struct CustomResourceDefinitionSpec {
  std::string group;
  crd::CustomResourceDefinitionNames names;
  std::string scope;  // "Namespaced" or "Cluster"
  kube::List<CustomResourceDefinitionVersion> versions;
  std::optional<crd::CustomResourceConversion> conversion;
  bool preserve_unknown_fields = false;
  template <class V>
  static void fields(V& v) {
    using R = CustomResourceDefinitionSpec;
    v("group", &R::group);
    v("names", &R::names);
    v("scope", &R::scope);
    // Written even when unset, and then as "versions":null rather than an empty list.
    v("versions", &R::versions);
    v("conversion", &R::conversion, kube::kOmitEmpty);
    // Dropped when false, like deprecated above.
    v("preserveUnknownFields", &R::preserve_unknown_fields, kube::kOmitEmpty);
  }
};

struct ConnectionDetail {
  std::string name;
  std::string description;
  template <class V>
  static void fields(V& v) {
    // Neither key is omitted when empty; a detail without a description is written with
    // "description":"".
    v("name", &ConnectionDetail::name);
    v("description", &ConnectionDetail::description);
  }
};

// "Active", or anything else for not active.
using ManagedResourceDefinitionState = std::string;
inline constexpr std::string_view kManagedResourceDefinitionActive = "Active";

// True exactly when `state` is "Active", byte for byte.
inline bool is_active(std::string_view state) { return state == kManagedResourceDefinitionActive; }

// The custom resource definition spec's keys sit directly beside the others.
struct ManagedResourceDefinitionSpec {
  // Nested in C++ though flat in JSON: the key spec.group is reached as
  // spec.custom_resource_definition_spec.group.
  CustomResourceDefinitionSpec custom_resource_definition_spec;
  kube::List<ConnectionDetail> connection_details;
  ManagedResourceDefinitionState state;
  template <class V>
  static void fields(V& v) {
    using R = ManagedResourceDefinitionSpec;
    // Embedding first puts group through preserveUnknownFields ahead of connectionDetails and
    // state in the output.
    v.embed(&R::custom_resource_definition_spec);
    // An empty list counts as empty here, so "connectionDetails":[] on input disappears on output.
    v("connectionDetails", &R::connection_details, kube::kOmitEmpty);
    // An empty state is omitted and reads back as empty, which is_active treats as not active.
    v("state", &R::state, kube::kOmitEmpty);
  }
};

// Embedding places conditions directly under status, with no conditioned_status key between them.
struct ManagedResourceDefinitionStatus {
  core::v2::ConditionedStatus conditioned_status;
  template <class V>
  static void fields(V& v) {
    v.embed(&ManagedResourceDefinitionStatus::conditioned_status);
  }
};

// Passes itself as the first template argument, so the base can work with the concrete type;
// get_condition can then be called on the object itself.
struct ManagedResourceDefinition
    : core::v2::ConditionedKind<ManagedResourceDefinition, ManagedResourceDefinitionSpec,
                                ManagedResourceDefinitionStatus> {
  static constexpr std::string_view kKind = "ManagedResourceDefinition";
};
using ManagedResourceDefinitionList = kube::ObjectList<ManagedResourceDefinition>;

}  // namespace velmora::apis::apiextensions::v1alpha1

// The tables of these records are built once, in managed_resource_definition.cpp
// (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1alpha1::CustomResourceValidation);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1alpha1::CustomResourceDefinitionVersion);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1alpha1::CustomResourceDefinitionSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1alpha1::ConnectionDetail);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1alpha1::ManagedResourceDefinitionSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1alpha1::ManagedResourceDefinitionStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1alpha1::ManagedResourceDefinition);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1alpha1::ManagedResourceDefinitionList);
