#pragma once

// ManagedResourceActivationPolicy: activates managed resource definitions by
// name through a list of name patterns, and keeps the sorted list of the
// names it has activated.

#include <initializer_list>
#include <string>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "platform/kube/field.h"
#include "platform/kube/meta.h"

namespace velmora::apis::apiextensions::v1alpha1 {

// A name pattern. `*` matches a run of bytes without `\`, `?` one UTF-8
// character other than `\`, `[...]` (negated with a leading `^`, with
// ranges lo-hi) one character in (or not in) the class; every other byte
// matches itself. `\` is a separator and escapes nothing.
using ActivationPolicy = std::string;

// Whether `pattern` matches the whole of `name`, case-sensitively. A byte
// that does not begin a valid UTF-8 sequence counts as one character U+FFFD.
// A malformed pattern (an empty or unclosed class, an item or range end that
// begins with `-` or `]` or is not valid UTF-8) matches nothing.
bool match(std::string_view pattern, std::string_view name);

struct ManagedResourceActivationPolicySpec {
  kube::List<ActivationPolicy> activations;  // tried in order
  template <class V>
  static void fields(V& v) {
    v("activate", &ManagedResourceActivationPolicySpec::activations);
  }
};

struct ManagedResourceActivationPolicyStatus {
  core::v2::ConditionedStatus conditioned_status;
  kube::List<std::string> activated;

  // Adds `name` (again, when present already) and sorts the list by bytes; an
  // absent list becomes the list of that one name.
  void append_activated(std::string name);
  // Makes the list absent.
  void clear_activated() { activated.reset(); }

  template <class V>
  static void fields(V& v) {
    v.embed(&ManagedResourceActivationPolicyStatus::conditioned_status);
    v("activated", &ManagedResourceActivationPolicyStatus::activated, kube::kOmitEmpty);
  }
};

struct ManagedResourceActivationPolicy
    : core::v2::ConditionedKind<ManagedResourceActivationPolicy,
                                ManagedResourceActivationPolicySpec,
                                ManagedResourceActivationPolicyStatus> {
  static constexpr std::string_view kKind = "ManagedResourceActivationPolicy";
  // Whether a pattern of spec.activate matches `name`; malformed patterns
  // count as not matching.
  bool activates(std::string_view name) const;
};
using ManagedResourceActivationPolicyList = kube::ObjectList<ManagedResourceActivationPolicy>;

}  // namespace velmora::apis::apiextensions::v1alpha1

// The tables of these records are built once, in managed_resource_activation_policy.cpp
// (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::apiextensions::v1alpha1::ManagedResourceActivationPolicySpec);
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::apiextensions::v1alpha1::ManagedResourceActivationPolicyStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::apiextensions::v1alpha1::ManagedResourceActivationPolicy);
VELMORA_KUBE_RECORD_EXTERN(
    velmora::apis::apiextensions::v1alpha1::ManagedResourceActivationPolicyList);
