/*
 * Declares the records that make up an Operation and tells the kube codec how each maps to JSON.
 * Each record has a static fields() that hands a visitor one key and one member pointer per field,
 * and JSON is written in the order of those calls. Fields passed with kOmitEmpty are left out when
 * empty; the others are written even when they hold nothing. Operation joins OperationSpec, the
 * pipeline to run, with OperationStatus, what came of it. The recurring kinds reuse OperationSpec
 * through a template.
 */
#pragma once

// Operation: a pipeline of functions run once, with the pipeline records that
// every operation kind shares.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "apis/core/v2/reference.h"
#include "platform/kube/field.h"
#include "platform/kube/meta.h"
#include "platform/kube/raw.h"

namespace velmora::apis::ops::v1alpha1 {

// Text types with no named values: records carry whatever the input holds.
using OperationMode = std::string;
using FunctionCredentialsSource = std::string;
using ConcurrencyPolicy = std::string;

// The condition type that tells whether an operation is complete.
inline constexpr std::string_view kTypeSucceeded = "Succeeded";

// The name has no kOmitEmpty, so a step decoded without a functionRef is written back with
// "functionRef":{"name":""}.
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
  // Optional, so credentials that need no secret leave the key out instead of writing an empty
  // reference.
  std::optional<core::v2::SecretReference> secret_ref;
  template <class V>
  static void fields(V& v) {
    v("name", &FunctionCredentials::name);
    v("source", &FunctionCredentials::source);
    v("secretRef", &FunctionCredentials::secret_ref, kube::kOmitEmpty);
  }
};

// Cluster resources a function receives under the requirement name.
struct RequiredResourceSelector {
  std::string requirement_name;
  std::string api_version;
  std::string kind;
  // Nothing in the record ties name to match_labels: either, both or neither may be set, and code
  // that reads a selector has to handle each case.
  std::optional<std::string> name;
  kube::Map<std::string> match_labels;
  // The trailing underscore is there because namespace is a C++ keyword; the JSON key given in
  // fields() has none.
  std::optional<std::string> namespace_;

  // The getters return references into this record, so a result must not be kept longer than the
  // record itself. The first three have the same names as those of RequiredSchemaSelector, so a
  // template can read either selector through them.
  const std::string& get_requirement_name() const { return requirement_name; }
  const std::string& get_api_version() const { return api_version; }
  const std::string& get_kind() const { return kind; }
  const std::optional<std::string>& get_name() const { return name; }
  const std::optional<std::string>& get_namespace() const { return namespace_; }
  const kube::Map<std::string>& get_match_labels() const { return match_labels; }

  template <class V>
  static void fields(V& v) {
    v("requirementName", &RequiredResourceSelector::requirement_name);
    v("apiVersion", &RequiredResourceSelector::api_version);
    v("kind", &RequiredResourceSelector::kind);
    v("name", &RequiredResourceSelector::name, kube::kOmitEmpty);
    v("matchLabels", &RequiredResourceSelector::match_labels, kube::kOmitEmpty);
    v("namespace", &RequiredResourceSelector::namespace_, kube::kOmitEmpty);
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

// Both lists may be absent, in which case the record is written as an empty object; PipelineStep
// leaves out the whole key only when its optional holds no record.
struct FunctionRequirements {
  kube::List<RequiredResourceSelector> required_resources;
  kube::List<RequiredSchemaSelector> required_schemas;
  template <class V>
  static void fields(V& v) {
    v("requiredResources", &FunctionRequirements::required_resources, kube::kOmitEmpty);
    v("requiredSchemas", &FunctionRequirements::required_schemas, kube::kOmitEmpty);
  }
};

struct PipelineStep {
  std::string step;
  FunctionReference function_ref;
  // Kept as a raw document rather than a typed record, so keys unknown to this header, such as
  // validity: 720h, survive decoding and encoding.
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

struct OperationSpec {
  OperationMode mode;
  kube::List<PipelineStep> pipeline;        // run in order
  std::optional<std::int64_t> retry_limit;  // absent and 0 differ
  template <class V>
  static void fields(V& v) {
    v("mode", &OperationSpec::mode);
    // Written in every case, unlike the status pipeline: a list without a value becomes null and a
    // list with no elements becomes [], so the difference survives encoding.
    v("pipeline", &OperationSpec::pipeline);
    // For an optional, kOmitEmpty drops only the absent value. A limit of 0 is present and is
    // written as "retryLimit":0.
    v("retryLimit", &OperationSpec::retry_limit, kube::kOmitEmpty);
  }
};

// What one step reported.
struct PipelineStepStatus {
  std::string step;
  // Raw like the input of a step; a step that reported nothing is written with its name alone.
  std::optional<kube::RawExtension> output;
  template <class V>
  static void fields(V& v) {
    v("step", &PipelineStepStatus::step);
    v("output", &PipelineStepStatus::output, kube::kOmitEmpty);
  }
};

// One resource an operation applied.
struct AppliedResourceRef {
  std::string api_version;
  std::string kind;
  // Absent for cluster-wide resources such as a ClusterRole. Encoding can tell absent from empty,
  // but equals() treats the two alike.
  std::optional<std::string> namespace_;
  std::string name;

  // API version, kind and name equal byte for byte, and the namespaces too,
  // an absent namespace reading as the empty text.
  bool equals(const AppliedResourceRef& other) const;

  template <class V>
  static void fields(V& v) {
    v("apiVersion", &AppliedResourceRef::api_version);
    v("kind", &AppliedResourceRef::kind);
    v("namespace", &AppliedResourceRef::namespace_, kube::kOmitEmpty);
    v("name", &AppliedResourceRef::name);
  }
};

struct OperationStatus {
  core::v2::ConditionedStatus conditioned_status;
  // A plain number, so 0 and a missing key read the same, and a decoded "failures":0 is not
  // written back.
  std::int64_t failures = 0;
  kube::List<PipelineStepStatus> pipeline;
  kube::List<AppliedResourceRef> applied_resource_refs;
  template <class V>
  static void fields(V& v) {
    // Embedding puts the keys of the conditioned status straight into this object: conditions
    // stands beside failures, with no level of its own between them.
    v.embed(&OperationStatus::conditioned_status);
    v("failures", &OperationStatus::failures, kube::kOmitEmpty);
    v("pipeline", &OperationStatus::pipeline, kube::kOmitEmpty);
    v("appliedResourceRefs", &OperationStatus::applied_resource_refs, kube::kOmitEmpty);
  }
};

// The spec, the status and the condition calls come from the base, which takes Operation itself as
// its first argument. Only the kind name and the completion check are added here.
struct Operation : core::v2::ConditionedKind<Operation, OperationSpec, OperationStatus> {
  static constexpr std::string_view kKind = "Operation";
  // Whether the first "Succeeded" condition has status "True" or "False"
  // exactly; without one the operation is not complete.
  bool is_complete() const;
};
using OperationList = kube::ObjectList<Operation>;

}  // namespace velmora::apis::ops::v1alpha1

// The tables of these records are built once, in operation.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::FunctionReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::FunctionCredentials);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::RequiredResourceSelector);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::RequiredSchemaSelector);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::FunctionRequirements);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::PipelineStep);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::OperationSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::PipelineStepStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::AppliedResourceRef);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::OperationStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::Operation);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::OperationList);
