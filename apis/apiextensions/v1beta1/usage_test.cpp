/*
 * Checks the v1beta1 Usage kind in two ways: typed decoding and encoding of one YAML document, and
 * the constants and scheme registration of its API version. Both tests read the same YAML text,
 * the first with the C++ type given, the second through a scheme that finds the type from
 * apiVersion and kind. The v1alpha1 constants and type are there as a contrast, to show what the
 * two versions share and what tells them apart.
 */
#include "apis/apiextensions/v1beta1/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apis/apiextensions/v1alpha1/register.h"
#include "apis/apiextensions/v1beta1/register.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v1beta1 {
namespace {


// Keys are sorted within each mapping here, while kUsageJson has them in another order, such as
// kind before apiVersion, so the two texts are not interchangeable line by line.
constexpr std::string_view kUsage = R"(apiVersion: apiextensions.velmora.io/v1beta1
kind: Usage
metadata:
  creationTimestamp: null
  name: protect-database
spec:
  of:
    apiVersion: rds.example.org/v1
    kind: Instance
    resourceSelector:
      matchLabels:
        tier: gold
  reason: production data
  replayDeletion: true
status: {}
)";

constexpr std::string_view kUsageJson =
    R"({"kind":"Usage","apiVersion":"apiextensions.velmora.io/v1beta1",)"
    R"("metadata":{"name":"protect-database","creationTimestamp":null},)"
    R"("spec":{"of":{"apiVersion":"rds.example.org/v1","kind":"Instance",)"
    R"("resourceSelector":{"matchLabels":{"tier":"gold"}}},)"
    R"("reason":"production data","replayDeletion":true},"status":{}})";

TEST(Usage, RoundTripAndConditionsOnTheKind) {
  Usage u = kube::testing::expect_round_trip<Usage>(VELMORA_GOREF_YAMLREF, kUsage, kUsageJson);
  // The document has an empty status, so the lookup falls back to Unknown.
  EXPECT_EQ(u.get_condition("Ready").status, "Unknown");
  u.set_conditions({{.type = "Ready", .status = "True", .reason = "Available"}});
  // Reads through the status to show that the accessor on the kind wrote into the embedded
  // conditions.
  EXPECT_EQ(u.status.conditioned_status.get_condition("Ready").reason, "Available");
  // An empty spec still writes "of", while reason and replayDeletion are left out.
  EXPECT_EQ(*kube::encode_json(Usage{}.spec), R"({"of":{}})");
}

TEST(Register, ConstantsAndOrder) {
  kube::testing::expect_kind_constants(
      kEnvironmentConfigKind, kEnvironmentConfigGroupKind, kEnvironmentConfigKindAPIVersion,
      kEnvironmentConfigGroupVersionKind,
      {"apiextensions.velmora.io", "v1beta1", "EnvironmentConfig"});
  kube::testing::expect_kind_constants(kUsageKind, kUsageGroupKind, kUsageKindAPIVersion,
                                       kUsageGroupVersionKind,
                                       {"apiextensions.velmora.io", "v1beta1", "Usage"});
  // Both versions of Usage share group and kind, so a test by those accepts either.
  EXPECT_EQ(kUsageGroupKind, v1alpha1::kUsageGroupKind);
  EXPECT_EQ(kUsageGroupVersionKind.group_kind(), v1alpha1::kUsageGroupVersionKind.group_kind());
  EXPECT_NE(kUsageKindAPIVersion, v1alpha1::kUsageKindAPIVersion);

  kube::Scheme scheme;
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  EXPECT_EQ(scheme.known_kinds(kSchemeGroupVersion),
            (std::vector<std::string>{"EnvironmentConfig", "EnvironmentConfigList", "Usage",
                                      "UsageList"}));
  auto o = scheme.decode_yaml(kUsage);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_NE(kube::object_as<Usage>(**o), nullptr);
  // The group and kind match v1alpha1 too, so only the version can have kept the decoded object
  // from being that type.
  EXPECT_EQ(kube::object_as<v1alpha1::Usage>(**o), nullptr);
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1beta1
