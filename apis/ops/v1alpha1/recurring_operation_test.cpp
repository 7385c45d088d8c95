/*
 * Tests the scheduled and the watching operation kinds against the codec. For each kind, a YAML
 * sample and its JSON twin go through the shared round-trip helper, and the two texts must be
 * changed together. The other tests check which empty values are left out, that reset() of a
 * template touches only its metadata, and that changing a copy leaves the source alone. The watch
 * sample serves as input for those last two tests as well.
 */
#include "apis/ops/v1alpha1/recurring_operation.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::ops::v1alpha1 {
namespace {


// Sets every field of the cron spec, with failedHistoryLimit at 0 beside successfulHistoryLimit at
// 3, so that a zero limit being dropped would show. The status has no conditions.
constexpr std::string_view kCronOperation = R"(apiVersion: ops.velmora.io/v1alpha1
kind: CronOperation
metadata:
  creationTimestamp: null
  name: nightly-cleanup
spec:
  concurrencyPolicy: Forbid
  failedHistoryLimit: 0
  operationTemplate:
    metadata:
      creationTimestamp: null
      labels:
        job: cleanup
    spec:
      mode: Pipeline
      pipeline:
      - functionRef:
          name: function-cleanup
        step: cleanup
  schedule: 0 3 * * *
  startingDeadlineSeconds: 600
  successfulHistoryLimit: 3
status:
  lastScheduleTime: "2024-05-01T03:00:00Z"
  lastSuccessfulTime: "2024-04-30T03:00:00Z"
  runningOperationRefs:
  - name: nightly-cleanup-28592
)";

// Key order follows fields(): schedule comes first here although it stands near the end of the
// alphabetical YAML.
constexpr std::string_view kCronOperationJson =
    R"({"kind":"CronOperation","apiVersion":"ops.velmora.io/v1alpha1",)"
    R"("metadata":{"name":"nightly-cleanup","creationTimestamp":null},)"
    R"("spec":{"schedule":"0 3 * * *","startingDeadlineSeconds":600,)"
    R"("concurrencyPolicy":"Forbid","successfulHistoryLimit":3,"failedHistoryLimit":0,)"
    R"("operationTemplate":{"metadata":{"creationTimestamp":null,"labels":{"job":"cleanup"}},)"
    R"("spec":{"mode":"Pipeline","pipeline":[{"step":"cleanup","functionRef":)"
    R"({"name":"function-cleanup"}}]}}},)"
    R"("status":{"runningOperationRefs":[{"name":"nightly-cleanup-28592"}],)"
    R"("lastScheduleTime":"2024-05-01T03:00:00Z","lastSuccessfulTime":"2024-04-30T03:00:00Z"}})";

TEST(CronOperation, RoundTrip) {
  CronOperation c =
      kube::testing::expect_round_trip<CronOperation>(VELMORA_GOREF_YAMLREF, kCronOperation, kCronOperationJson);
  ASSERT_TRUE(c.spec.failed_history_limit.has_value());
  EXPECT_EQ(*c.spec.failed_history_limit, 0);
  // The sample brings no conditions, so the one found below can only be the one added here. It is
  // set through the kind and read through the embedded status, which shows that both reach the
  // same list.
  c.set_conditions({{.type = "Scheduling", .status = "True"}});
  EXPECT_EQ(c.status.conditioned_status.get_condition("Scheduling").status, "True");
}

// Covers what the cron sample leaves out: a condition, a retry limit inside the template and a
// count of watched resources. It sets no policy and no history limits, so in the JSON
// operationTemplate follows directly after watch.
constexpr std::string_view kWatchOperation = R"(apiVersion: ops.velmora.io/v1alpha1
kind: WatchOperation
metadata:
  creationTimestamp: null
  name: label-new-deployments
spec:
  operationTemplate:
    metadata:
      creationTimestamp: null
    spec:
      mode: Pipeline
      pipeline:
      - functionRef:
          name: function-label
        step: label
      retryLimit: 3
  watch:
    apiVersion: apps/v1
    kind: Deployment
    matchLabels:
      team: web
    namespace: production
status:
  conditions:
  - lastTransitionTime: "2024-05-01T10:00:00Z"
    reason: WatchActive
    status: "True"
    type: Watching
  watchingResources: 12
)";

constexpr std::string_view kWatchOperationJson =
    R"({"kind":"WatchOperation","apiVersion":"ops.velmora.io/v1alpha1",)"
    R"("metadata":{"name":"label-new-deployments","creationTimestamp":null},)"
    R"("spec":{"watch":{"apiVersion":"apps/v1","kind":"Deployment",)"
    R"("matchLabels":{"team":"web"},"namespace":"production"},)"
    R"("operationTemplate":{"metadata":{"creationTimestamp":null},"spec":{"mode":"Pipeline",)"
    R"("pipeline":[{"step":"label","functionRef":{"name":"function-label"}}],"retryLimit":3}}},)"
    R"("status":{"conditions":[{"type":"Watching","status":"True",)"
    R"("lastTransitionTime":"2024-05-01T10:00:00Z","reason":"WatchActive"}],)"
    R"("watchingResources":12}})";

TEST(WatchOperation, RoundTrip) {
  const WatchOperation w = kube::testing::expect_round_trip<WatchOperation>(
      VELMORA_GOREF_YAMLREF, kWatchOperation, kWatchOperationJson);
  EXPECT_EQ(w.get_condition("Watching").reason, "WatchActive");
  EXPECT_EQ(w.status.watching_resources, 12);
}

// An empty watch namespace and a zero count are left out; a history limit of
// 0 is a present value and is written.
TEST(RecurringOperation, LeavesOutWhatIsEmpty) {
  struct Case {
    const char* name;
    std::string_view in, want;
  };
  // The second row gives an empty namespace, a zero count and an empty list, none of which come
  // back, and two limits of 0, which do. The first row shows what is written for an object with no
  // input at all.
  const Case cases[] = {
      {"empty watch operation", "{}",
       R"({"metadata":{"creationTimestamp":null},"spec":{"watch":{"apiVersion":"","kind":""},)"
       R"("operationTemplate":{"metadata":{"creationTimestamp":null},"spec":{"mode":"",)"
       R"("pipeline":null}}},"status":{}})"},
      {"empty namespace, zero count, zero limits",
       R"({"spec":{"watch":{"namespace":""},"successfulHistoryLimit":0,)"
       R"("failedHistoryLimit":0},"status":{"watchingResources":0,"runningOperationRefs":[]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"watch":{"apiVersion":"","kind":""},)"
       R"("successfulHistoryLimit":0,"failedHistoryLimit":0,)"
       R"("operationTemplate":{"metadata":{"creationTimestamp":null},"spec":{"mode":"",)"
       R"("pipeline":null}}},"status":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = kube::decode_json<WatchOperation>(c.in);
    ASSERT_TRUE(w.has_value()) << w.error().text();
    EXPECT_EQ(*kube::encode_json(*w), c.want);
  }
  // Only the spec is encoded here. Its four optional fields are absent and leave no key, so just
  // the schedule and the template remain.
  EXPECT_EQ(*kube::encode_json(CronOperation{}.spec),
            R"({"schedule":"","operationTemplate":{"metadata":{"creationTimestamp":null},)"
            R"("spec":{"mode":"","pipeline":null}}})");
}

TEST(OperationTemplate, ResetEmptiesTheMetadataOnly) {
  auto w = kube::decode_yaml<WatchOperation>(kWatchOperation);
  ASSERT_TRUE(w.has_value()) << w.error().text();
  // Works on a copy, so that the decoded object still holds the original spec for the comparison
  // at the end.
  OperationTemplate t = w->spec.operation_template;
  // The sample's template metadata has no name or labels, so these are set first to give reset()
  // something to clear.
  t.metadata.name = "template";
  t.metadata.labels["a"] = "b";
  t.reset();
  EXPECT_TRUE(kube::equal(t.metadata, kube::ObjectMeta{}));
  EXPECT_TRUE(kube::equal(t.spec, w->spec.operation_template.spec));
}

TEST(WatchOperation, CopiesShareNothing) {
  auto source = kube::decode_yaml<WatchOperation>(kWatchOperation);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  const WatchOperation before = *source;
  WatchOperation copy = *source;
  copy.spec.watch.match_labels["team"] = "api";
  copy.spec.operation_template.spec.pipeline[0].function_ref.name = "other";
  // Adds a step after changing the first one, so the copy differs both in an element and in the
  // length of its list.
  copy.spec.operation_template.spec.pipeline.push_back({});
  // The time is 60 seconds after the Unix epoch. The sample has no lastScheduleTime, so the source
  // must still have none afterwards.
  copy.status.last_schedule_time = kube::Time(std::chrono::sys_seconds(std::chrono::seconds(60)));
  EXPECT_TRUE(kube::equal(*source, before));
  EXPECT_FALSE(source->status.last_schedule_time.has_value());
}

}  // namespace
}  // namespace velmora::apis::ops::v1alpha1
