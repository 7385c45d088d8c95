#pragma once

// The API version apiextensions.velmora.io/v1beta1: its kinds' constants and
// their registration in a scheme.

#include <string>
#include <string_view>

#include "apis/apiextensions/v1beta1/environment_config.h"
#include "apis/apiextensions/v1beta1/usage.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::apiextensions::v1beta1 {

inline constexpr std::string_view kGroup = "apiextensions.velmora.io";
inline constexpr std::string_view kVersion = "v1beta1";
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// Per kind: its name, "Kind.group", "Kind.group/version" and its group-version-kind.
inline constexpr std::string_view kEnvironmentConfigKind = EnvironmentConfig::kKind;
inline const kube::GroupVersionKind kEnvironmentConfigGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kEnvironmentConfigKind)};
inline const std::string kEnvironmentConfigGroupKind =
    kEnvironmentConfigGroupVersionKind.group_kind().to_string();
inline const std::string kEnvironmentConfigKindAPIVersion =
    kube::kind_api_version(kEnvironmentConfigGroupVersionKind);

inline constexpr std::string_view kUsageKind = Usage::kKind;
inline const kube::GroupVersionKind kUsageGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kUsageKind)};
inline const std::string kUsageGroupKind = kUsageGroupVersionKind.group_kind().to_string();
inline const std::string kUsageKindAPIVersion = kube::kind_api_version(kUsageGroupVersionKind);

// Registers EnvironmentConfig with its list kind, then Usage with its list
// kind; returns the first error.
Result<void> add_to_scheme(kube::Scheme& scheme);

}  // namespace velmora::apis::apiextensions::v1beta1
