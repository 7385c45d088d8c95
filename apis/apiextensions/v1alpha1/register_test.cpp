#include "apis/apiextensions/v1alpha1/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::apis::apiextensions::v1alpha1 {
namespace {

TEST(Register, Constants) {
  struct Case {
    std::string_view kind;
    std::string group_kind, kind_api_version;
    kube::GroupVersionKind gvk;
    std::string_view want_kind;
  };
  const Case cases[] = {
      {kUsageKind, kUsageGroupKind, kUsageKindAPIVersion, kUsageGroupVersionKind, "Usage"},
      {kManagedResourceDefinitionKind, kManagedResourceDefinitionGroupKind,
       kManagedResourceDefinitionKindAPIVersion, kManagedResourceDefinitionGroupVersionKind,
       "ManagedResourceDefinition"},
      {kManagedResourceActivationPolicyKind, kManagedResourceActivationPolicyGroupKind,
       kManagedResourceActivationPolicyKindAPIVersion,
       kManagedResourceActivationPolicyGroupVersionKind, "ManagedResourceActivationPolicy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_kind);
    const std::string kind(c.want_kind);
    EXPECT_EQ(c.kind, kind);
    EXPECT_EQ(c.group_kind, kind + ".apiextensions.velmora.io");
    EXPECT_EQ(c.kind_api_version, kind + ".apiextensions.velmora.io/v1alpha1");
    EXPECT_EQ(c.gvk, (kube::GroupVersionKind{"apiextensions.velmora.io", "v1alpha1", kind}));
  }
}

TEST(Register, AddsTheSixKindsInOrder) {
  kube::Scheme scheme;
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  EXPECT_EQ(scheme.known_kinds(kSchemeGroupVersion),
            (std::vector<std::string>{"Usage", "UsageList", "ManagedResourceDefinition",
                                      "ManagedResourceDefinitionList",
                                      "ManagedResourceActivationPolicy",
                                      "ManagedResourceActivationPolicyList"}));
  auto o = scheme.decode_yaml(
      "apiVersion: apiextensions.velmora.io/v1alpha1\nkind: ManagedResourceDefinition\n"
      "spec:\n  group: g\n  state: Active\n");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  const auto* d = kube::object_as<ManagedResourceDefinition>(**o);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->spec.custom_resource_definition_spec.group, "g");
  EXPECT_TRUE(is_active(d->spec.state));
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1alpha1
