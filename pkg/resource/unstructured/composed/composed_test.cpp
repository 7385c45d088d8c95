/*
 * Builds composed views from JSON literals, runs their accessors and compares the encoded object
 * as text, which also catches members that a write adds, loses or reorders. One test takes a table
 * of owner reference lists through owned_by and remove_owner_ref, and the other covers status, the
 * connection secret and the independence of copies.
 */
#include "pkg/resource/unstructured/composed/composed.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/encode.h"
#include "platform/json/parse.h"

namespace velmora::resource::unstructured::composed {
namespace {

using apis::core::v2::Condition;

Unstructured view_of(std::string_view json) {
  return Unstructured(kube::Unstructured::from_value(json::parse(json).value()).value());
}

std::string json_of(const Unstructured& u) {
  return json::encode(u.get_unstructured().value()).value();
}

TEST(Composed, OwnerReferencesByUID) {
  // The UIDs run 1, 2, 1, so that removing the first match can be told from removing all matches.
  constexpr std::string_view kOwned = R"({"metadata":{"name":"x","ownerReferences":[
      {"apiVersion":"v1","kind":"A","name":"a","uid":"1"},
      {"apiVersion":"v1","kind":"B","name":"b","uid":"2"},
      {"apiVersion":"v1","kind":"C","name":"c","uid":"1"}]}})";
  struct Case {
    std::string_view name;
    std::string_view before;
    std::string_view uid;
    bool owned;
    // Empty means that the object must encode exactly as it did before the call.
    std::string_view after;  // the object once remove_owner_ref(uid) ran
  };
  const Case cases[] = {
      {"only the first of two is removed", kOwned, "1", true,
       R"({"metadata":{"name":"x","ownerReferences":[)"
       R"({"apiVersion":"v1","kind":"B","name":"b","uid":"2"},)"
       R"({"apiVersion":"v1","kind":"C","name":"c","uid":"1"}]}})"},
      {"a unique one", kOwned, "2", true,
       R"({"metadata":{"name":"x","ownerReferences":[)"
       R"({"apiVersion":"v1","kind":"A","name":"a","uid":"1"},)"
       R"({"apiVersion":"v1","kind":"C","name":"c","uid":"1"}]}})"},
      {"no such owner: nothing written", R"({"metadata":{"ownerReferences":[{"uid":"9","x":1}]}})",
       "1", false, R"({"metadata":{"ownerReferences":[{"uid":"9","x":1}]}})"},
      {"the last one leaves an empty list",
       R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","kind":"A","name":"a","uid":"1"}]}})",
       "1", true, R"({"metadata":{"ownerReferences":[]}})"},
      {"no metadata", "{}", "1", false, "{}"},
      {"the UID matches exactly", kOwned, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unstructured u = view_of(c.before);
    EXPECT_EQ(u.owned_by(c.uid), c.owned);
    // Encoded anew because c.before cannot be compared directly: kOwned contains line breaks and
    // indentation that the encoder does not write.
    const std::string before = json_of(u);
    u.remove_owner_ref(c.uid);
    EXPECT_EQ(json_of(u), c.after.empty() ? before : std::string(c.after));
  }
}

TEST(Composed, StatusAndConnectionSecret) {
  Unstructured u = view_of(R"({"spec":{"forProvider":{"region":"eu"}}})");
  EXPECT_EQ(u.get_condition("Ready").status, "");
  EXPECT_FALSE(u.get_write_connection_secret_to_reference().has_value());
  u.set_conditions({Condition{.type = "Ready", .status = "True"}});
  u.set_observed_generation(3);
  u.set_write_connection_secret_to_reference(
      apis::core::v2::SecretReference{.name = "s", .namespace_ = "ns"});
  // The forProvider member was there first and must survive the write beside it. No transition
  // time or reason was given, yet both are encoded, as null and as an empty text.
  EXPECT_EQ(json_of(u),
            R"({"spec":{"forProvider":{"region":"eu"},"writeConnectionSecretToRef":)"
            R"({"name":"s","namespace":"ns"}},"status":{"conditions":[{"type":"Ready",)"
            R"("status":"True","lastTransitionTime":null,"reason":""}],"observedGeneration":3}})");
  EXPECT_EQ(u.get_condition("Ready").status, "True");
  // Now that a conditions list exists, a type missing from it reads as "Unknown"; before there was
  // any status, the same kind of question gave an empty text.
  EXPECT_EQ(u.get_condition("Synced").status, "Unknown");
  EXPECT_EQ(u.get_observed_generation(), 3);
  EXPECT_EQ(u.get_write_connection_secret_to_reference()->namespace_, "ns");

  Unstructured copy = u;
  // The copy moves to 4 while u stays at 3, so the two views do not share an object.
  copy.set_observed_generation(4);
  EXPECT_EQ(u.get_observed_generation(), 3);
}

}  // namespace
}  // namespace velmora::resource::unstructured::composed
