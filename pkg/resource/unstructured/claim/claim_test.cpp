/*
 * Parses small JSON objects into claims and compares what both getters return as encoded text.
 */
#include "pkg/resource/unstructured/claim/claim.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/parse.h"
#include "platform/kube/codec.h"

namespace velmora::resource::unstructured::claim {
namespace {

// "none" is not valid JSON, so an empty optional can't be mistaken for a reference whose fields
// are empty.
template <class T>
std::string json_of(const std::optional<T>& r) {
  return r ? kube::encode_json(*r).value() : "none";
}

TEST(Claim, ReferencesReadOrGiveNone) {
  struct Case {
    std::string_view object;
    std::string_view resource_ref;
    std::string_view secret_ref;
  };
  // An explicit null reads as a reference with empty fields, while a missing value gives none. A
  // missing apiVersion becomes "", and the secret's extra namespace is dropped. One field of the
  // wrong type, such as the number 1 for name, turns the whole reference into none.
  const Case cases[] = {
      {R"({"spec":{"resourceRef":{"apiVersion":"acme.io/v1","kind":"XBucket","name":"b-x1"},)"
       R"("writeConnectionSecretToRef":{"name":"s","namespace":"ignored"}}})",
       R"({"apiVersion":"acme.io/v1","kind":"XBucket","name":"b-x1"})", R"({"name":"s"})"},
      {R"({"spec":{"resourceRef":{"name":"b","namespace":"ns"}}})",
       R"({"apiVersion":"","kind":"","name":"b","namespace":"ns"})", "none"},
      {R"({"spec":{"resourceRef":null,"writeConnectionSecretToRef":null}})",
       R"({"apiVersion":"","kind":"","name":""})", R"({"name":""})"},
      {R"({"spec":{"resourceRef":"b","writeConnectionSecretToRef":{"name":1}}})", "none", "none"},
      {R"({"spec":"text"})", "none", "none"},
      {"{}", "none", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    // The "{}" row relies on from_value accepting an object without apiVersion or kind.
    const Unstructured u(kube::Unstructured::from_value(json::parse(c.object).value()).value());
    EXPECT_EQ(json_of(u.get_resource_reference()), c.resource_ref);
    EXPECT_EQ(json_of(u.get_write_connection_secret_to_reference()), c.secret_ref);
  }
}

}  // namespace
}  // namespace velmora::resource::unstructured::claim
