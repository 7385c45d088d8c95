/*
 * Checks how applied image configuration references are merged and cleared, and how the status
 * records compare and encode. The reference tests are tables of cases: each copies a starting
 * list, runs one function on it and compares the list rendered as text. The status tests work on
 * whole records, where embedded parts share one flat JSON object and empty fields are left out.
 */
#include "apis/pkg/v1/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kube/codec.h"

namespace velmora::apis::pkg::v1 {
namespace {

using Refs = std::vector<ImageConfigRef>;

// Renders the list in order as [name reason] pairs. An absent list gives "absent" and a present
// but empty one gives an empty string, so a case can tell the two apart.
std::string text(const kube::List<ImageConfigRef>& refs) {
  if (!refs.has_value()) return "absent";
  std::string out;
  for (const ImageConfigRef& r : refs) out += "[" + r.name + " " + r.reason + "]";
  return out;
}

kube::List<ImageConfigRef> list_of(const Refs& refs) { return kube::List<ImageConfigRef>(refs); }

TEST(AppliedImageConfigRefs, SetKeepsOneEntryPerReasonInPlace) {
  const std::string rewrite(kImageConfigReasonRewrite), verify(kImageConfigReasonVerify),
      secret(kImageConfigReasonSetPullSecret);
  struct Case {
    std::string_view name;
    kube::List<ImageConfigRef> start;
    Refs given;
    std::string want;
  };
  // The third case starts from an absent list: x is appended, then y finds the entry just added
  // and overwrites it, leaving one. The fifth shows that giving nothing does not turn an absent
  // list into an empty one.
  const Case cases[] = {
      {"overwrites the entry of the reason",
       list_of({{"a", rewrite}, {"b", verify}}),
       {{"c", rewrite}},
       "[c RewriteImage][b VerifyImage]"},
      {"appends a new reason",
       list_of({{"a", rewrite}}),
       {{"b", secret}},
       "[a RewriteImage][b SetImagePullSecret]"},
      {"a later reference of one call wins", {}, {{"x", verify}, {"y", verify}}, "[y VerifyImage]"},
      {"every entry of the reason is overwritten",
       list_of({{"a", verify}, {"b", verify}}),
       {{"z", verify}},
       "[z VerifyImage][z VerifyImage]"},
      {"nothing given changes nothing", {}, {}, "absent"},
      {"reasons compare byte by byte",
       list_of({{"a", "verifyimage"}}),
       {{"b", verify}},
       "[a verifyimage][b VerifyImage]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the function changes a copy.
    kube::List<ImageConfigRef> refs = c.start;
    set_applied_image_config_refs(refs, c.given);
    EXPECT_EQ(text(refs), c.want);
  }
}

TEST(AppliedImageConfigRefs, ClearRemovesTheFirstEntryOfTheReason) {
  struct Case {
    std::string_view name;
    kube::List<ImageConfigRef> start;
    std::string_view reason;
    std::string want;
  };
  // Clearing the only entry leaves a present, empty list, while an absent one is never created by
  // the call.
  const Case cases[] = {
      {"middle entry",
       list_of({{"a", "RewriteImage"}, {"b", "VerifyImage"}, {"c", "SetImagePullSecret"}}),
       "VerifyImage", "[a RewriteImage][c SetImagePullSecret]"},
      {"no entry of the reason", list_of({{"a", "RewriteImage"}}), "VerifyImage",
       "[a RewriteImage]"},
      {"only the first of two", list_of({{"a", "VerifyImage"}, {"b", "VerifyImage"}}),
       "VerifyImage", "[b VerifyImage]"},
      {"the only entry leaves an empty list", list_of({{"a", "VerifyImage"}}), "VerifyImage", ""},
      {"an absent list stays absent", {}, "VerifyImage", "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::List<ImageConfigRef> refs = c.start;
    clear_applied_image_config_ref(refs, c.reason);
    EXPECT_EQ(text(refs), c.want);
  }
  PackageStatus s;
  s.set_applied_image_config_refs({{"a", "VerifyImage"}});
  s.clear_applied_image_config_ref("VerifyImage");
  // The list is still present here but has no entries, and the omit-empty option drops it from the
  // JSON as well.
  EXPECT_EQ(*kube::encode_json(s), "{}");
}

core::v2::Condition condition(std::string type, std::string status) {
  core::v2::Condition c;
  c.type = std::move(type);
  c.status = std::move(status);
  return c;
}

TEST(PackageStatuses, EqualComparesTheConditionsAlone) {
  ProviderStatus a, b;
  // The same two conditions are set in opposite orders on the two sides, so the equality below
  // shows that order does not count.
  a.conditioned_status.set_conditions(
      {condition("Healthy", "True"), condition("Installed", "True")});
  b.conditioned_status.set_conditions(
      {condition("Installed", "True"), condition("Healthy", "True")});
  // These fields differ on purpose; equal must not see them.
  a.package_status.current_revision = "p-1";
  b.package_status.current_revision = "p-2";
  b.package_status.set_applied_image_config_refs({{"x", "VerifyImage"}});
  EXPECT_TRUE(a.conditioned_status.equal(b.conditioned_status));
  // One differing status, Healthy False against True, is enough to break equality.
  b.conditioned_status.set_conditions({condition("Healthy", "False")});
  EXPECT_FALSE(a.conditioned_status.equal(b.conditioned_status));

  PackageRevisionStatus r1, r2;
  r1.found_dependencies = 3;
  r2.capabilities = {"composition"};
  EXPECT_TRUE(r1.conditioned_status.equal(r2.conditioned_status));
  // Asking for a condition that was never set gives one with status Unknown, not an error.
  EXPECT_EQ(r1.conditioned_status.get_condition("RevisionHealthy").status, "Unknown");
}

TEST(PackageStatuses, ZeroCountersAndEmptyTextsAreLeftOut) {
  FunctionRevisionStatus s;
  EXPECT_EQ(*kube::encode_json(s), "{}");
  // The count lives in the embedded revision status and the endpoint in the outer record, yet both
  // come out as keys of the same object, the embedded part first.
  s.revision_status.installed_dependencies = 1;
  s.endpoint = "dns:///fn:9443";
  EXPECT_EQ(*kube::encode_json(s), R"({"installedDependencies":1,"endpoint":"dns:///fn:9443"})");
  // Decoding spreads the flat keys back over the embedded records: foundDependencies and
  // resolvedImage go to the revision status, tlsClientSecretName to the runtime status.
  auto back = kube::decode_json<FunctionRevisionStatus>(
      R"({"foundDependencies":2,"resolvedImage":"r","tlsClientSecretName":"c"})");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->revision_status.found_dependencies, 2);
  EXPECT_EQ(back->revision_status.resolved_package, "r");
  EXPECT_EQ(back->runtime_status.tls_client_secret_name, "c");
  EXPECT_EQ(*kube::encode_json(ConfigurationStatus{}), "{}");
}

}  // namespace
}  // namespace velmora::apis::pkg::v1
