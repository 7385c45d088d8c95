/*
 * Decodes a Secret from YAML and encodes it as JSON to pin its wire format: values under data are
 * base64 outside and plain bytes in memory, while stringData is the same text in both.
 */
#include "apis/k8s/core/v1/secret.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"

namespace velmora::apis::k8s::core::v1 {
namespace {

TEST(Secret, DataTravelsAsBase64AndStringDataAsWritten) {
  auto s = kube::decode_yaml<Secret>(R"(apiVersion: v1
kind: Secret
metadata: {name: creds, namespace: ns}
type: Opaque
data: {password: c2VjcmV0, empty: ""}
stringData: {user: admin}
unknown: dropped
)");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->data.entries().at("password").data, "secret");
  EXPECT_EQ(s->data.entries().at("empty").data, "");
  EXPECT_EQ(s->string_data.entries().at("user"), "admin");
  auto json = kube::encode_json(*s);
  ASSERT_TRUE(json.has_value());
  // Comparing the whole text also pins that the unknown key is dropped and that map keys come out
  // sorted, empty before password.
  EXPECT_EQ(*json,
            R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"creds","namespace":"ns",)"
            R"("creationTimestamp":null},"data":{"empty":"","password":"c2VjcmV0"},)"
            R"("stringData":{"user":"admin"},"type":"Opaque"})");
}

TEST(Secret, RefusesDataThatIsNotBase64) {
  struct Case {
    std::string yaml, want;
  };
  // Offsets count from 0: in c2Vj*mV0 the characters c, 2, V and j take 0 to 3, so the asterisk is
  // byte 4.
  const Case cases[] = {
      {"data: {k: 'c2Vj*mV0'}", "illegal base64 data at input byte 4"},
      {"data: {k: 5}",
       "json: cannot unmarshal number into Go struct field Secret.data of type []uint8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto s = kube::decode_yaml<Secret>(c.yaml);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "error unmarshaling JSON: while decoding JSON: " + c.want);
  }
}

}  // namespace
}  // namespace velmora::apis::k8s::core::v1
