/*
 * Builds the Usage kind from small records, each listing its own keys for the codec. The spec
 * holds two resources of the same type: the one in use, which is required, and an optional user.
 * Optional members keep an absent value distinct from an empty one, so such a value is written
 * whenever it is present.
 */
#pragma once

// Usage: a record that one object is in use, naming it, optionally the
// object that uses it and why.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "platform/kube/field.h"
#include "platform/kube/meta.h"

namespace velmora::apis::apiextensions::v1beta1 {

struct ResourceRef {
  std::string name;
  template <class V>
  static void fields(V& v) {
    // No omit-empty option: a reference that is present without a name is written as {"name":""}.
    v("name", &ResourceRef::name);
  }
};

struct ResourceSelector {
  kube::Map<std::string> match_labels;
  // Has three states: absent, false and true. An explicit false is written back.
  std::optional<bool> match_controller_ref;
  template <class V>
  static void fields(V& v) {
    v("matchLabels", &ResourceSelector::match_labels, kube::kOmitEmpty);
    v("matchControllerRef", &ResourceSelector::match_controller_ref, kube::kOmitEmpty);
  }
};

// One object, by name or by selection.
struct Resource {
  std::string api_version;
  std::string kind;
  // Both this and the selector may be set, or neither; the record itself makes no choice between
  // them.
  std::optional<ResourceRef> resource_ref;
  std::optional<ResourceSelector> resource_selector;
  template <class V>
  static void fields(V& v) {
    v("apiVersion", &Resource::api_version, kube::kOmitEmpty);
    v("kind", &Resource::kind, kube::kOmitEmpty);
    v("resourceRef", &Resource::resource_ref, kube::kOmitEmpty);
    v("resourceSelector", &Resource::resource_selector, kube::kOmitEmpty);
  }
};

struct UsageSpec {
  Resource of;
  std::optional<Resource> by;
  std::optional<std::string> reason;
  std::optional<bool> replay_deletion;
  template <class V>
  static void fields(V& v) {
    // Written even when nothing in it is set, then as "of":{}, whereas an absent "by" leaves no
    // key.
    v("of", &UsageSpec::of);
    v("by", &UsageSpec::by, kube::kOmitEmpty);
    v("reason", &UsageSpec::reason, kube::kOmitEmpty);
    v("replayDeletion", &UsageSpec::replay_deletion, kube::kOmitEmpty);
  }
};

struct UsageStatus {
  core::v2::ConditionedStatus conditioned_status;
  template <class V>
  static void fields(V& v) {
    // Puts the conditions directly under status.
    v.embed(&UsageStatus::conditioned_status);
  }
};

// Shares its kind name with the v1alpha1 Usage but is a separate C++ type; the group-version it is
// registered under tells them apart.
struct Usage : core::v2::ConditionedKind<Usage, UsageSpec, UsageStatus> {
  static constexpr std::string_view kKind = "Usage";
};
using UsageList = kube::ObjectList<Usage>;

}  // namespace velmora::apis::apiextensions::v1beta1

// The tables of these records are built once, in usage.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1beta1::ResourceRef);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1beta1::ResourceSelector);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1beta1::Resource);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1beta1::UsageSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1beta1::UsageStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1beta1::Usage);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1beta1::UsageList);
