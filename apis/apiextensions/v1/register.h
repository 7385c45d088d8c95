/*
 * Builds each kind's identifying constants from one group, one version and the kind name its own
 * type declares, so each of those texts is written once. The group-version-kind is made first and
 * the two printed forms are derived from it. These constants are initialised in the order they
 * stand here, so a derived one must stay below what it reads. The registration function uses the
 * same group and version for the kinds it adds.
 */
#pragma once

// The API version apiextensions.velmora.io/v1: its kinds' constants and their
// registration in a scheme.

#include <string>
#include <string_view>

#include "apis/apiextensions/v1/composite_resource_definition.h"
#include "apis/apiextensions/v1/composition.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::apiextensions::v1 {

inline constexpr std::string_view kGroup = "apiextensions.velmora.io";
inline constexpr std::string_view kVersion = "v1";
// Built from std::string, so it is a run-time constant, unlike the two views above.
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// Per kind: its name, "Kind.group", "Kind.group/version" and its group-version-kind.
inline constexpr std::string_view kCompositeResourceDefinitionKind =
    CompositeResourceDefinition::kKind;
// The name comes from the type's kKind, so a change there reaches all four constants of this kind.
inline const kube::GroupVersionKind kCompositeResourceDefinitionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kCompositeResourceDefinitionKind)};
// Reads the constant above, which must already be initialised; here the text is
// "CompositeResourceDefinition.apiextensions.velmora.io".
inline const std::string kCompositeResourceDefinitionGroupKind =
    kCompositeResourceDefinitionGroupVersionKind.group_kind().to_string();
inline const std::string kCompositeResourceDefinitionKindAPIVersion =
    kube::kind_api_version(kCompositeResourceDefinitionGroupVersionKind);

inline constexpr std::string_view kCompositionKind = Composition::kKind;
inline const kube::GroupVersionKind kCompositionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kCompositionKind)};
inline const std::string kCompositionGroupKind =
    kCompositionGroupVersionKind.group_kind().to_string();
// Adds the version to the form above: "Composition.apiextensions.velmora.io/v1".
inline const std::string kCompositionKindAPIVersion =
    kube::kind_api_version(kCompositionGroupVersionKind);

inline constexpr std::string_view kCompositionRevisionKind = CompositionRevision::kKind;
inline const kube::GroupVersionKind kCompositionRevisionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kCompositionRevisionKind)};
inline const std::string kCompositionRevisionGroupKind =
    kCompositionRevisionGroupVersionKind.group_kind().to_string();
inline const std::string kCompositionRevisionKindAPIVersion =
    kube::kind_api_version(kCompositionRevisionGroupVersionKind);

// Registers CompositeResourceDefinition, Composition and CompositionRevision,
// each with its list kind, in that order; returns the first error.
Result<void> add_to_scheme(kube::Scheme& scheme);

}  // namespace velmora::apis::apiextensions::v1
