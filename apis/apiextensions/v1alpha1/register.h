/*
 * Builds the constants in steps: the group, the version and a kind's own kKind make a
 * group-version-kind, and the two printed forms are computed from that value. A changed group or
 * version therefore reaches the derived constants without further edits. The names are
 * compile-time views, while the composed values are built during program start-up.
 */
#pragma once

// The API version apiextensions.velmora.io/v1alpha1: its kinds' constants and
// their registration in a scheme.

#include <string>
#include <string_view>

#include "apis/apiextensions/v1alpha1/managed_resource_activation_policy.h"
#include "apis/apiextensions/v1alpha1/managed_resource_definition.h"
#include "apis/apiextensions/v1alpha1/usage.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::apiextensions::v1alpha1 {

inline constexpr std::string_view kGroup = "apiextensions.velmora.io";
inline constexpr std::string_view kVersion = "v1alpha1";
// The conversions are spelled out because a string_view does not turn into a std::string
// implicitly.
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// Per kind: its name, "Kind.group", "Kind.group/version" and its group-version-kind.
inline constexpr std::string_view kUsageKind = Usage::kKind;
// Must stay above the two strings derived from it, since these variables are initialized in order
// of definition.
inline const kube::GroupVersionKind kUsageGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kUsageKind)};
// Gives "Usage.apiextensions.velmora.io". It holds no version, so the v1beta1 constant of the same
// name has the same value; the next constant tells the two apart.
inline const std::string kUsageGroupKind = kUsageGroupVersionKind.group_kind().to_string();
inline const std::string kUsageKindAPIVersion = kube::kind_api_version(kUsageGroupVersionKind);

inline constexpr std::string_view kManagedResourceDefinitionKind = ManagedResourceDefinition::kKind;
inline const kube::GroupVersionKind kManagedResourceDefinitionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kManagedResourceDefinitionKind)};
inline const std::string kManagedResourceDefinitionGroupKind =
    kManagedResourceDefinitionGroupVersionKind.group_kind().to_string();
// Gives "ManagedResourceDefinition.apiextensions.velmora.io/v1alpha1".
inline const std::string kManagedResourceDefinitionKindAPIVersion =
    kube::kind_api_version(kManagedResourceDefinitionGroupVersionKind);

inline constexpr std::string_view kManagedResourceActivationPolicyKind =
    ManagedResourceActivationPolicy::kKind;
inline const kube::GroupVersionKind kManagedResourceActivationPolicyGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kManagedResourceActivationPolicyKind)};
inline const std::string kManagedResourceActivationPolicyGroupKind =
    kManagedResourceActivationPolicyGroupVersionKind.group_kind().to_string();
inline const std::string kManagedResourceActivationPolicyKindAPIVersion =
    kube::kind_api_version(kManagedResourceActivationPolicyGroupVersionKind);

// Registers, in one registration, Usage, ManagedResourceDefinition and
// ManagedResourceActivationPolicy, each followed by its list kind.
Result<void> add_to_scheme(kube::Scheme& scheme);

}  // namespace velmora::apis::apiextensions::v1alpha1
