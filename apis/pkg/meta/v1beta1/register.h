#pragma once

// The API version meta.pkg.velmora.io/v1beta1 (an older version of the package metadata): per-kind
// names and registration, without list kinds.

#include <string>
#include <string_view>

#include "apis/pkg/meta/v1beta1/function.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::pkg::meta::v1beta1 {

inline constexpr std::string_view kGroup = "meta.pkg.velmora.io";
inline constexpr std::string_view kVersion = "v1beta1";
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// Per kind: its name, "Kind.group", "Kind.group/version" and its group-version-kind.
inline constexpr std::string_view kFunctionKind = Function::kKind;
inline const kube::GroupVersionKind kFunctionGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kFunctionKind)};
inline const std::string kFunctionGroupKind = kFunctionGroupVersionKind.group_kind().to_string();
inline const std::string kFunctionKindAPIVersion =
    kube::kind_api_version(kFunctionGroupVersionKind);

// Registers Function, in that order, without list kinds;
// returns the first error.
Result<void> add_to_scheme(kube::Scheme& scheme);

}  // namespace velmora::apis::pkg::meta::v1beta1
