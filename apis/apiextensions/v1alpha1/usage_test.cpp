/*
 * Checks how Usage passes through the codec, with most of the weight on optional values, where
 * absent, null and present but empty have to be told apart. A full YAML document and its JSON form
 * drive the round trip, a table of small inputs fixes the written spec, and the last test edits a
 * copy to show that the source is independent.
 */
#include "apis/apiextensions/v1alpha1/usage.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v1alpha1 {
namespace {


// The false replayDeletion and the condition's empty reason are deliberate: both must survive the
// round trip rather than be dropped as empty.
constexpr std::string_view kUsage = R"(apiVersion: apiextensions.velmora.io/v1alpha1
kind: Usage
metadata:
  creationTimestamp: null
  name: release-uses-cluster
spec:
  by:
    apiVersion: helm.example.org/v1beta1
    kind: Release
    resourceSelector:
      matchControllerRef: true
      matchLabels:
        app: web
  of:
    apiVersion: eks.example.org/v1beta1
    kind: Cluster
    resourceRef:
      name: prod
  reason: the release runs on this cluster
  replayDeletion: false
status:
  conditions:
  - lastTransitionTime: "2024-05-01T10:00:00Z"
    reason: ""
    status: "True"
    type: Ready
)";

// Here "of" comes before "by", unlike in the alphabetical YAML above, because JSON keys follow the
// order in which the records list their fields.
constexpr std::string_view kUsageJson =
    R"({"kind":"Usage","apiVersion":"apiextensions.velmora.io/v1alpha1",)"
    R"("metadata":{"name":"release-uses-cluster","creationTimestamp":null},)"
    R"("spec":{"of":{"apiVersion":"eks.example.org/v1beta1","kind":"Cluster",)"
    R"("resourceRef":{"name":"prod"}},)"
    R"("by":{"apiVersion":"helm.example.org/v1beta1","kind":"Release",)"
    R"("resourceSelector":{"matchLabels":{"app":"web"},"matchControllerRef":true}},)"
    R"("reason":"the release runs on this cluster","replayDeletion":false},)"
    R"("status":{"conditions":[{"type":"Ready","status":"True",)"
    R"("lastTransitionTime":"2024-05-01T10:00:00Z","reason":""}]}})";

TEST(Usage, RoundTrip) {
  const Usage u = kube::testing::expect_round_trip<Usage>(VELMORA_GOREF_YAMLREF, kUsage, kUsageJson);
  EXPECT_EQ(u.status.conditioned_status.get_condition("Ready").status, "True");
  // Asking for a type that is not in the list gives a condition of that type with status "Unknown"
  // and a zero time, not an error.
  const core::v2::Condition missing = u.status.conditioned_status.get_condition("Synced");
  EXPECT_TRUE(missing.equal({.type = "Synced", .status = "Unknown"}));
  EXPECT_TRUE(missing.last_transition_time.is_zero());
}

TEST(Usage, WritesOptionalValuesWhenPresent) {
  struct Case {
    const char* name;
    std::string_view in, want_spec;
  };
  // An optional value that is present is written even if it is "" or false, while null reads as
  // absent. In the last case the selector shrinks to {} because its empty label map is omitted,
  // but the reference keeps "name":"".
  const Case cases[] = {
      {"nothing", "{}", R"({"of":{}})"},
      {"only of",
       R"({"spec":{"of":{"apiVersion":"v1","kind":"Secret","resourceRef":{"name":"s"}}}})",
       R"({"of":{"apiVersion":"v1","kind":"Secret","resourceRef":{"name":"s"}}})"},
      {"present empty reason and false flag", R"({"spec":{"reason":"","replayDeletion":false}})",
       R"({"of":{},"reason":"","replayDeletion":false})"},
      {"null reason and flag are absent", R"({"spec":{"reason":null,"replayDeletion":null}})",
       R"({"of":{}})"},
      {"empty selector and empty reference",
       R"({"spec":{"of":{"resourceSelector":{"matchLabels":{}},"resourceRef":{}}}})",
       R"({"of":{"resourceRef":{"name":""},"resourceSelector":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = kube::decode_json<Usage>(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(*kube::encode_json(u->spec), c.want_spec);
  }
  // A default object is written without kind and apiVersion, as the encoder does not fill them in,
  // while spec.of appears even when it is empty.
  EXPECT_EQ(*kube::encode_json(Usage{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"of":{}},"status":{}})");
}

// Edits values behind optionals, in a map and in the condition list, which are the places where a
// shallow copy would let changes through to the source.
TEST(Usage, CopiesShareNothing) {
  auto source = kube::decode_yaml<Usage>(kUsage);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  const Usage before = *source;
  Usage copy = *source;
  copy.spec.by->resource_selector->match_labels["app"] = "db";
  *copy.spec.by->resource_selector->match_controller_ref = false;
  *copy.spec.reason = "changed";
  copy.spec.of.resource_ref->name = "staging";
  // Uses a condition type the source already holds, so a shared list would show the new status
  // there.
  copy.status.conditioned_status.set_conditions({{.type = "Ready", .status = "False"}});
  EXPECT_TRUE(kube::equal(*source, before));
  // Confirms that the edits took effect, so the check above cannot pass merely because nothing
  // changed.
  EXPECT_FALSE(kube::equal(copy, before));
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1alpha1
