/*
 * Checks the generic object through its accessors and the path functions beneath them. Edits are
 * compared by encoding the whole object, so a stray or misplaced key fails the test as well as a
 * wrong value.
 */
#include "platform/kube/unstructured.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/json/parse.h"

namespace velmora::kube {
namespace {

TEST(Unstructured, ReadsAndWritesTheStandardFields) {
  auto u = Unstructured::from_value(*json::parse(
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","namespace":"ns",)"
      R"("generation":3,"labels":{"a":"1","n":2}},"spec":{"x":1}})"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->get_api_version(), "apps/v1");
  EXPECT_EQ(u->get_kind(), "Deployment");
  EXPECT_EQ(u->get_name(), "d");
  EXPECT_EQ(u->get_namespace(), "ns");
  EXPECT_EQ(u->get_generation(), 3);
  EXPECT_EQ(u->group_version_kind(), (GroupVersionKind{"apps", "v1", "Deployment"}));
  const Map<std::string> labels = u->get_labels();
  // Only "a" counts: the value of "n" is a number, and entries that are not texts are skipped.
  EXPECT_EQ(labels.size(), 1u);
  EXPECT_EQ(*labels.find("a"), "1");
  // Without the key the map is absent, not merely empty.
  EXPECT_FALSE(u->get_annotations().has_value());

  u->set_name("e");
  u->set_namespace("");
  u->set_labels({});
  u->set_annotations({{"z", "9"}, {"b", "2"}});
  u->set_group_version_kind({"", "v1", "ConfigMap"});
  // Keys are not sorted by the encoder here, so replaced values keep their place and the new
  // annotations come last in metadata. The empty group leaves "v1" without a slash, and the
  // annotations, given as z then b, come out as b then z.
  EXPECT_EQ(*json::encode(u->value()),
            R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"e","generation":3,)"
            R"("annotations":{"b":"2","z":"9"}},"spec":{"x":1}})");
}

TEST(Unstructured, NestedFields) {
  Unstructured u;
  set_nested_field(u.value(), "v", {"spec", "a", "b"});
  EXPECT_EQ(*json::encode(u.value()), R"({"spec":{"a":{"b":"v"}}})");
  ASSERT_NE(nested_field(u.value(), {"spec", "a", "b"}), nullptr);
  // The path runs on past a text, which has no keys, so the result is null.
  EXPECT_EQ(nested_field(u.value(), {"spec", "a", "b", "c"}), nullptr);
  EXPECT_EQ(nested_field(u.value(), {"spec", "missing"}), nullptr);
  // The text "v" stands in the way and is replaced by an object holding "c".
  set_nested_field(u.value(), 1, {"spec", "a", "b", "c"});
  EXPECT_EQ(*json::encode(u.value()), R"({"spec":{"a":{"b":{"c":1}}}})");
  remove_nested_field(u.value(), {"spec", "a"});
  // The first step is missing, so nothing changes; in particular no "nothing" object is created.
  remove_nested_field(u.value(), {"nothing", "here"});
  EXPECT_EQ(*json::encode(u.value()), R"({"spec":{}})");
  EXPECT_EQ(u.get_name(), "");
  EXPECT_FALSE(Unstructured::from_value(json::Value("x")).has_value());
}

}  // namespace
}  // namespace velmora::kube
