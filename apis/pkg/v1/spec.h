#pragma once

// The specs of the package kinds (Provider, Configuration, Function) and of
// their revision kinds: what to install, how to pull it and what to run it
// with. Nothing here checks a value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kube/api_types.h"
#include "platform/kube/field.h"

namespace velmora::apis::pkg::v1 {

// Whether new revisions become active by themselves or by hand.
using RevisionActivationPolicy = std::string;
inline constexpr std::string_view kAutomaticActivation = "Automatic";
inline constexpr std::string_view kManualActivation = "Manual";

// Whether a revision is to be active.
using PackageRevisionDesiredState = std::string;
inline constexpr std::string_view kPackageRevisionActive = "Active";
inline constexpr std::string_view kPackageRevisionInactive = "Inactive";

// The runtime configuration a package runs with, by name and, optionally,
// API version and kind.
struct RuntimeConfigReference {
  std::optional<std::string> api_version;
  std::optional<std::string> kind;
  std::string name;

  template <class V>
  static void fields(V& v) {
    v("apiVersion", &RuntimeConfigReference::api_version, kube::kOmitEmpty);
    v("kind", &RuntimeConfigReference::kind, kube::kOmitEmpty);
    v("name", &RuntimeConfigReference::name);
  }
};

// What the three package kinds ask for.
struct PackageSpec {
  // The OCI image reference of the package.
  std::string package;
  std::optional<RevisionActivationPolicy> revision_activation_policy;
  std::optional<std::int64_t> revision_history_limit;
  kube::List<kube::LocalObjectReference> package_pull_secrets;
  std::optional<kube::PullPolicy> package_pull_policy;
  std::optional<bool> ignore_velmora_constraints;
  std::optional<bool> skip_dependency_resolution;
  kube::Map<std::string> common_labels;
  kube::Map<std::string> common_annotations;

  template <class V>
  static void fields(V& v) {
    v("package", &PackageSpec::package);
    v("revisionActivationPolicy", &PackageSpec::revision_activation_policy, kube::kOmitEmpty);
    v("revisionHistoryLimit", &PackageSpec::revision_history_limit, kube::kOmitEmpty);
    v("packagePullSecrets", &PackageSpec::package_pull_secrets, kube::kOmitEmpty);
    v("packagePullPolicy", &PackageSpec::package_pull_policy, kube::kOmitEmpty);
    v("ignoreVelmoraConstraints", &PackageSpec::ignore_velmora_constraints, kube::kOmitEmpty);
    v("skipDependencyResolution", &PackageSpec::skip_dependency_resolution, kube::kOmitEmpty);
    v("commonLabels", &PackageSpec::common_labels, kube::kOmitEmpty);
    v("commonAnnotations", &PackageSpec::common_annotations, kube::kOmitEmpty);
  }
};

struct PackageRuntimeSpec {
  std::optional<RuntimeConfigReference> runtime_config_ref;

  template <class V>
  static void fields(V& v) {
    v("runtimeConfigRef", &PackageRuntimeSpec::runtime_config_ref, kube::kOmitEmpty);
  }
};

struct ConfigurationSpec {
  PackageSpec package_spec;

  template <class V>
  static void fields(V& v) {
    v.embed(&ConfigurationSpec::package_spec);
  }
};

// The spec of Provider and Function alike.
struct ProviderSpec {
  PackageSpec package_spec;
  PackageRuntimeSpec runtime_spec;

  template <class V>
  static void fields(V& v) {
    v.embed(&ProviderSpec::package_spec);
    v.embed(&ProviderSpec::runtime_spec);
  }
};

using FunctionSpec = ProviderSpec;

// What a revision of a package holds; its image reference is written under
// `image`, where a package writes `package`.
struct PackageRevisionSpec {
  PackageRevisionDesiredState desired_state;
  std::string package;
  kube::List<kube::LocalObjectReference> package_pull_secrets;
  std::optional<kube::PullPolicy> package_pull_policy;
  std::int64_t revision = 0;
  std::optional<bool> ignore_velmora_constraints;
  std::optional<bool> skip_dependency_resolution;
  kube::Map<std::string> common_labels;
  kube::Map<std::string> common_annotations;

  template <class V>
  static void fields(V& v) {
    v("desiredState", &PackageRevisionSpec::desired_state);
    v("image", &PackageRevisionSpec::package);
    v("packagePullSecrets", &PackageRevisionSpec::package_pull_secrets, kube::kOmitEmpty);
    v("packagePullPolicy", &PackageRevisionSpec::package_pull_policy, kube::kOmitEmpty);
    v("revision", &PackageRevisionSpec::revision);
    v("ignoreVelmoraConstraints", &PackageRevisionSpec::ignore_velmora_constraints,
      kube::kOmitEmpty);
    v("skipDependencyResolution", &PackageRevisionSpec::skip_dependency_resolution,
      kube::kOmitEmpty);
    v("commonLabels", &PackageRevisionSpec::common_labels, kube::kOmitEmpty);
    v("commonAnnotations", &PackageRevisionSpec::common_annotations, kube::kOmitEmpty);
  }
};

struct PackageRevisionRuntimeSpec {
  PackageRuntimeSpec runtime_spec;
  std::optional<std::string> tls_server_secret_name;
  std::optional<std::string> tls_client_secret_name;

  template <class V>
  static void fields(V& v) {
    v.embed(&PackageRevisionRuntimeSpec::runtime_spec);
    v("tlsServerSecretName", &PackageRevisionRuntimeSpec::tls_server_secret_name, kube::kOmitEmpty);
    v("tlsClientSecretName", &PackageRevisionRuntimeSpec::tls_client_secret_name, kube::kOmitEmpty);
  }
};

// The spec of ProviderRevision and FunctionRevision alike.
struct ProviderRevisionSpec {
  PackageRevisionSpec revision_spec;
  PackageRevisionRuntimeSpec runtime_spec;

  template <class V>
  static void fields(V& v) {
    v.embed(&ProviderRevisionSpec::revision_spec);
    v.embed(&ProviderRevisionSpec::runtime_spec);
  }
};

using FunctionRevisionSpec = ProviderRevisionSpec;

}  // namespace velmora::apis::pkg::v1

// The tables of these records are built once, in spec.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::RuntimeConfigReference);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::PackageSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::PackageRuntimeSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ConfigurationSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ProviderSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::PackageRevisionSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::PackageRevisionRuntimeSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ProviderRevisionSpec);
