/*
 * Derives the names of every package kind from one group, one version and the kKind constant of
 * its type. For each kind a triple of group, version and kind is built first, and the two
 * printable names are made from it. The add_to_scheme function registers the same types under the
 * same group and version, so names and registry agree.
 */
#pragma once

// The group and version of the package kinds, their per-kind names and their
// registration in a type registry.

#include <string>
#include <string_view>

#include "apis/pkg/v1/kinds.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::pkg::v1 {

inline constexpr std::string_view kGroup = "pkg.velmora.io";
inline constexpr std::string_view kVersion = "v1";
// Built from std::string values, so it is initialised at start-up and not a compile-time constant
// like the two views above.
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

inline constexpr std::string_view kConfigurationKind = Configuration::kKind;
// Must stay above the two names that follow, which read it during their own initialisation; inline
// variables in one header are initialised in the order of their definitions.
inline const kube::GroupVersionKind kConfigurationGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kConfigurationKind)};
inline const std::string kConfigurationGroupKind =
    kConfigurationGroupVersionKind.group_kind().to_string();
inline const std::string kConfigurationKindAPIVersion =
    kube::kind_api_version(kConfigurationGroupVersionKind);

inline constexpr std::string_view kConfigurationRevisionKind = ConfigurationRevision::kKind;
inline const kube::GroupVersionKind kConfigurationRevisionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kConfigurationRevisionKind)};
inline const std::string kConfigurationRevisionGroupKind =
    kConfigurationRevisionGroupVersionKind.group_kind().to_string();
inline const std::string kConfigurationRevisionKindAPIVersion =
    kube::kind_api_version(kConfigurationRevisionGroupVersionKind);

inline constexpr std::string_view kProviderKind = Provider::kKind;
inline const kube::GroupVersionKind kProviderGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kProviderKind)};
// Joins kind and group with a dot, without the version: Provider.pkg.velmora.io.
inline const std::string kProviderGroupKind = kProviderGroupVersionKind.group_kind().to_string();
// Adds the version after a slash: Provider.pkg.velmora.io/v1.
inline const std::string kProviderKindAPIVersion =
    kube::kind_api_version(kProviderGroupVersionKind);

inline constexpr std::string_view kProviderRevisionKind = ProviderRevision::kKind;
inline const kube::GroupVersionKind kProviderRevisionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kProviderRevisionKind)};
inline const std::string kProviderRevisionGroupKind =
    kProviderRevisionGroupVersionKind.group_kind().to_string();
inline const std::string kProviderRevisionKindAPIVersion =
    kube::kind_api_version(kProviderRevisionGroupVersionKind);

// Function has its own names, although its spec type is the same as that of Provider.
inline constexpr std::string_view kFunctionKind = Function::kKind;
inline const kube::GroupVersionKind kFunctionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kFunctionKind)};
inline const std::string kFunctionGroupKind = kFunctionGroupVersionKind.group_kind().to_string();
inline const std::string kFunctionKindAPIVersion =
    kube::kind_api_version(kFunctionGroupVersionKind);

inline constexpr std::string_view kFunctionRevisionKind = FunctionRevision::kKind;
inline const kube::GroupVersionKind kFunctionRevisionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kFunctionRevisionKind)};
inline const std::string kFunctionRevisionGroupKind =
    kFunctionRevisionGroupVersionKind.group_kind().to_string();
inline const std::string kFunctionRevisionKindAPIVersion =
    kube::kind_api_version(kFunctionRevisionGroupVersionKind);

// Registers Configuration, ConfigurationRevision, Provider, ProviderRevision,
// Function and FunctionRevision, each with its list kind, in that order, and
// returns the first error of the registry.
Result<void> add_to_scheme(kube::Scheme& scheme);

}  // namespace velmora::apis::pkg::v1
