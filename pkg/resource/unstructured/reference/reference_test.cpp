/*
 * Checks that claim and composite references split apiVersion the same way, and pins the exact
 * JSON that the reference types write, key order included.
 */
#include "pkg/resource/unstructured/reference/reference.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"

namespace velmora::resource::unstructured::reference {
namespace {

TEST(Reference, GroupVersionKindFollowsTheObjectModel) {
  struct Case {
    std::string api_version;
    kube::GroupVersionKind want;
  };
  // A text without a slash is a version in the empty group, so "v1" gives group "" and version
  // "v1". Empty text and "a/b/c" keep the kind alone.
  const Case cases[] = {
      {"acme.io/v1", {"acme.io", "v1", "XBucket"}},
      {"v1", {"", "v1", "XBucket"}},
      {"", {"", "", "XBucket"}},
      {"a/b/c", {"", "", "XBucket"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api_version);
    EXPECT_EQ((Claim{c.api_version, "XBucket", "n", "ns"}.group_version_kind()), c.want);
    EXPECT_EQ((Composite{c.api_version, "XBucket", "n", {}}.group_version_kind()), c.want);
  }
}

TEST(Reference, JSONForms) {
  EXPECT_EQ(kube::encode_json(Claim{}).value(),
            R"({"apiVersion":"","kind":"","name":"","namespace":""})");
  EXPECT_EQ(kube::encode_json(Composite{"g/v1", "K", "n", {}}).value(),
            R"({"apiVersion":"g/v1","kind":"K","name":"n"})");
  // A namespace that is present but empty is still written; only an absent one, as in the case
  // above, drops the key.
  EXPECT_EQ(kube::encode_json(Composite{"g/v1", "K", "n", ""}).value(),
            R"({"apiVersion":"g/v1","kind":"K","name":"n","namespace":""})");
  EXPECT_EQ(kube::encode_json(ObjectReference{.name = "n", .api_version = "v1"}).value(),
            R"({"name":"n","apiVersion":"v1"})");
}

}  // namespace
}  // namespace velmora::resource::unstructured::reference
