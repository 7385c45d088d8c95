#pragma once

// The package manager's kinds: Provider, Configuration and Function ask the
// cluster to install a package; ProviderRevision, ConfigurationRevision and
// FunctionRevision are the cluster's answer, one per image version. Each has
// a list kind, and each answers its views of interfaces.h by handing them the
// parts of its spec and status.

#include <optional>
#include <string>
#include <string_view>

#include "apis/pkg/v1/interfaces.h"
#include "apis/pkg/v1/spec.h"
#include "apis/pkg/v1/status.h"
#include "platform/kube/kind.h"
#include "platform/kube/meta.h"

namespace velmora::apis::pkg::v1 {

// A package kind: its spec and status hold the package parts as
// `package_spec`, `package_status` and `conditioned_status`.
template <class Self, class Spec, class Status, class View = Package>
struct PackageKind : kube::KindBase<Self, Spec, Status, View> {
  PackageSpec& package_spec() override { return this->spec.package_spec; }
  PackageStatus& package_status() override { return this->status.package_status; }
  core::v2::ConditionedStatus& conditioned_status() override {
    return this->status.conditioned_status;
  }
};

// A package kind that runs a runtime, set up by `spec.runtime_spec`.
template <class Self, class Spec, class Status>
struct RuntimePackageKind : PackageKind<Self, Spec, Status, PackageWithRuntime> {
  PackageRuntimeSpec& runtime_spec() override { return this->spec.runtime_spec; }
};

// A revision kind that runs a runtime: its spec and status hold the revision
// parts as `revision_spec` and `revision_status`, the runtime's as `runtime_spec`
// and `runtime_status`.
template <class Self, class Spec, class Status>
struct RuntimeRevisionKind : kube::KindBase<Self, Spec, Status, PackageRevisionWithRuntime> {
  PackageRevisionSpec& package_spec() override { return this->spec.revision_spec; }
  PackageRevisionStatus& package_status() override { return this->status.revision_status; }
  PackageRevisionRuntimeSpec& runtime_spec() override { return this->spec.runtime_spec; }
  PackageRevisionRuntimeStatus& runtime_status() override { return this->status.runtime_status; }
};

struct Configuration final : PackageKind<Configuration, ConfigurationSpec, ConfigurationStatus> {
  static constexpr std::string_view kKind = "Configuration";
};
using ConfigurationList = kube::ObjectList<Configuration>;

// A configuration's revision holds the revision parts as its spec and status.
struct ConfigurationRevision final : kube::KindBase<ConfigurationRevision, PackageRevisionSpec,
                                                    PackageRevisionStatus, PackageRevision> {
  static constexpr std::string_view kKind = "ConfigurationRevision";
  PackageRevisionSpec& package_spec() override { return spec; }
  PackageRevisionStatus& package_status() override { return status; }
};
using ConfigurationRevisionList = kube::ObjectList<ConfigurationRevision>;

struct Provider final : RuntimePackageKind<Provider, ProviderSpec, ProviderStatus> {
  static constexpr std::string_view kKind = "Provider";
  std::optional<std::string> get_tls_client_secret_name() const override {
    return get_secret_name_with_suffix(metadata.name, kTLSClientSecretNameSuffix);
  }
};
using ProviderList = kube::ObjectList<Provider>;

struct ProviderRevision final
    : RuntimeRevisionKind<ProviderRevision, ProviderRevisionSpec, ProviderRevisionStatus> {
  static constexpr std::string_view kKind = "ProviderRevision";
};
using ProviderRevisionList = kube::ObjectList<ProviderRevision>;

struct Function final : RuntimePackageKind<Function, FunctionSpec, FunctionStatus> {
  static constexpr std::string_view kKind = "Function";
  // A function's runtime is a TLS server only.
  std::optional<std::string> get_tls_client_secret_name() const override { return std::nullopt; }
};
using FunctionList = kube::ObjectList<Function>;

struct FunctionRevision final
    : RuntimeRevisionKind<FunctionRevision, FunctionRevisionSpec, FunctionRevisionStatus> {
  static constexpr std::string_view kKind = "FunctionRevision";
};
using FunctionRevisionList = kube::ObjectList<FunctionRevision>;

}  // namespace velmora::apis::pkg::v1

// The tables of these records are built once, in kinds.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::Configuration);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ConfigurationList);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ConfigurationRevision);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ConfigurationRevisionList);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::Provider);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ProviderList);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ProviderRevision);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ProviderRevisionList);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::Function);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::FunctionList);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::FunctionRevision);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::FunctionRevisionList);
