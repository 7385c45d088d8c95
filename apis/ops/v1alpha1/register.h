#pragma once

// The API version ops.velmora.io/v1alpha1: its kinds' constants and their
// registration in a scheme.

#include <string>
#include <string_view>

#include "apis/ops/v1alpha1/operation.h"
#include "apis/ops/v1alpha1/recurring_operation.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::ops::v1alpha1 {

inline constexpr std::string_view kGroup = "ops.velmora.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline const kube::GroupVersion kSchemeGroupVersion{std::string(kGroup), std::string(kVersion)};

// Per kind: its name, "Kind.group", "Kind.group/version" and its group-version-kind.
inline constexpr std::string_view kOperationKind = Operation::kKind;
inline const kube::GroupVersionKind kOperationGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kOperationKind)};
inline const std::string kOperationGroupKind = kOperationGroupVersionKind.group_kind().to_string();
inline const std::string kOperationKindAPIVersion =
    kube::kind_api_version(kOperationGroupVersionKind);

inline constexpr std::string_view kCronOperationKind = CronOperation::kKind;
inline const kube::GroupVersionKind kCronOperationGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kCronOperationKind)};
inline const std::string kCronOperationGroupKind =
    kCronOperationGroupVersionKind.group_kind().to_string();
inline const std::string kCronOperationKindAPIVersion =
    kube::kind_api_version(kCronOperationGroupVersionKind);

inline constexpr std::string_view kWatchOperationKind = WatchOperation::kKind;
inline const kube::GroupVersionKind kWatchOperationGroupVersionKind{
    std::string(kGroup), std::string(kVersion), std::string(kWatchOperationKind)};
inline const std::string kWatchOperationGroupKind =
    kWatchOperationGroupVersionKind.group_kind().to_string();
inline const std::string kWatchOperationKindAPIVersion =
    kube::kind_api_version(kWatchOperationGroupVersionKind);

// Registers Operation, CronOperation and WatchOperation, each with its list
// kind, in that order; returns the first error.
Result<void> add_to_scheme(kube::Scheme& scheme);

}  // namespace velmora::apis::ops::v1alpha1
