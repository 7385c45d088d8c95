#pragma once

// Deployment runtime configs: templates for the Deployment, Service and
// ServiceAccount that run a package's runtime. The Deployment's spec is the
// Kubernetes record carried as its JSON value (kube::DeploymentSpec): it is
// only read and written back, and round-trips unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "platform/kube/api_types.h"
#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::pkg::v1beta1 {

// The metadata a template sets on the object made from it.
struct ObjectMeta {
  std::optional<std::string> name;
  kube::Map<std::string> annotations;
  kube::Map<std::string> labels;

  template <class V>
  static void fields(V& v) {
    v("name", &ObjectMeta::name, kube::kOmitEmpty);
    v("annotations", &ObjectMeta::annotations, kube::kOmitEmpty);
    v("labels", &ObjectMeta::labels, kube::kOmitEmpty);
  }
};

struct DeploymentTemplate {
  std::optional<ObjectMeta> metadata;
  std::optional<kube::DeploymentSpec> spec;

  template <class V>
  static void fields(V& v) {
    v("metadata", &DeploymentTemplate::metadata, kube::kOmitEmpty);
    v("spec", &DeploymentTemplate::spec, kube::kOmitEmpty);
  }
};

struct ServiceTemplate {
  std::optional<ObjectMeta> metadata;

  template <class V>
  static void fields(V& v) {
    v("metadata", &ServiceTemplate::metadata, kube::kOmitEmpty);
  }
};

struct ServiceAccountTemplate {
  std::optional<ObjectMeta> metadata;

  template <class V>
  static void fields(V& v) {
    v("metadata", &ServiceAccountTemplate::metadata, kube::kOmitEmpty);
  }
};

struct DeploymentRuntimeConfigSpec {
  std::optional<DeploymentTemplate> deployment_template;
  std::optional<ServiceTemplate> service_template;
  std::optional<ServiceAccountTemplate> service_account_template;

  template <class V>
  static void fields(V& v) {
    v("deploymentTemplate", &DeploymentRuntimeConfigSpec::deployment_template, kube::kOmitEmpty);
    v("serviceTemplate", &DeploymentRuntimeConfigSpec::service_template, kube::kOmitEmpty);
    v("serviceAccountTemplate", &DeploymentRuntimeConfigSpec::service_account_template,
      kube::kOmitEmpty);
  }
};

// It has no status.
struct DeploymentRuntimeConfig
    : kube::KindBase<DeploymentRuntimeConfig, DeploymentRuntimeConfigSpec> {
  static constexpr std::string_view kKind = "DeploymentRuntimeConfig";
};
using DeploymentRuntimeConfigList = kube::ObjectList<DeploymentRuntimeConfig>;

}  // namespace velmora::apis::pkg::v1beta1

// The tables of these records are built once, in deployment_runtime_config.cpp
// (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ObjectMeta);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::DeploymentTemplate);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ServiceTemplate);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::ServiceAccountTemplate);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::DeploymentRuntimeConfigSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::DeploymentRuntimeConfig);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1beta1::DeploymentRuntimeConfigList);
