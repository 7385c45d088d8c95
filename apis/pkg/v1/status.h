#pragma once

// The statuses of the package and revision kinds: conditions, current
// revision, a revision's objects, dependency counts and capabilities, the
// resolved source, observed TLS secret names, and the image configurations
// applied to a package or revision, at most one for each reason.
//
// The conditions are the embedded core::v2::ConditionedStatus of each status
// (`conditioned_status`), whose get_condition, set_conditions and equal are
// the status's; equal compares the conditions alone.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "apis/core/v2/reference.h"
#include "platform/kube/field.h"

namespace velmora::apis::pkg::v1 {

// Why an image configuration was applied.
using ImageConfigRefReason = std::string;
inline constexpr std::string_view kImageConfigReasonSetPullSecret = "SetImagePullSecret";
inline constexpr std::string_view kImageConfigReasonVerify = "VerifyImage";
inline constexpr std::string_view kImageConfigReasonRewrite = "RewriteImage";

// An applied ImageConfig by name, with the reason it was applied.
struct ImageConfigRef {
  std::string name;
  ImageConfigRefReason reason;

  template <class V>
  static void fields(V& v) {
    v("name", &ImageConfigRef::name);
    v("reason", &ImageConfigRef::reason);
  }
};

// Merges `given` into `refs` in order: every entry with a given reference's
// reason is overwritten by it (entries appended earlier in the same call
// included), and a reference whose reason no entry has is appended.
void set_applied_image_config_refs(kube::List<ImageConfigRef>& refs,
                                   std::span<const ImageConfigRef> given);
// Removes the first entry with `reason`, if any; later ones stay.
void clear_applied_image_config_ref(kube::List<ImageConfigRef>& refs, std::string_view reason);

// The package-specific part of the package kinds' statuses.
struct PackageStatus {
  std::string current_revision;
  std::string current_identifier;
  kube::List<ImageConfigRef> applied_image_config_refs;
  std::string resolved_package;

  void set_applied_image_config_refs(std::initializer_list<ImageConfigRef> refs) {
    v1::set_applied_image_config_refs(applied_image_config_refs, {refs.begin(), refs.size()});
  }
  void clear_applied_image_config_ref(std::string_view reason) {
    v1::clear_applied_image_config_ref(applied_image_config_refs, reason);
  }

  template <class V>
  static void fields(V& v) {
    v("currentRevision", &PackageStatus::current_revision, kube::kOmitEmpty);
    v("currentIdentifier", &PackageStatus::current_identifier, kube::kOmitEmpty);
    v("appliedImageConfigRefs", &PackageStatus::applied_image_config_refs, kube::kOmitEmpty);
    v("resolvedPackage", &PackageStatus::resolved_package, kube::kOmitEmpty);
  }
};

// The status of Provider, Configuration and Function alike.
struct ProviderStatus {
  core::v2::ConditionedStatus conditioned_status;
  PackageStatus package_status;

  template <class V>
  static void fields(V& v) {
    v.embed(&ProviderStatus::conditioned_status);
    v.embed(&ProviderStatus::package_status);
  }
};
using ConfigurationStatus = ProviderStatus;
using FunctionStatus = ProviderStatus;

// The status of a ConfigurationRevision and the common part of the others.
// The resolved source is written under `resolvedImage`.
struct PackageRevisionStatus {
  core::v2::ConditionedStatus conditioned_status;
  kube::List<core::v2::TypedReference> object_refs;
  std::int64_t found_dependencies = 0;
  std::int64_t installed_dependencies = 0;
  std::int64_t invalid_dependencies = 0;
  kube::List<ImageConfigRef> applied_image_config_refs;
  std::string resolved_package;
  kube::List<std::string> capabilities;

  void set_applied_image_config_refs(std::initializer_list<ImageConfigRef> refs) {
    v1::set_applied_image_config_refs(applied_image_config_refs, {refs.begin(), refs.size()});
  }
  void clear_applied_image_config_ref(std::string_view reason) {
    v1::clear_applied_image_config_ref(applied_image_config_refs, reason);
  }

  template <class V>
  static void fields(V& v) {
    v.embed(&PackageRevisionStatus::conditioned_status);
    v("objectRefs", &PackageRevisionStatus::object_refs, kube::kOmitEmpty);
    v("foundDependencies", &PackageRevisionStatus::found_dependencies, kube::kOmitEmpty);
    v("installedDependencies", &PackageRevisionStatus::installed_dependencies, kube::kOmitEmpty);
    v("invalidDependencies", &PackageRevisionStatus::invalid_dependencies, kube::kOmitEmpty);
    v("appliedImageConfigRefs", &PackageRevisionStatus::applied_image_config_refs,
      kube::kOmitEmpty);
    v("resolvedImage", &PackageRevisionStatus::resolved_package, kube::kOmitEmpty);
    v("capabilities", &PackageRevisionStatus::capabilities, kube::kOmitEmpty);
  }
};
using ConfigurationRevisionStatus = PackageRevisionStatus;

// The TLS secret names observed for a revision's runtime.
struct PackageRevisionRuntimeStatus {
  std::optional<std::string> tls_server_secret_name;
  std::optional<std::string> tls_client_secret_name;

  template <class V>
  static void fields(V& v) {
    v("tlsServerSecretName", &PackageRevisionRuntimeStatus::tls_server_secret_name,
      kube::kOmitEmpty);
    v("tlsClientSecretName", &PackageRevisionRuntimeStatus::tls_client_secret_name,
      kube::kOmitEmpty);
  }
};

struct ProviderRevisionStatus {
  PackageRevisionStatus revision_status;
  PackageRevisionRuntimeStatus runtime_status;

  template <class V>
  static void fields(V& v) {
    v.embed(&ProviderRevisionStatus::revision_status);
    v.embed(&ProviderRevisionStatus::runtime_status);
  }
};

struct FunctionRevisionStatus {
  PackageRevisionStatus revision_status;
  PackageRevisionRuntimeStatus runtime_status;
  // The endpoint of the function's runtime.
  std::string endpoint;

  template <class V>
  static void fields(V& v) {
    v.embed(&FunctionRevisionStatus::revision_status);
    v.embed(&FunctionRevisionStatus::runtime_status);
    v("endpoint", &FunctionRevisionStatus::endpoint, kube::kOmitEmpty);
  }
};

}  // namespace velmora::apis::pkg::v1

// The tables of these records are built once, in status.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ImageConfigRef);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::PackageStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ProviderStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::PackageRevisionStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::PackageRevisionRuntimeStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::ProviderRevisionStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::pkg::v1::FunctionRevisionStatus);
