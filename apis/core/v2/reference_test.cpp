/*
 * Pins the exact JSON text of the reference and status records, and the conversion between a typed
 * reference's two strings and a GroupVersionKind. Key order and the choice of which empty fields
 * are left out are both part of what the comparisons hold fixed.
 */
#include "apis/core/v2/reference.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"

namespace velmora::apis::core::v2 {
namespace {

TEST(References, JsonForms) {
  struct Case {
    const char* name;
    std::string got;
    std::string_view want;
  };
  // The uid is empty here and its key must vanish, while an empty apiVersion, kind or name still
  // writes its key.
  TypedReference ref{"example.org/v1", "Widget", "w", ""};
  TypedReference with_uid = ref;
  with_uid.uid = "1234";
  ObservedStatus observed;
  observed.set_observed_generation(3);
  const Case cases[] = {
      {"typed reference", *kube::encode_json(ref),
       R"({"apiVersion":"example.org/v1","kind":"Widget","name":"w"})"},
      {"typed reference with uid", *kube::encode_json(with_uid),
       R"({"apiVersion":"example.org/v1","kind":"Widget","name":"w","uid":"1234"})"},
      {"empty typed reference", *kube::encode_json(TypedReference{}),
       R"({"apiVersion":"","kind":"","name":""})"},
      {"secret reference writes both keys", *kube::encode_json(SecretReference{}),
       R"({"name":"","namespace":""})"},
      {"local secret reference", *kube::encode_json(LocalSecretReference{"s"}), R"({"name":"s"})"},
      {"observed status", *kube::encode_json(observed), R"({"observedGeneration":3})"},
      {"empty observed status", *kube::encode_json(ObservedStatus{}), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(References, TypedReferenceGroupVersionKind) {
  TypedReference ref;
  ref.api_version = "v1";
  ref.kind = "Secret";
  // A version without a slash belongs to the empty group.
  EXPECT_EQ(ref.group_version_kind(), (kube::GroupVersionKind{"", "v1", "Secret"}));
  ref.set_group_version_kind({"example.org", "v2", "Widget"});
  EXPECT_EQ(ref.api_version, "example.org/v2");
  EXPECT_EQ(ref.kind, "Widget");
  ref.set_group_version_kind({"", "v1", "ConfigMap"});
  EXPECT_EQ(ref.api_version, "v1");
  // Both parts empty must give an empty string, not a lone "/".
  ref.set_group_version_kind({});
  EXPECT_EQ(ref.api_version, "");
  EXPECT_EQ(ref.kind, "");
  // Two slashes fit neither "version" nor "group/version", so both parts read as empty and only
  // the kind survives.
  ref.api_version = "a/b/c";
  ref.kind = "K";
  EXPECT_EQ(ref.group_version_kind(), (kube::GroupVersionKind{"", "", "K"}));
}

}  // namespace
}  // namespace velmora::apis::core::v2
