#pragma once

// Composition: how composite resources of one kind are composed, as a pipeline
// of function steps; CompositionRevision: a numbered copy of a composition's
// spec.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "apis/apiextensions/v1/composite_resource_definition.h"
#include "apis/core/v2/condition.h"
#include "apis/core/v2/reference.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"
#include "platform/kube/raw.h"

namespace velmora::apis::apiextensions::v1 {

// How resources are composed; the system writes and tests for "Pipeline".
using CompositionMode = std::string;
inline constexpr std::string_view kCompositionModePipeline = "Pipeline";

// Where a function credential comes from; no value is fixed.
using FunctionCredentialsSource = std::string;

struct FunctionReference {
  std::string name;
  template <class V>
  static void fields(V& v) {
    v("name", &FunctionReference::name);
  }
};

struct FunctionCredentials {
  std::string name;
  FunctionCredentialsSource source;
  std::optional<core::v2::SecretReference> secret_ref;
  template <class V>
  static void fields(V& v) {
    v("name", &FunctionCredentials::name);
    v("source", &FunctionCredentials::source);
    v("secretRef", &FunctionCredentials::secret_ref, kube::kOmitEmpty);
  }
};

// Resources of one API version and kind, by name or by labels and optionally
// by namespace, that a function receives under the requirement name.
struct RequiredResourceSelector {
  std::string requirement_name;
  std::string api_version;
  std::string kind;
  std::optional<std::string> namespace_;
  std::optional<std::string> name;
  kube::Map<std::string> match_labels;

  const std::string& get_requirement_name() const { return requirement_name; }
  const std::string& get_api_version() const { return api_version; }
  const std::string& get_kind() const { return kind; }
  const std::optional<std::string>& get_namespace() const { return namespace_; }
  const std::optional<std::string>& get_name() const { return name; }
  const kube::Map<std::string>& get_match_labels() const { return match_labels; }

  template <class V>
  static void fields(V& v) {
    v("requirementName", &RequiredResourceSelector::requirement_name);
    v("apiVersion", &RequiredResourceSelector::api_version);
    v("kind", &RequiredResourceSelector::kind);
    v("namespace", &RequiredResourceSelector::namespace_, kube::kOmitEmpty);
    v("name", &RequiredResourceSelector::name, kube::kOmitEmpty);
    v("matchLabels", &RequiredResourceSelector::match_labels, kube::kOmitEmpty);
  }
};

// The schema of a kind that a function needs.
struct RequiredSchemaSelector {
  std::string requirement_name;
  std::string api_version;
  std::string kind;

  const std::string& get_requirement_name() const { return requirement_name; }
  const std::string& get_api_version() const { return api_version; }
  const std::string& get_kind() const { return kind; }

  template <class V>
  static void fields(V& v) {
    v("requirementName", &RequiredSchemaSelector::requirement_name);
    v("apiVersion", &RequiredSchemaSelector::api_version);
    v("kind", &RequiredSchemaSelector::kind);
  }
};

struct FunctionRequirements {
  kube::List<RequiredResourceSelector> required_resources;
  kube::List<RequiredSchemaSelector> required_schemas;
  template <class V>
  static void fields(V& v) {
    v("requiredResources", &FunctionRequirements::required_resources, kube::kOmitEmpty);
    v("requiredSchemas", &FunctionRequirements::required_schemas, kube::kOmitEmpty);
  }
};

// One step of a pipeline: a function with an optional input (any object with
// its own apiVersion and kind, handed over unchanged).
struct PipelineStep {
  std::string step;
  FunctionReference function_ref;
  std::optional<kube::RawExtension> input;
  kube::List<FunctionCredentials> credentials;
  std::optional<FunctionRequirements> requirements;

  template <class V>
  static void fields(V& v) {
    v("step", &PipelineStep::step);
    v("functionRef", &PipelineStep::function_ref);
    v("input", &PipelineStep::input, kube::kOmitEmpty);
    v("credentials", &PipelineStep::credentials, kube::kOmitEmpty);
    v("requirements", &PipelineStep::requirements, kube::kOmitEmpty);
  }
};

struct CompositionSpec {
  TypeReference composite_type_ref;
  CompositionMode mode;
  kube::List<PipelineStep> pipeline;  // in execution order
  std::optional<std::string> write_connection_secrets_to_namespace;

  template <class V>
  static void fields(V& v) {
    v("compositeTypeRef", &CompositionSpec::composite_type_ref);
    v("mode", &CompositionSpec::mode, kube::kOmitEmpty);
    v("pipeline", &CompositionSpec::pipeline, kube::kOmitEmpty);
    v("writeConnectionSecretsToNamespace", &CompositionSpec::write_connection_secrets_to_namespace,
      kube::kOmitEmpty);
  }
};

struct Composition : kube::KindBase<Composition, CompositionSpec> {
  static constexpr std::string_view kKind = "Composition";
  // SHA-256, as 64 lowercase hexadecimal characters, of the YAML texts of the
  // labels, the annotations and the spec, in that order (an absent map is the
  // YAML null document, an empty one an empty mapping). Name, namespace and
  // the rest of the metadata take no part. "unknown" when a text cannot be
  // written as YAML.
  std::string hash() const;
};
using CompositionList = kube::ObjectList<Composition>;

struct CompositionRevisionSpec {
  TypeReference composite_type_ref;
  CompositionMode mode;
  kube::List<PipelineStep> pipeline;
  std::optional<std::string> write_connection_secrets_to_namespace;
  std::int64_t revision = 0;  // always written

  template <class V>
  static void fields(V& v) {
    using R = CompositionRevisionSpec;
    v("compositeTypeRef", &R::composite_type_ref);
    v("mode", &R::mode, kube::kOmitEmpty);
    v("pipeline", &R::pipeline, kube::kOmitEmpty);
    v("writeConnectionSecretsToNamespace", &R::write_connection_secrets_to_namespace,
      kube::kOmitEmpty);
    v("revision", &R::revision);
  }
};

struct CompositionRevisionStatus {
  core::v2::ConditionedStatus conditioned_status;
  template <class V>
  static void fields(V& v) {
    v.embed(&CompositionRevisionStatus::conditioned_status);
  }
};

struct CompositionRevision : core::v2::ConditionedKind<CompositionRevision, CompositionRevisionSpec,
                                                       CompositionRevisionStatus> {
  static constexpr std::string_view kKind = "CompositionRevision";
};
using CompositionRevisionList = kube::ObjectList<CompositionRevision>;

}  // namespace velmora::apis::apiextensions::v1

// The tables of these records are built once, in composition.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::FunctionReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::FunctionCredentials);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::RequiredResourceSelector);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::RequiredSchemaSelector);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::FunctionRequirements);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::PipelineStep);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositionSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::Composition);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositionList);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositionRevisionSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositionRevisionStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositionRevision);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1::CompositionRevisionList);
