/*
 * Checks typed references field by field, going through the template overload that takes an
 * object, and owner references by their encoded JSON.
 */
#include "pkg/meta/meta.h"

#include <gtest/gtest.h>

#include <string>

#include "apis/apiextensions/v1/composite_resource_definition.h"
#include "platform/kube/codec.h"

namespace velmora::meta {
namespace {

TEST(TypedReferenceTo, JoinsGroupAndVersion) {
  struct Case {
    kube::GroupVersionKind gvk;
    std::string want_api_version;
  };
  // An empty group drops the slash, so "v1" stands alone, and a wholly empty kind gives "" rather
  // than "/".
  const Case cases[] = {
      {{"apiextensions.velmora.io", "v1", "CompositeResourceDefinition"},
       "apiextensions.velmora.io/v1"},
      {{"", "v1", "ConfigMap"}, "v1"},
      {{"", "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_api_version);
    // The C++ type of the object plays no part in the result: kind and version come from c.gvk, so
    // one object serves all rows.
    apis::apiextensions::v1::CompositeResourceDefinition vrd;
    vrd.metadata.name = "xbuckets.acme.io";
    vrd.metadata.uid = "uid-1";
    const auto r = typed_reference_to(vrd, c.gvk);
    EXPECT_EQ(r.api_version, c.want_api_version);
    EXPECT_EQ(r.kind, c.gvk.kind);
    EXPECT_EQ(r.name, "xbuckets.acme.io");
    EXPECT_EQ(r.uid, "uid-1");
  }
}

TEST(AsOwner, CopiesTheReferenceAndMarksControllers) {
  const apis::core::v2::TypedReference ref{
      .api_version = "g/v1", .kind = "K", .name = "n", .uid = "u"};
  // Comparing the whole text also proves that a plain owner has no controller or
  // blockOwnerDeletion member, not even a false one.
  EXPECT_EQ(kube::encode_json(as_owner(ref)).value(),
            R"({"apiVersion":"g/v1","kind":"K","name":"n","uid":"u"})");
  EXPECT_EQ(kube::encode_json(as_controller(ref)).value(),
            R"({"apiVersion":"g/v1","kind":"K","name":"n","uid":"u","controller":true,)"
            R"("blockOwnerDeletion":true})");
}

}  // namespace
}  // namespace velmora::meta
