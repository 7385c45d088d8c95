/*
 * Tests the v1alpha1 constants against literal strings, then the registration through a scheme
 * that starts empty. The second test also decodes a document, to show that a registered kind can
 * be found from its apiVersion and kind.
 */
#include "apis/apiextensions/v1alpha1/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v1alpha1 {
namespace {

// The expected values are written out as literals, so a mistaken edit to the group, the version or
// a kind's name is caught instead of being carried into both sides.
TEST(Register, Constants) {
  kube::testing::expect_kind_constants(kUsageKind, kUsageGroupKind, kUsageKindAPIVersion,
                                       kUsageGroupVersionKind,
                                       {"apiextensions.velmora.io", "v1alpha1", "Usage"});
  kube::testing::expect_kind_constants(
      kManagedResourceDefinitionKind, kManagedResourceDefinitionGroupKind,
      kManagedResourceDefinitionKindAPIVersion, kManagedResourceDefinitionGroupVersionKind,
      {"apiextensions.velmora.io", "v1alpha1", "ManagedResourceDefinition"});
  kube::testing::expect_kind_constants(
      kManagedResourceActivationPolicyKind, kManagedResourceActivationPolicyGroupKind,
      kManagedResourceActivationPolicyKindAPIVersion,
      kManagedResourceActivationPolicyGroupVersionKind,
      {"apiextensions.velmora.io", "v1alpha1", "ManagedResourceActivationPolicy"});
}

// The comparison is of an ordered vector: each kind is followed by its list, and reordering the
// registration fails the test.
TEST(Register, AddsTheSixKindsInOrder) {
  kube::Scheme scheme;
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  EXPECT_EQ(scheme.known_kinds(kSchemeGroupVersion),
            (std::vector<std::string>{
                "Usage", "UsageList", "ManagedResourceDefinition", "ManagedResourceDefinitionList",
                "ManagedResourceActivationPolicy", "ManagedResourceActivationPolicyList"}));
  // No type is named in this call; the scheme has to choose it from the document.
  auto o = scheme.decode_yaml(
      "apiVersion: apiextensions.velmora.io/v1alpha1\nkind: ManagedResourceDefinition\n"
      "spec:\n  group: g\n  state: Active\n");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  // The first star unwraps the result, the second the object it holds.
  const auto* d = kube::object_as<ManagedResourceDefinition>(**o);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->spec.custom_resource_definition_spec.group, "g");
  EXPECT_TRUE(is_active(d->spec.state));
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1alpha1
