/*
 * Builds the constants step by step from the group, the version and the kind name that the C++
 * type itself carries, so a change to one of these reaches the combined forms. Code that fills a
 * scheme calls add_to_scheme before it decodes objects of this version.
 */
#pragma once

// The API version apiextensions.velmora.io/v2: its kind's constants and its
// registration in a scheme.

#include <string>
#include <string_view>

#include "apis/apiextensions/v2/composite_resource_definition.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::apiextensions::v2 {

inline constexpr std::string_view kGroup = "apiextensions.velmora.io";
inline constexpr std::string_view kVersion = "v2";
// Holds std::string members, so it is const rather than constexpr, unlike the views above.
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

inline constexpr std::string_view kCompositeResourceDefinitionKind =
    CompositeResourceDefinition::kKind;
inline const kube::GroupVersionKind kCompositeResourceDefinitionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kCompositeResourceDefinitionKind)};
// Reads the constant above it, so the declarations must keep this order.
inline const std::string kCompositeResourceDefinitionGroupKind =
    kCompositeResourceDefinitionGroupVersionKind.group_kind().to_string();
inline const std::string kCompositeResourceDefinitionKindAPIVersion =
    kube::kind_api_version(kCompositeResourceDefinitionGroupVersionKind);

// Registers CompositeResourceDefinition with its list kind.
Result<void> add_to_scheme(kube::Scheme& scheme);

}  // namespace velmora::apis::apiextensions::v2
