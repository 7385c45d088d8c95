/*
 * Tests that free-form data keeps its JSON types through the codec, that missing data writes no
 * key, and that nested values are copied in depth. The YAML fixture feeds both the round trip and
 * the copy test.
 */
#include "apis/apiextensions/v1beta1/environment_config.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v1beta1 {
namespace {


// Mixes null, bool, object, list, fraction, string and integer values under one map.
constexpr std::string_view kEnvironmentConfig = R"(apiVersion: apiextensions.velmora.io/v1beta1
data:
  empty: null
  enabled: true
  network:
    cidr: 10.0.0.0/16
    subnets: [a, b]
  ratio: 0.25
  region: eu-west-1
  replicas: 3
  zones:
  - name: a
  - name: b
kind: EnvironmentConfig
metadata:
  creationTimestamp: null
  labels:
    env: prod
  name: prod
)";

// The data key comes last because the record lists the common object fields before its own.
constexpr std::string_view kEnvironmentConfigJson =
    R"({"kind":"EnvironmentConfig","apiVersion":"apiextensions.velmora.io/v1beta1",)"
    R"("metadata":{"name":"prod","creationTimestamp":null,"labels":{"env":"prod"}},)"
    R"("data":{"empty":null,"enabled":true,"network":{"cidr":"10.0.0.0/16",)"
    R"("subnets":["a","b"]},"ratio":0.25,"region":"eu-west-1","replicas":3,)"
    R"("zones":[{"name":"a"},{"name":"b"}]}})";

TEST(EnvironmentConfig, RoundTripKeepsValuesOfEveryType) {
  const auto e = kube::testing::expect_round_trip<EnvironmentConfig>(VELMORA_GOREF_YAMLREF, kEnvironmentConfig,
                                                                     kEnvironmentConfigJson);
  // A found key with a null value is not the same as a missing key. The assertion stops the test
  // before the next line would dereference a null pointer.
  ASSERT_NE(e.data.find("empty"), nullptr);
  EXPECT_TRUE(e.data.find("empty")->is_null());
  // The number 3 must stay an integer and not become a floating-point value.
  EXPECT_TRUE(e.data.find("replicas")->is_int());
}

// Absent, empty and null data give the same output, so the difference between them is lost on
// writing.
TEST(EnvironmentConfig, NoDataNoKey) {
  struct Case {
    const char* name;
    std::string_view in;
  };
  const Case cases[] = {
      {"absent", "{}"}, {"empty", R"({"data":{}})"}, {"null", R"({"data":null})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = kube::decode_json<EnvironmentConfig>(c.in);
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_EQ(*kube::encode_json(*e), R"({"metadata":{"creationTimestamp":null}})");
  }
  // Data must be an object. The error text is compared in full, including the field path and the
  // Go-style type name.
  auto bad = kube::decode_json<EnvironmentConfig>(R"({"data":[1]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal array into Go struct field EnvironmentConfig.data of type "
            "map[string]interface {}");
}

TEST(EnvironmentConfig, CopiesShareNothing) {
  auto source = kube::decode_yaml<EnvironmentConfig>(kEnvironmentConfig);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  // The snapshot is text, so it cannot change along with the source if copies shared storage.
  const std::string before = *kube::encode_json(*source);
  EnvironmentConfig copy = *source;
  copy.data["network"].as_object()["cidr"] = "192.168.0.0/16";
  copy.data["zones"].as_array().pop_back();
  copy.data["empty"] = 1;
  EXPECT_EQ(*kube::encode_json(*source), before);
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1beta1
