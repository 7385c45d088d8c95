/*
 * Derives the identifying names of each kind in this API version from two strings, the group and
 * the version, and from the kKind of the record type. For each kind a group-version-kind is built
 * first and its two printed forms are computed from it, so the definitions must keep this order.
 * Registration uses the same group and version, which keeps the constants and the scheme in
 * agreement.
 */
#pragma once

// The API version pkg.velmora.io/v1beta1: the package lock, the older
// function kinds, deployment runtime configs and image configs; their
// per-kind names and their registration in a type registry.

#include <string>
#include <string_view>

#include "apis/pkg/v1beta1/deployment_runtime_config.h"
#include "apis/pkg/v1beta1/function.h"
#include "apis/pkg/v1beta1/image_config.h"
#include "apis/pkg/v1beta1/lock.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::pkg::v1beta1 {

// These two are compile-time constants, so the objects below can be built from them during
// start-up without depending on initialisation order.
inline constexpr std::string_view kGroup = "pkg.velmora.io";
inline constexpr std::string_view kVersion = "v1beta1";
// Holds its own strings, hence the explicit conversions from string_view. It is inline so that all
// source files including this header share one object.
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// Per kind: its name, "Kind.group", "Kind.group/version" and its group-version-kind.
inline constexpr std::string_view kLockKind = Lock::kKind;
// Built before the two strings below, which read it when they are initialised.
inline const kube::GroupVersionKind kLockGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kLockKind)};
// For Lock this gives "Lock.pkg.velmora.io".
inline const std::string kLockGroupKind = kLockGroupVersionKind.group_kind().to_string();
// For Lock this gives "Lock.pkg.velmora.io/v1beta1". It starts with the kind, so it is not the
// value of an object's apiVersion field, which is "pkg.velmora.io/v1beta1".
inline const std::string kLockKindAPIVersion = kube::kind_api_version(kLockGroupVersionKind);

// Taken from the record type and not spelled again, so a changed kKind carries through to the
// constants derived from it.
inline constexpr std::string_view kFunctionKind = Function::kKind;
inline const kube::GroupVersionKind kFunctionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kFunctionKind)};
inline const std::string kFunctionGroupKind = kFunctionGroupVersionKind.group_kind().to_string();
inline const std::string kFunctionKindAPIVersion =
    kube::kind_api_version(kFunctionGroupVersionKind);

inline constexpr std::string_view kFunctionRevisionKind = FunctionRevision::kKind;
inline const kube::GroupVersionKind kFunctionRevisionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kFunctionRevisionKind)};
// The revision has a group kind of its own, "FunctionRevision.pkg.velmora.io", distinct from that
// of Function.
inline const std::string kFunctionRevisionGroupKind =
    kFunctionRevisionGroupVersionKind.group_kind().to_string();
inline const std::string kFunctionRevisionKindAPIVersion =
    kube::kind_api_version(kFunctionRevisionGroupVersionKind);

inline constexpr std::string_view kDeploymentRuntimeConfigKind = DeploymentRuntimeConfig::kKind;
inline const kube::GroupVersionKind kDeploymentRuntimeConfigGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kDeploymentRuntimeConfigKind)};
inline const std::string kDeploymentRuntimeConfigGroupKind =
    kDeploymentRuntimeConfigGroupVersionKind.group_kind().to_string();
inline const std::string kDeploymentRuntimeConfigKindAPIVersion =
    kube::kind_api_version(kDeploymentRuntimeConfigGroupVersionKind);

inline constexpr std::string_view kImageConfigKind = ImageConfig::kKind;
// A new kind needs the same set of constants, and also a place in the type list of add_to_scheme,
// which does not read these.
inline const kube::GroupVersionKind kImageConfigGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kImageConfigKind)};
inline const std::string kImageConfigGroupKind =
    kImageConfigGroupVersionKind.group_kind().to_string();
inline const std::string kImageConfigKindAPIVersion =
    kube::kind_api_version(kImageConfigGroupVersionKind);

// Registers Lock, Function, FunctionRevision, DeploymentRuntimeConfig and
// ImageConfig, each with its list kind, in that order; returns the first error.
Result<void> add_to_scheme(kube::Scheme& scheme);

}  // namespace velmora::apis::pkg::v1beta1
