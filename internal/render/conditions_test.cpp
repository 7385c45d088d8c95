/*
 * Checks that replace_condition_timestamps sets condition times to 2024-01-01T00:00:00Z in three
 * kinds of argument: a plain kube::Unstructured, a composite view and a typed Operation. The first
 * test runs a table of raw object shapes, among them malformed ones that must be left alone
 * without an error. The second checks that the change reaches the object behind the view, and that
 * the typed record keeps its other fields.
 */
#include "internal/render/conditions.h"

#include <gtest/gtest.h>

#include "apis/ops/v1alpha1/operation.h"
#include "pkg/resource/unstructured/composite/composite.h"
#include "platform/json/encode.h"
#include "proto/testing/values.h"

namespace velmora::render {
namespace {

using proto::testing::object_of;

TEST(ConditionTimestamps, GenericObjects) {
  struct Case {
    std::string name, in, want;  // want empty: unchanged
  };
  // In the row that rewrites two conditions, "extra" is dropped, 2.0 comes out as 2, and Synced,
  // given with type and status alone, gains the time and an empty reason but no message.
  const Case cases[] = {
      {"no status", R"({"kind":"X"})", ""},
      {"a null status", R"({"kind":"X","status":null})", ""},
      {"a status that is no object", R"({"status":"ready"})", ""},
      {"a transition time that is no time",
       R"({"status":{"conditions":[{"type":"Ready","status":"True","lastTransitionTime":"yesterday","reason":"A"}]}})",
       ""},
      {"conditions that are no list", R"({"status":{"conditions":{"type":"Ready"}}})", ""},
      {"any valid time, or none, becomes the fixed one; members outside the record go",
       R"({"kind":"X","status":{"ready":true,"conditions":[
           {"type":"Ready","status":"True","lastTransitionTime":"2020-05-06T07:08:09Z","reason":"Available","message":"m","observedGeneration":2.0,"extra":1},
           {"type":"Synced","status":"False"}]}})",
       R"({"kind":"X","status":{"ready":true,"conditions":[{"type":"Ready","status":"True",)"
       R"("lastTransitionTime":"2024-01-01T00:00:00Z","reason":"Available","message":"m",)"
       R"("observedGeneration":2},{"type":"Synced","status":"False",)"
       R"("lastTransitionTime":"2024-01-01T00:00:00Z","reason":""}]}})"},
      {"a status without conditions gets a null list", R"({"status":{"phase":"x"}})",
       R"({"status":{"phase":"x","conditions":null}})"},
      {"an empty list stays one", R"({"status":{"conditions":[]}})",
       R"({"status":{"conditions":[]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::Unstructured u = object_of(c.in);
    // Taken before the call, which edits u in place, so that unchanged rows can be compared as
    // whole objects.
    const kube::Unstructured before = u;
    // Success is required of the malformed rows too: a shape that cannot be rewritten is skipped,
    // not reported.
    ASSERT_TRUE(replace_condition_timestamps(u).has_value());
    if (c.want.empty()) {
      EXPECT_EQ(u, before);
    } else {
      EXPECT_EQ(*json::encode(u.value()), c.want);
    }
  }
}

TEST(ConditionTimestamps, ViewsAndTypedRecords) {
  // This condition has no time at all, so the test also shows that a missing one is added through
  // the view.
  resource::unstructured::composite::Unstructured vr(object_of(
      R"({"status":{"conditions":[{"type":"Ready","status":"True","reason":"R"}]}})"));
  ASSERT_TRUE(replace_condition_timestamps(vr).has_value());
  EXPECT_EQ(*json::encode(vr.get_unstructured().value()),
            R"({"status":{"conditions":[{"type":"Ready","status":"True",)"
            R"("lastTransitionTime":"2024-01-01T00:00:00Z","reason":"R"}]}})");

  apis::ops::v1alpha1::Operation op;
  op.metadata.name = "op";
  op.status.failures = 1;
  // Succeeded starts at the epoch, 1970-01-01T00:00:00Z, and Synced with no time given; both must
  // end at the fixed time.
  op.set_conditions({{.type = "Succeeded", .status = "True",
                      .last_transition_time = kube::Time(std::chrono::sys_seconds{}),
                      .reason = "PipelineSuccess"},
                     {.type = "Synced", .status = "True"}});
  ASSERT_TRUE(replace_condition_timestamps(op).has_value());
  // Checked first, since the loop below would pass without testing anything on an empty list.
  ASSERT_EQ(op.status.conditioned_status.conditions.size(), 2u);
  for (const auto& c : op.status.conditioned_status.conditions) {
    EXPECT_EQ(c.last_transition_time.rfc3339(), "2024-01-01T00:00:00Z") << c.type;
  }
  EXPECT_EQ(op.get_condition("Succeeded").reason, "PipelineSuccess");
  EXPECT_EQ(op.metadata.name, "op");
  EXPECT_EQ(op.status.failures, 1);
}

}  // namespace
}  // namespace velmora::render
