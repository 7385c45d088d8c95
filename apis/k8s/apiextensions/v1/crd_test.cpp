#include "apis/k8s/apiextensions/v1/crd.h"

#include <gtest/gtest.h>

#include <string_view>

#include "platform/depth/small_stack_for_test.h"
#include "platform/kube/codec.h"

namespace velmora::apis::k8s::apiextensions::v1 {
namespace {

// A CRD using every shape a nested schema member can take: items as one node
// and as a list, additionalProperties and additionalItems as a boolean and as
// a node, dependencies as a node and as names, `not`, enum and default values
// of several kinds, and validation rules.
constexpr std::string_view kCRD = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "buckets.platform.acme"},
  "spec": {
    "group": "platform.acme", "scope": "Namespaced",
    "names": {"plural": "buckets", "kind": "Bucket", "categories": ["storage"]},
    "conversion": {"strategy": "Webhook", "webhook": {"conversionReviewVersions": ["v1"],
      "clientConfig": {"service": {"namespace": "ns", "name": "conv", "port": 443}}}},
    "versions": [{
      "name": "v1", "served": true, "storage": true, "deprecated": true,
      "deprecationWarning": "use v2",
      "subresources": {"status": {}, "scale": {"specReplicasPath": ".spec.r",
        "statusReplicasPath": ".status.r"}},
      "additionalPrinterColumns": [{"name": "AGE", "type": "date", "priority": 1,
        "jsonPath": ".metadata.creationTimestamp"}],
      "schema": {"openAPIV3Schema": {
        "type": "object", "required": ["spec"],
        "x-kubernetes-validations": [{"rule": "self.a > 0", "message": "positive"}],
        "properties": {
          "list": {"type": "array", "items": {"type": "string", "enum": ["a", 1, null, {"k": true}]}},
          "tuple": {"type": "array", "items": [{"type": "string"}, {"type": "integer"}],
            "additionalItems": false},
          "free": {"type": "object", "additionalProperties": true},
          "typed": {"type": "object", "additionalProperties": {"type": "integer", "minimum": 1.5}},
          "neg": {"not": {"type": "string"}, "default": {"a": [1, 2.5]}},
          "deps": {"dependencies": {"a": ["b", "c"], "d": {"required": ["e"]}}},
          "size": {"type": "integer", "maxLength": 10, "x-kubernetes-int-or-string": true,
            "x-kubernetes-list-type": "map", "x-kubernetes-list-map-keys": ["type"]}
        }}}
    }]
  }
})";

constexpr std::string_view kCRDOut =
    R"({"kind":"CustomResourceDefinition","apiVersion":"apiextensions.k8s.io/v1",)"
    R"("metadata":{"name":"buckets.platform.acme","creationTimestamp":null},)"
    R"("spec":{"group":"platform.acme","names":{"plural":"buckets","kind":"Bucket",)"
    R"("categories":["storage"]},"scope":"Namespaced","versions":[{"name":"v1",)"
    R"("served":true,"storage":true,"deprecated":true,"deprecationWarning":"use v2",)"
    R"("schema":{"openAPIV3Schema":{"type":"object","required":["spec"],"properties":{)"
    R"("deps":{"dependencies":{"a":["b","c"],"d":{"required":["e"]}}},)"
    R"("free":{"type":"object","additionalProperties":true},)"
    R"("list":{"type":"array","items":{"type":"string","enum":["a",1,null,{"k":true}]}},)"
    R"("neg":{"default":{"a":[1,2.5]},"not":{"type":"string"}},)"
    R"("size":{"type":"integer","maxLength":10,"x-kubernetes-int-or-string":true,)"
    R"("x-kubernetes-list-map-keys":["type"],"x-kubernetes-list-type":"map"},)"
    R"("tuple":{"type":"array","items":[{"type":"string"},{"type":"integer"}],)"
    R"("additionalItems":false},)"
    R"("typed":{"type":"object","additionalProperties":{"type":"integer","minimum":1.5}}},)"
    R"("x-kubernetes-validations":[{"rule":"self.a \u003e 0","message":"positive"}]}},)"
    R"("subresources":{"status":{},"scale":{"specReplicasPath":".spec.r",)"
    R"("statusReplicasPath":".status.r"}},"additionalPrinterColumns":[{"name":"AGE",)"
    R"("type":"date","priority":1,"jsonPath":".metadata.creationTimestamp"}]}],)"
    R"("conversion":{"strategy":"Webhook","webhook":{"clientConfig":{"service":{)"
    R"("namespace":"ns","name":"conv","port":443}},"conversionReviewVersions":["v1"]}}},)"
    R"("status":{"conditions":null,"acceptedNames":{"plural":"","kind":""},)"
    R"("storedVersions":null}})";

TEST(CustomResourceDefinition, RoundTripsEveryNestedSchemaShape) {
  auto crd = kube::decode_json<CustomResourceDefinition>(kCRD);
  ASSERT_TRUE(crd.has_value()) << crd.error().text();
  auto out = kube::encode_json(*crd);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, kCRDOut);

  // What was read is what is written back: a second pass changes nothing, and
  // the copy compares equal to the original field by field.
  auto again = kube::decode_json<CustomResourceDefinition>(*out);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(kube::equal(*crd, *again));
  const JSONSchemaProps& root = *crd->spec.versions[0].schema->open_api_v3_schema;
  EXPECT_FALSE(root.properties.find("tuple")->additional_items->allows);
  EXPECT_EQ(root.properties.find("tuple")->items->schemas.size(), 2u);
  EXPECT_FALSE(root.properties.find("list")->items->is_array);
}

TEST(CustomResourceDefinition, NestedNodesCompareByContent) {
  auto a = kube::decode_json<JSONSchemaProps>(R"({"items":{"type":"string"}})");
  auto b = kube::decode_json<JSONSchemaProps>(R"({"items":{"type":"integer"}})");
  auto c = kube::decode_json<JSONSchemaProps>(R"({"items":[{"type":"string"}]})");
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(kube::equal(*a, *b));
  EXPECT_FALSE(kube::equal(*a, *c));  // one node differs from a list of one node
  JSONSchemaProps copy = *a;
  copy.items->schemas[0].type = "number";
  EXPECT_EQ(a->items->schemas[0].type, "string");  // copies share nothing
}

TEST(CustomResourceDefinition, WrongKindsOfNestedValuesFail) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"items":"x"})",
       "json: cannot unmarshal string into Go value of type v1.JSONSchemaPropsOrArray"},
      {R"({"additionalProperties":1})",
       "json: cannot unmarshal number into Go value of type v1.JSONSchemaPropsOrBool"},
      {R"({"dependencies":{"a":[1]}})",
       "json: cannot unmarshal number into Go value of type string"},
      {R"({"not":[]})", "json: cannot unmarshal array into Go value of type v1.JSONSchemaProps"},
      {R"({"items":{"type":1}})",
       "json: cannot unmarshal number into Go struct field JSONSchemaProps.type of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = kube::decode_json<JSONSchemaProps>(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Schemas items inside items, `levels` of them, built without recursion.
json::Value nested_items(int levels) {
  json::Value v(json::Object{{"type", "string"}});
  // Each level moved in: a braced list would copy the levels below.
  for (int i = 1; i < levels; ++i) {
    json::Object list;
    list.append("type", "array");
    list.append("items", std::move(v));
    v = std::move(list);
  }
  return v;
}

// A schema nested as deep as the readers let a document go is decoded, encoded
// and compared on a thread of an ordinary stack (the work moves to a deep one
// on the way down); one level more is refused.
TEST(JSONSchemaProps, NestedAsDeepAsTheReadersAllowFromAnyThread) {
  struct Outcome {
    std::string deepest, past;
    bool same = false;
    std::size_t nesting = 0;
  } got;
  auto body = [&] {
    auto schema = kube::decode<JSONSchemaProps>(nested_items(10000));
    got.deepest = schema ? "" : schema.error().text();
    if (!schema) return;
    const json::Value encoded = kube::encode(*schema);
    got.nesting = json::nesting(encoded);
    auto again = kube::decode<JSONSchemaProps>(encoded);
    got.same = again && kube::equal(*again, *schema);
    auto past = kube::decode<JSONSchemaProps>(nested_items(10001));
    got.past = past ? "decoded" : past.error().text();
  };
  depth::testing::on_small_stack(body, std::size_t{4} << 20);
  EXPECT_EQ(got.deepest, "");
  EXPECT_EQ(got.nesting, 10000u);
  EXPECT_TRUE(got.same);
  EXPECT_EQ(got.past, "exceeded max depth of 10000");
}

}  // namespace
}  // namespace velmora::apis::k8s::apiextensions::v1
