#include "apis/apiextensions/v1/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::apis::apiextensions::v1 {
namespace {

TEST(Register, Constants) {
  struct Case {
    std::string_view kind;
    std::string group_kind, kind_api_version;
    kube::GroupVersionKind gvk;
    std::string_view want_kind;
  };
  const Case cases[] = {
      {kCompositeResourceDefinitionKind, kCompositeResourceDefinitionGroupKind,
       kCompositeResourceDefinitionKindAPIVersion, kCompositeResourceDefinitionGroupVersionKind,
       "CompositeResourceDefinition"},
      {kCompositionKind, kCompositionGroupKind, kCompositionKindAPIVersion,
       kCompositionGroupVersionKind, "Composition"},
      {kCompositionRevisionKind, kCompositionRevisionGroupKind, kCompositionRevisionKindAPIVersion,
       kCompositionRevisionGroupVersionKind, "CompositionRevision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_kind);
    const std::string kind(c.want_kind);
    EXPECT_EQ(c.kind, kind);
    EXPECT_EQ(c.group_kind, kind + ".apiextensions.velmora.io");
    EXPECT_EQ(c.kind_api_version, kind + ".apiextensions.velmora.io/v1");
    EXPECT_EQ(c.gvk, (kube::GroupVersionKind{"apiextensions.velmora.io", "v1", kind}));
  }
}

TEST(Register, AddsEachKindWithItsListInOrder) {
  kube::Scheme scheme;
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  EXPECT_EQ(scheme.known_kinds(kSchemeGroupVersion),
            (std::vector<std::string>{"CompositeResourceDefinition",
                                      "CompositeResourceDefinitionList", "Composition",
                                      "CompositionList", "CompositionRevision",
                                      "CompositionRevisionList"}));
  // Registering twice changes nothing.
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  EXPECT_EQ(scheme.known_kinds(kSchemeGroupVersion).size(), 6u);

  auto o = scheme.decode_yaml(
      "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata:\n  name: c\n"
      "spec:\n  mode: Pipeline\n");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  const Composition* c = kube::object_as<Composition>(**o);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->spec.mode, "Pipeline");
  auto kinds = scheme.object_kinds<CompositionRevisionList>();
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(kinds->front(), (kube::GroupVersionKind{"apiextensions.velmora.io", "v1",
                                                    "CompositionRevisionList"}));

  // A list copied as an object shares nothing with its source.
  auto list = scheme.new_object({"apiextensions.velmora.io", "v1", "CompositionList"});
  ASSERT_TRUE(list.has_value());
  kube::object_as<CompositionList>(**list)->items.push_back(*c);
  auto copy = (*list)->deep_copy_object();
  kube::object_as<CompositionList>(*copy)->items[0].spec.mode = "Other";
  EXPECT_EQ(kube::object_as<CompositionList>(**list)->items[0].spec.mode, "Pipeline");
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1
