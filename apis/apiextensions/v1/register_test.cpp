/*
 * Checks the constants against literal text, then takes one scheme through registration, decoding,
 * type lookup and list copying. The steps of the second test build on each other: the kinds must
 * be registered before YAML can be decoded, and the decoded Composition later becomes the list
 * item whose copy is changed.
 */
#include "apis/apiextensions/v1/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v1 {
namespace {

TEST(Register, Constants) {
  // The expected group, version and kind are spelled out rather than taken from the header, so an
  // accidental change to a constant there fails here.
  kube::testing::expect_kind_constants(
      kCompositeResourceDefinitionKind, kCompositeResourceDefinitionGroupKind,
      kCompositeResourceDefinitionKindAPIVersion, kCompositeResourceDefinitionGroupVersionKind,
      {"apiextensions.velmora.io", "v1", "CompositeResourceDefinition"});
  kube::testing::expect_kind_constants(kCompositionKind, kCompositionGroupKind,
                                       kCompositionKindAPIVersion, kCompositionGroupVersionKind,
                                       {"apiextensions.velmora.io", "v1", "Composition"});
  kube::testing::expect_kind_constants(kCompositionRevisionKind, kCompositionRevisionGroupKind,
                                       kCompositionRevisionKindAPIVersion,
                                       kCompositionRevisionGroupVersionKind,
                                       {"apiextensions.velmora.io", "v1", "CompositionRevision"});
}

TEST(Register, AddsEachKindWithItsListInOrder) {
  kube::Scheme scheme;
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  // Compares the whole sequence, so a missing kind, an extra one or a different order fails.
  EXPECT_EQ(scheme.known_kinds(kSchemeGroupVersion),
            (std::vector<std::string>{
                "CompositeResourceDefinition", "CompositeResourceDefinitionList", "Composition",
                "CompositionList", "CompositionRevision", "CompositionRevisionList"}));
  // Registering twice changes nothing.
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  // Three kinds, each with its list, make six; a repeated entry would raise the count.
  EXPECT_EQ(scheme.known_kinds(kSchemeGroupVersion).size(), 6u);

  auto o = scheme.decode_yaml(
      "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata:\n  name: c\n"
      "spec:\n  mode: Pipeline\n");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  // The pointer refers to the object that o holds, so o must outlive the uses of c below.
  const Composition* c = kube::object_as<Composition>(**o);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->spec.mode, "Pipeline");
  // Looks up the other way, from the C++ type to its registered group-version-kind.
  auto kinds = scheme.object_kinds<CompositionRevisionList>();
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(kinds->front(),
            (kube::GroupVersionKind{"apiextensions.velmora.io", "v1", "CompositionRevisionList"}));

  // A list copied as an object shares nothing with its source.
  auto list = scheme.new_object({"apiextensions.velmora.io", "v1", "CompositionList"});
  ASSERT_TRUE(list.has_value());
  // Puts a copy of the decoded object in the list, so its item starts with mode "Pipeline".
  kube::object_as<CompositionList>(**list)->items.push_back(*c);
  auto copy = (*list)->deep_copy_object();
  // Only the copy's item is changed; if the two lists shared storage, the source would read
  // "Other" below.
  kube::object_as<CompositionList>(*copy)->items[0].spec.mode = "Other";
  EXPECT_EQ(kube::object_as<CompositionList>(**list)->items[0].spec.mode, "Pipeline");
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1
