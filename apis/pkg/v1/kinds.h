#pragma once

// The package manager's kinds: Provider, Configuration and Function ask the
// cluster to install a package; ProviderRevision, ConfigurationRevision and
// FunctionRevision are the cluster's answer, one per image version. Each has
// a list kind, and each answers its views of interfaces.h.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/pkg/v1/interfaces.h"
#include "apis/pkg/v1/spec.h"
#include "apis/pkg/v1/status.h"
#include "platform/kube/meta.h"
#include "platform/kube/object.h"

namespace velmora::apis::pkg::v1 {

struct Configuration final : Package {
  static constexpr std::string_view kKind = "Configuration";
  kube::TypeMeta type_meta;
  kube::ObjectMeta metadata;
  ConfigurationSpec spec;
  ConfigurationStatus status;

  template <class V>
  static void fields(V& v) {
    v.embed(&Configuration::type_meta);
    v("metadata", &Configuration::metadata, kube::kOmitEmpty);
    v("spec", &Configuration::spec, kube::kOmitEmpty);
    v("status", &Configuration::status, kube::kOmitEmpty);
  }

  std::unique_ptr<kube::Object> deep_copy_object() const override {
    return std::make_unique<kube::TypedObject<Configuration>>(*this);
  }
  kube::TypeMeta& get_object_kind() override { return type_meta; }
  kube::ObjectMeta& get_object_meta() override { return metadata; }
  PackageSpec& package_spec() override { return spec.package_spec; }
  PackageStatus& package_status() override { return status.package_status; }
  core::v2::ConditionedStatus& conditioned_status() override { return status.conditioned_status; }
};
using ConfigurationList = kube::ObjectList<Configuration>;

struct ConfigurationRevision final : PackageRevision {
  static constexpr std::string_view kKind = "ConfigurationRevision";
  kube::TypeMeta type_meta;
  kube::ObjectMeta metadata;
  PackageRevisionSpec spec;
  PackageRevisionStatus status;

  template <class V>
  static void fields(V& v) {
    v.embed(&ConfigurationRevision::type_meta);
    v("metadata", &ConfigurationRevision::metadata, kube::kOmitEmpty);
    v("spec", &ConfigurationRevision::spec, kube::kOmitEmpty);
    v("status", &ConfigurationRevision::status, kube::kOmitEmpty);
  }

  std::unique_ptr<kube::Object> deep_copy_object() const override {
    return std::make_unique<kube::TypedObject<ConfigurationRevision>>(*this);
  }
  kube::TypeMeta& get_object_kind() override { return type_meta; }
  kube::ObjectMeta& get_object_meta() override { return metadata; }
  PackageRevisionSpec& package_spec() override { return spec; }
  PackageRevisionStatus& package_status() override { return status; }
};
using ConfigurationRevisionList = kube::ObjectList<ConfigurationRevision>;

struct Provider final : PackageWithRuntime {
  static constexpr std::string_view kKind = "Provider";
  kube::TypeMeta type_meta;
  kube::ObjectMeta metadata;
  ProviderSpec spec;
  ProviderStatus status;

  template <class V>
  static void fields(V& v) {
    v.embed(&Provider::type_meta);
    v("metadata", &Provider::metadata, kube::kOmitEmpty);
    v("spec", &Provider::spec, kube::kOmitEmpty);
    v("status", &Provider::status, kube::kOmitEmpty);
  }

  std::unique_ptr<kube::Object> deep_copy_object() const override {
    return std::make_unique<kube::TypedObject<Provider>>(*this);
  }
  kube::TypeMeta& get_object_kind() override { return type_meta; }
  kube::ObjectMeta& get_object_meta() override { return metadata; }
  PackageSpec& package_spec() override { return spec.package_spec; }
  PackageStatus& package_status() override { return status.package_status; }
  core::v2::ConditionedStatus& conditioned_status() override { return status.conditioned_status; }
  PackageRuntimeSpec& runtime_spec() override { return spec.runtime_spec; }
  std::optional<std::string> get_tls_client_secret_name() const override {
    return get_secret_name_with_suffix(metadata.name, kTLSClientSecretNameSuffix);
  }
};
using ProviderList = kube::ObjectList<Provider>;

struct ProviderRevision final : PackageRevisionWithRuntime {
  static constexpr std::string_view kKind = "ProviderRevision";
  kube::TypeMeta type_meta;
  kube::ObjectMeta metadata;
  ProviderRevisionSpec spec;
  ProviderRevisionStatus status;

  template <class V>
  static void fields(V& v) {
    v.embed(&ProviderRevision::type_meta);
    v("metadata", &ProviderRevision::metadata, kube::kOmitEmpty);
    v("spec", &ProviderRevision::spec, kube::kOmitEmpty);
    v("status", &ProviderRevision::status, kube::kOmitEmpty);
  }

  std::unique_ptr<kube::Object> deep_copy_object() const override {
    return std::make_unique<kube::TypedObject<ProviderRevision>>(*this);
  }
  kube::TypeMeta& get_object_kind() override { return type_meta; }
  kube::ObjectMeta& get_object_meta() override { return metadata; }
  PackageRevisionSpec& package_spec() override { return spec.revision_spec; }
  PackageRevisionStatus& package_status() override { return status.revision_status; }
  PackageRevisionRuntimeSpec& runtime_spec() override { return spec.runtime_spec; }
  PackageRevisionRuntimeStatus& runtime_status() override { return status.runtime_status; }
};
using ProviderRevisionList = kube::ObjectList<ProviderRevision>;

struct Function final : PackageWithRuntime {
  static constexpr std::string_view kKind = "Function";
  kube::TypeMeta type_meta;
  kube::ObjectMeta metadata;
  FunctionSpec spec;
  FunctionStatus status;

  template <class V>
  static void fields(V& v) {
    v.embed(&Function::type_meta);
    v("metadata", &Function::metadata, kube::kOmitEmpty);
    v("spec", &Function::spec, kube::kOmitEmpty);
    v("status", &Function::status, kube::kOmitEmpty);
  }

  std::unique_ptr<kube::Object> deep_copy_object() const override {
    return std::make_unique<kube::TypedObject<Function>>(*this);
  }
  kube::TypeMeta& get_object_kind() override { return type_meta; }
  kube::ObjectMeta& get_object_meta() override { return metadata; }
  PackageSpec& package_spec() override { return spec.package_spec; }
  PackageStatus& package_status() override { return status.package_status; }
  core::v2::ConditionedStatus& conditioned_status() override { return status.conditioned_status; }
  PackageRuntimeSpec& runtime_spec() override { return spec.runtime_spec; }
  // A function's runtime is a TLS server only.
  std::optional<std::string> get_tls_client_secret_name() const override { return std::nullopt; }
};
using FunctionList = kube::ObjectList<Function>;

struct FunctionRevision final : PackageRevisionWithRuntime {
  static constexpr std::string_view kKind = "FunctionRevision";
  kube::TypeMeta type_meta;
  kube::ObjectMeta metadata;
  FunctionRevisionSpec spec;
  FunctionRevisionStatus status;

  template <class V>
  static void fields(V& v) {
    v.embed(&FunctionRevision::type_meta);
    v("metadata", &FunctionRevision::metadata, kube::kOmitEmpty);
    v("spec", &FunctionRevision::spec, kube::kOmitEmpty);
    v("status", &FunctionRevision::status, kube::kOmitEmpty);
  }

  std::unique_ptr<kube::Object> deep_copy_object() const override {
    return std::make_unique<kube::TypedObject<FunctionRevision>>(*this);
  }
  kube::TypeMeta& get_object_kind() override { return type_meta; }
  kube::ObjectMeta& get_object_meta() override { return metadata; }
  PackageRevisionSpec& package_spec() override { return spec.revision_spec; }
  PackageRevisionStatus& package_status() override { return status.revision_status; }
  PackageRevisionRuntimeSpec& runtime_spec() override { return spec.runtime_spec; }
  PackageRevisionRuntimeStatus& runtime_status() override { return status.runtime_status; }
};
using FunctionRevisionList = kube::ObjectList<FunctionRevision>;

}  // namespace velmora::apis::pkg::v1
