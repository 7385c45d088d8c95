/*
 * Declares the records of the two recurring kinds and their mapping to JSON keys. Both specs carry
 * an OperationTemplate, which wraps the same OperationSpec that a single Operation has; they
 * differ in the trigger, a schedule for one and a WatchSpec for the other. Both statuses embed
 * their conditions and list the running operations by name. As in operation.h, the order of the
 * calls in fields() is the order of the written keys.
 */
#pragma once

// CronOperation and WatchOperation: operations on a schedule and for watched
// resources, each describing the operations it stands for by a template.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "apis/core/v2/condition.h"
#include "apis/ops/v1alpha1/operation.h"
#include "platform/kube/field.h"
#include "platform/kube/meta.h"
#include "platform/kube/time.h"

namespace velmora::apis::ops::v1alpha1 {

// The operation a recurring kind stands for; it has no type metadata.
struct OperationTemplate {
  kube::ObjectMeta metadata;
  OperationSpec spec;

  // Empties the metadata; the spec stays as it is.
  void reset() { metadata = kube::ObjectMeta{}; }

  template <class V>
  static void fields(V& v) {
    // The option does not remove this key: metadata is a record held by value, and even an empty
    // one is written as {"creationTimestamp":null}.
    v("metadata", &OperationTemplate::metadata, kube::kOmitEmpty);
    v("spec", &OperationTemplate::spec);
  }
};

// Holds only the name, so a reader has to look the operation up to learn anything more about it.
struct RunningOperationRef {
  std::string name;
  template <class V>
  static void fields(V& v) {
    v("name", &RunningOperationRef::name);
  }
};

struct CronOperationSpec {
  // Carried as text and not parsed by this record: "0 3 * * *" is written back just as it was
  // read, and an empty schedule is written as "".
  std::string schedule;
  std::optional<std::int64_t> starting_deadline_seconds;
  std::optional<ConcurrencyPolicy> concurrency_policy;
  // For both history limits, absent and 0 are different values: 0 is written back as 0, while an
  // absent limit leaves its key out. Test has_value() before reading either one.
  std::optional<std::int32_t> successful_history_limit;
  std::optional<std::int32_t> failed_history_limit;
  OperationTemplate operation_template;
  template <class V>
  static void fields(V& v) {
    using R = CronOperationSpec;
    v("schedule", &R::schedule);
    v("startingDeadlineSeconds", &R::starting_deadline_seconds, kube::kOmitEmpty);
    v("concurrencyPolicy", &R::concurrency_policy, kube::kOmitEmpty);
    v("successfulHistoryLimit", &R::successful_history_limit, kube::kOmitEmpty);
    v("failedHistoryLimit", &R::failed_history_limit, kube::kOmitEmpty);
    // Written even when nothing was set, so an empty spec still shows a template with empty
    // metadata, an empty mode and a null pipeline.
    v("operationTemplate", &R::operation_template);
  }
};

struct CronOperationStatus {
  core::v2::ConditionedStatus conditioned_status;
  kube::List<RunningOperationRef> running_operation_refs;
  // Both times are optional, so a kind that has not yet run can say so without a made-up date.
  std::optional<kube::Time> last_schedule_time;
  std::optional<kube::Time> last_successful_time;
  template <class V>
  static void fields(V& v) {
    using R = CronOperationStatus;
    v.embed(&R::conditioned_status);
    // An empty list is dropped just like an absent one, so "runningOperationRefs":[] is not
    // written back.
    v("runningOperationRefs", &R::running_operation_refs, kube::kOmitEmpty);
    v("lastScheduleTime", &R::last_schedule_time, kube::kOmitEmpty);
    v("lastSuccessfulTime", &R::last_successful_time, kube::kOmitEmpty);
  }
};

struct CronOperation
    : core::v2::ConditionedKind<CronOperation, CronOperationSpec, CronOperationStatus> {
  static constexpr std::string_view kKind = "CronOperation";
};
using CronOperationList = kube::ObjectList<CronOperation>;

// Which resources are watched. An empty namespace is the same as none.
struct WatchSpec {
  std::string api_version;
  std::string kind;
  kube::Map<std::string> match_labels;
  // Plain text, unlike the optional namespace of RequiredResourceSelector, so a namespace read as
  // "" is left out on writing.
  std::string namespace_;
  template <class V>
  static void fields(V& v) {
    v("apiVersion", &WatchSpec::api_version);
    v("kind", &WatchSpec::kind);
    v("matchLabels", &WatchSpec::match_labels, kube::kOmitEmpty);
    v("namespace", &WatchSpec::namespace_, kube::kOmitEmpty);
  }
};

// Has the policy, limits and template of CronOperationSpec, but a watch in place of the schedule
// and no starting deadline. A change to the shared fields has to be made in both records.
struct WatchOperationSpec {
  WatchSpec watch;
  std::optional<ConcurrencyPolicy> concurrency_policy;
  std::optional<std::int32_t> successful_history_limit;
  std::optional<std::int32_t> failed_history_limit;
  OperationTemplate operation_template;
  template <class V>
  static void fields(V& v) {
    using R = WatchOperationSpec;
    // No kOmitEmpty here: an unset watch is still written, as {"apiVersion":"","kind":""}.
    v("watch", &R::watch);
    v("concurrencyPolicy", &R::concurrency_policy, kube::kOmitEmpty);
    v("successfulHistoryLimit", &R::successful_history_limit, kube::kOmitEmpty);
    v("failedHistoryLimit", &R::failed_history_limit, kube::kOmitEmpty);
    v("operationTemplate", &R::operation_template);
  }
};

struct WatchOperationStatus {
  core::v2::ConditionedStatus conditioned_status;
  kube::List<RunningOperationRef> running_operation_refs;
  // A plain count: 12 is written, but 0 is left out, so the written text cannot tell no watched
  // resources from a count that was never set.
  std::int64_t watching_resources = 0;
  std::optional<kube::Time> last_schedule_time;
  std::optional<kube::Time> last_successful_time;
  template <class V>
  static void fields(V& v) {
    using R = WatchOperationStatus;
    v.embed(&R::conditioned_status);
    v("runningOperationRefs", &R::running_operation_refs, kube::kOmitEmpty);
    v("watchingResources", &R::watching_resources, kube::kOmitEmpty);
    v("lastScheduleTime", &R::last_schedule_time, kube::kOmitEmpty);
    v("lastSuccessfulTime", &R::last_successful_time, kube::kOmitEmpty);
  }
};

struct WatchOperation
    : core::v2::ConditionedKind<WatchOperation, WatchOperationSpec, WatchOperationStatus> {
  // Names this kind, and has to match the kind text in the documents that are read and written.
  static constexpr std::string_view kKind = "WatchOperation";
};
using WatchOperationList = kube::ObjectList<WatchOperation>;

}  // namespace velmora::apis::ops::v1alpha1

// The tables of these records are built once, in recurring_operation.cpp (platform/kube/field.h).
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::OperationTemplate);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::RunningOperationRef);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::CronOperationSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::CronOperationStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::CronOperation);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::CronOperationList);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::WatchSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::WatchOperationSpec);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::WatchOperationStatus);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::WatchOperation);
VELMORA_KUBE_RECORD_EXTERN(velmora::apis::ops::v1alpha1::WatchOperationList);
