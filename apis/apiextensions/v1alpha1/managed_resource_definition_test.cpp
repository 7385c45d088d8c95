/*
 * Checks the definition records through the codec rather than by calling fields directly. One YAML
 * document and its JSON form serve as fixtures for the round trip, and the YAML is used again for
 * the copy test. Smaller inline documents pin down which keys are written when values are missing
 * or empty. The state predicate has a table of near misses of its own.
 */
#include "apis/apiextensions/v1alpha1/managed_resource_definition.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v1alpha1 {
namespace {


// Covers the exact match and its near misses: other letter case, a space on either side, the empty
// string, and "Inactive", which contains the word in lower case.
TEST(ManagedResourceDefinitionState, IsActive) {
  struct Case {
    std::string_view state;
    bool want;
  };
  const Case cases[] = {
      {"Active", true},   {"", false},        {"active", false},   {"ACTIVE", false},
      {"Active ", false}, {" Active", false}, {"Inactive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(is_active(c.state), c.want);
  }
}

// Fills the fields of the definition's own records, with keys in alphabetical order at each level.
// The first version sets the optional fields and the second leaves them out, so both forms pass
// through one round trip. The region detail has an empty description to show that the key
// survives.
constexpr std::string_view kDefinition = R"(apiVersion: apiextensions.velmora.io/v1alpha1
kind: ManagedResourceDefinition
metadata:
  creationTimestamp: null
  name: buckets.s3.aws.example.org
spec:
  connectionDetails:
  - description: The bucket's endpoint
    name: endpoint
  - description: ""
    name: region
  conversion:
    strategy: None
  group: s3.aws.example.org
  names:
    categories: [managed, aws]
    kind: Bucket
    listKind: BucketList
    plural: buckets
    singular: bucket
  preserveUnknownFields: true
  scope: Cluster
  state: Active
  versions:
  - additionalPrinterColumns:
    - jsonPath: .status.conditions[?(@.type=='Ready')].status
      name: READY
      type: string
    deprecated: true
    deprecationWarning: use v1beta2
    name: v1beta1
    schema:
      openAPIV3Schema:
        description: A bucket.
        properties:
          spec:
            type: object
            x-kubernetes-preserve-unknown-fields: true
        type: object
    selectableFields:
    - jsonPath: .spec.region
    served: true
    storage: false
    subresources:
      status: {}
  - name: v1beta2
    served: true
    storage: true
status:
  conditions:
  - lastTransitionTime: "2024-05-01T10:00:00Z"
    reason: Established
    status: "True"
    type: Established
)";

// The custom resource definition spec's keys come first, in its own order.
constexpr std::string_view kDefinitionJson =
    R"({"kind":"ManagedResourceDefinition","apiVersion":"apiextensions.velmora.io/v1alpha1",)"
    R"("metadata":{"name":"buckets.s3.aws.example.org","creationTimestamp":null},)"
    R"("spec":{"group":"s3.aws.example.org","names":{"plural":"buckets","singular":"bucket",)"
    R"("kind":"Bucket","listKind":"BucketList","categories":["managed","aws"]},)"
    R"("scope":"Cluster","versions":[{"name":"v1beta1","served":true,"storage":false,)"
    R"("deprecated":true,"deprecationWarning":"use v1beta2","schema":{"openAPIV3Schema":)"
    R"({"description":"A bucket.","properties":{"spec":{"type":"object",)"
    R"("x-kubernetes-preserve-unknown-fields":true}},"type":"object"}},)"
    R"("subresources":{"status":{}},"additionalPrinterColumns":[{"name":"READY",)"
    R"("type":"string","jsonPath":".status.conditions[?(@.type=='Ready')].status"}],)"
    R"("selectableFields":[{"jsonPath":".spec.region"}]},)"
    R"({"name":"v1beta2","served":true,"storage":true}],)"
    R"("conversion":{"strategy":"None"},"preserveUnknownFields":true,)"
    R"("connectionDetails":[{"name":"endpoint","description":"The bucket's endpoint"},)"
    R"({"name":"region","description":""}],"state":"Active"},)"
    R"("status":{"conditions":[{"type":"Established","status":"True",)"
    R"("lastTransitionTime":"2024-05-01T10:00:00Z","reason":"Established"}]}})";

// The helper returns the decoded object, so the checks below can look at C++ members that a
// comparison of text alone would not reach, such as the embedded spec.
TEST(ManagedResourceDefinition, RoundTrip) {
  const auto d = kube::testing::expect_round_trip<ManagedResourceDefinition>(VELMORA_GOREF_YAMLREF, kDefinition,
                                                                             kDefinitionJson);
  const CustomResourceDefinitionSpec& crd_spec = d.spec.custom_resource_definition_spec;
  EXPECT_EQ(crd_spec.group, "s3.aws.example.org");
  // Both sizes are compared with unsigned literals to match the type that size() returns.
  EXPECT_EQ(crd_spec.versions.size(), 2u);
  EXPECT_EQ(d.spec.connection_details.size(), 2u);
  EXPECT_TRUE(is_active(d.spec.state));
  EXPECT_EQ(d.get_condition("Established").status, "True");
}

// Decodes sparse input and compares the written spec, to fix the difference between keys that are
// left out and keys that appear with a zero value. The first case starts from {} and still yields
// group, names, scope and versions.
TEST(ManagedResourceDefinition, WritesWhatIsAlwaysWritten) {
  struct Case {
    const char* name;
    std::string_view in, want_spec;
  };
  // In the second case the empty detail list and empty state vanish, while served and storage
  // appear as false. The third adds an empty schema, which comes back holding a null document.
  const Case cases[] = {
      {"empty", "{}", R"({"group":"","names":{"plural":"","kind":""},"scope":"","versions":null})"},
      {"a version with nothing set, no details, no state",
       R"({"spec":{"versions":[{"name":"v1"}],"connectionDetails":[],"state":""}})",
       R"({"group":"","names":{"plural":"","kind":""},"scope":"",)"
       R"("versions":[{"name":"v1","served":false,"storage":false}]})"},
      {"a schema is written with its document, null when it has none",
       R"({"spec":{"versions":[{"name":"v1","schema":{}}]}})",
       R"({"group":"","names":{"plural":"","kind":""},"scope":"",)"
       R"("versions":[{"name":"v1","served":false,"storage":false,)"
       R"("schema":{"openAPIV3Schema":null}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inputs carry no apiVersion or kind: decoding straight to a known type accepts that.
    auto d = kube::decode_json<ManagedResourceDefinition>(c.in);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    // Encoding the spec alone keeps metadata and status out of the expected text.
    EXPECT_EQ(*kube::encode_json(d->spec), c.want_spec);
  }
}

// Changes a copy at several depths (a nested list, the raw schema, a version's selectable field, a
// detail and the state) and then checks that the source kept its values.
TEST(ManagedResourceDefinition, CopiesShareNothing) {
  auto source = kube::decode_yaml<ManagedResourceDefinition>(kDefinition);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  // This snapshot is itself a copy, so storage shared between copies could change it along with
  // the source. The check against the literal "A bucket." at the end does not depend on it.
  const ManagedResourceDefinition before = *source;
  ManagedResourceDefinition copy = *source;
  CustomResourceDefinitionSpec& spec = copy.spec.custom_resource_definition_spec;
  spec.names.categories[0] = "changed";
  // Reaches inside the raw document, whose nested values must be copied in depth too.
  spec.versions[0].schema->open_apiv3_schema.raw.as_object()["description"] = "changed";
  spec.versions[0].selectable_fields[0].json_path = ".spec.other";
  copy.spec.connection_details[0].description = "changed";
  copy.spec.state = "Inactive";
  EXPECT_TRUE(kube::equal(*source, before));
  EXPECT_EQ(source->spec.custom_resource_definition_spec.versions[0]
                .schema->open_apiv3_schema.raw.find("description")
                ->as_string(),
            "A bucket.");
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1alpha1
