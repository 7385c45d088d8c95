#pragma once

// The API version meta.pkg.velmora.io/v1alpha1 (an older version of the package metadata): per-kind
// names and registration, without list kinds.

#include <string>
#include <string_view>

#include "apis/pkg/meta/v1alpha1/meta.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::pkg::meta::v1alpha1 {

inline constexpr std::string_view kGroup = "meta.pkg.velmora.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// Per kind: its name, "Kind.group", "Kind.group/version" and its group-version-kind.
inline constexpr std::string_view kProviderKind = Provider::kKind;
inline const kube::GroupVersionKind kProviderGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kProviderKind)};
inline const std::string kProviderGroupKind = kProviderGroupVersionKind.group_kind().to_string();
inline const std::string kProviderKindAPIVersion =
    kube::kind_api_version(kProviderGroupVersionKind);

inline constexpr std::string_view kConfigurationKind = Configuration::kKind;
inline const kube::GroupVersionKind kConfigurationGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kConfigurationKind)};
inline const std::string kConfigurationGroupKind =
    kConfigurationGroupVersionKind.group_kind().to_string();
inline const std::string kConfigurationKindAPIVersion =
    kube::kind_api_version(kConfigurationGroupVersionKind);

// Registers Configuration and Provider, in that order, without list kinds;
// returns the first error.
Result<void> add_to_scheme(kube::Scheme& scheme);

}  // namespace velmora::apis::pkg::meta::v1alpha1
