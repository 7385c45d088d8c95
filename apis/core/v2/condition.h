#pragma once

// The status conditions that every status of the system's API kinds embeds,
// and the rules by which they are looked up, merged and compared.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/kube/field.h"
#include "platform/kube/kind.h"
#include "platform/kube/time.h"

namespace velmora::apis::core::v2 {

// What aspect of an object a condition describes.
using ConditionType = std::string;
// A machine-readable reason for a condition's status.
using ConditionReason = std::string;
// "True", "False" or "Unknown".
using ConditionStatus = std::string;

inline constexpr std::string_view kTypeReady = "Ready";
inline constexpr std::string_view kTypeSynced = "Synced";
inline constexpr std::string_view kTypeHealthy = "Healthy";
inline constexpr std::string_view kTypeUpToDate = "UpToDate";

inline constexpr std::string_view kConditionTrue = "True";
inline constexpr std::string_view kConditionFalse = "False";
inline constexpr std::string_view kConditionUnknown = "Unknown";

// True exactly for the system condition types Ready, Synced, Healthy and UpToDate.
bool is_system_condition_type(std::string_view type);

struct Condition {
  ConditionType type;
  ConditionStatus status;
  // Set by whoever builds the condition; the operations below never set it.
  kube::Time last_transition_time;
  ConditionReason reason;
  std::string message;
  // The object generation the condition was computed for; 0 is not recorded.
  std::int64_t observed_generation = 0;

  // Type, status, reason and message equal byte for byte, and the generations
  // too when both are non-zero; the transition time never counts.
  bool equal(const Condition& other) const;
  // Copies with one field replaced.
  Condition with_message(std::string message) const;
  Condition with_observed_generation(std::int64_t generation) const;

  template <class V>
  static void fields(V& v) {
    v("type", &Condition::type);
    v("status", &Condition::status);
    v("lastTransitionTime", &Condition::last_transition_time);
    v("reason", &Condition::reason);
    v("message", &Condition::message, kube::kOmitEmpty);
    v("observedGeneration", &Condition::observed_generation, kube::kOmitEmpty);
  }
};

// The conditions of a status, in insertion order; embedded in every status.
struct ConditionedStatus {
  kube::List<Condition> conditions;

  // A copy of the first condition of `type`, or {type, "Unknown"} with every
  // other field empty when there is none.
  Condition get_condition(std::string_view type) const;
  // Merges each condition in argument order: every entry of its type that is
  // not equal to it is overwritten in place (time included), equal entries are
  // kept as they are, and a condition whose type is absent is appended.
  void set_conditions(std::span<const Condition> conditions);
  void set_conditions(std::initializer_list<Condition> given) {
    set_conditions(std::span<const Condition>(given.begin(), given.size()));
  }
  // The same lengths and, with both lists sorted by type, pairwise equal
  // conditions. Neither list is reordered.
  bool equal(const ConditionedStatus& other) const;

  template <class V>
  static void fields(V& v) {
    v("conditions", &ConditionedStatus::conditions, kube::kOmitEmpty);
  }
};

// The condition accessors on a kind itself, for a kind whose status embeds the
// conditioned status as `status.conditioned_status`; they act on that status as
// ConditionedStatus does. A kind takes them by passing this view as the
// interface of its shape (platform/kube/kind.h), or through ConditionedKind.
template <class Self, class Interface = kube::NoInterface>
struct KindConditions : Interface {
  Condition get_condition(std::string_view type) const {
    return static_cast<const Self&>(*this).status.conditioned_status.get_condition(type);
  }
  void set_conditions(std::initializer_list<Condition> conditions) {
    static_cast<Self&>(*this).status.conditioned_status.set_conditions(conditions);
  }
};

// A kind with a spec, a status that embeds the conditioned status, and the
// condition accessors on the kind:
//   struct Operation : core::v2::ConditionedKind<Operation, OperationSpec, OperationStatus> {...};
template <class Self, class Spec, class Status>
using ConditionedKind = kube::KindBase<Self, Spec, Status, KindConditions<Self>>;

// Equality of statuses that may be absent (null): two absent statuses are
// equal, an absent and a present one are not, two present ones as above.
bool equal(const ConditionedStatus* a, const ConditionedStatus* b);

}  // namespace velmora::apis::core::v2

// The tables of these records are built once, in condition.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::core::v2::Condition);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::core::v2::ConditionedStatus);
