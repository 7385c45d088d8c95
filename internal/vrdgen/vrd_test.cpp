/*
 * Checks VRD generation end to end: a YAML document goes through one of the two constructors, and
 * the resulting record is compared as marshalled YAML, field by field, or as JSON fragments of its
 * schema. Two pairs of raw-string constants hold a full input and the exact bytes expected for it,
 * so a change in key order, indentation or a default shows up as a text difference. The tables of
 * refused documents pin whole error messages, and through them the order in which the checks run.
 * Further tests bound the memory held for a deeply nested status, the length of an error that
 * quotes a huge name, and the plural rules that VRD names depend on.
 */
#include "internal/vrdgen/vrd.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/yaml/reader.h"
#include "test/allocs/allocs.h"

namespace velmora::internal::vrdgen {
namespace {

// The macro has to expand to a string literal when this is compiled. When it is empty, the tests
// that use it stop after comparing with their own expected text, so they still pass without the
// outside reader.
constexpr std::string_view kYamlref = VELMORA_GOREF_YAMLREF;

// One field for each kind of inference: 3 becomes integer, 0.5 number, true boolean, [a, b] an
// array of string, and null falls back to string. compositionRef and writeConnectionSecretToRef
// are there to be dropped, and the namespace is there to select the Namespaced scope.
constexpr std::string_view kExample = R"(apiVersion: acme.example.org/v1alpha1
kind: Database
metadata:
  name: my-db
  namespace: team-a
spec:
  replicas: 3
  ratio: 0.5
  name: db
  tags: [a, b]
  enabled: true
  extra: null
  compositionRef:
    name: aws
  writeConnectionSecretToRef:
    name: secret
status:
  endpoint: db.example.org
additionalPrinterColumns:
- name: ENDPOINT
  type: string
  jsonPath: .status.endpoint
)";

// Compared byte for byte, so the sorted keys, the indentation and the final line break all count.
// The categories entry, served, referenceable, the three descriptions and the required spec have
// no source field in the example; the constructor adds them.
constexpr std::string_view kExampleVRD = R"(apiVersion: apiextensions.velmora.io/v2
kind: CompositeResourceDefinition
metadata:
  name: databases.acme.example.org
spec:
  group: acme.example.org
  names:
    categories:
    - velmora
    kind: Database
    plural: databases
  scope: Namespaced
  versions:
  - additionalPrinterColumns:
    - jsonPath: .status.endpoint
      name: ENDPOINT
      type: string
    name: v1alpha1
    referenceable: true
    schema:
      openAPIV3Schema:
        description: Database is the Schema for the Database API.
        properties:
          spec:
            description: DatabaseSpec defines the desired state of Database.
            properties:
              enabled:
                type: boolean
              extra:
                type: string
              name:
                type: string
              ratio:
                type: number
              replicas:
                type: integer
              tags:
                items:
                  type: string
                type: array
            type: object
          status:
            description: DatabaseStatus defines the observed state of Database.
            properties:
              endpoint:
                type: string
            type: object
        required:
        - spec
        type: object
    served: true
)";

TEST(NewVRDFromExample, WritesTheInferredSchemaWithoutControlFields) {
  auto vrd = new_vrd_from_example(kExample, std::nullopt);
  ASSERT_TRUE(vrd) << vrd.error().text();
  auto yaml = marshal_vrd(*vrd);
  ASSERT_TRUE(yaml) << yaml.error().text();
  EXPECT_EQ(*yaml, kExampleVRD);
  // Comes after the comparison above, so the expected text is checked even where the outside
  // reader is not available.
  if (kYamlref.empty()) return;
  // The Go YAML library reads the bytes back into the same document.
  auto json = kube::testing::yamlref(kYamlref, "yaml", "yaml", *yaml);
  // Despite its name, the variable holds YAML, since both format arguments are "yaml". Equality
  // with the input therefore means that reading and writing again changed no byte.
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, *yaml);
}

TEST(NewVRDFromExample, ScopeFollowsTheNamespace) {
  // Has no metadata.namespace, which is what makes the scope Cluster. The empty spec still counts
  // as present, and the lower-case kind shows the capital being added.
  const std::string cluster =
      "apiVersion: acme.example.org/v1\nkind: bucket\nmetadata: {name: b}\nspec: {}\n";
  auto vrd = new_vrd_from_example(cluster, std::nullopt);
  ASSERT_TRUE(vrd) << vrd.error().text();
  EXPECT_EQ(vrd->spec.scope, "Cluster");
  EXPECT_EQ(vrd->spec.names.kind, "Bucket");  // first letter in capitals
  // The name is the plural, a dot and the group, so it changes whenever either of them does.
  EXPECT_EQ(vrd->metadata.name, "buckets.acme.example.org");
  auto yaml = marshal_vrd(*vrd);
  ASSERT_TRUE(yaml);
  // Neither the record's status nor an empty creation time is written.
  auto back = yaml::parse(*yaml);
  ASSERT_TRUE(back && back->is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : back->as_object()) keys.push_back(key);
  // Comparing the whole list rules out status and any other extra top-level key, and also pins the
  // sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "kind", "metadata", "spec"}));
  EXPECT_EQ(*json::encode(*back->find("metadata")), R"({"name":"buckets.acme.example.org"})");
}

TEST(NewVRDFromExample, PluralGivenReplacesTheInflectedOne) {
  // Postgres lower-cased ends in a single "s", so it is taken as plural already and comes back as
  // "postgres".
  const std::string doc =
      "apiVersion: db.example.org/v1\nkind: Postgres\nmetadata: {name: p}\nspec: {size: 1}\n";
  auto plain = new_vrd_from_example(doc, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->spec.names.plural, "postgres");
  auto given = new_vrd_from_example(doc, std::string("PostGreses"));
  ASSERT_TRUE(given);
  // A given plural is lower-cased too, and metadata.name below is built from the lower-cased form.
  EXPECT_EQ(given->spec.names.plural, "postgreses");
  EXPECT_EQ(given->metadata.name, "postgreses.db.example.org");
}

TEST(NewVRDFromExample, RefusesBadExamples) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Apart from the last, each document breaks one rule and satisfies the others, so the message
  // identifies the check that fired. "v1" and "a/b/v1" share a message because anything but
  // exactly one slash is refused. A sequence as the whole document already fails in the top-level
  // key check, while a sequence under spec passes that check and fails in the typed decode after
  // it.
  const Case cases[] = {
      {"apiVersion: a.b/v1\nkind: K\nmetadata: {name: db}\nspec: {}\ndata: {}\n",
       "invalid manifest: valid top-level keys are: [apiVersion kind metadata spec status "
       "additionalPrinterColumns]"},
      {"kind: K\nmetadata: {name: db}\nspec: {}\n", "invalid manifest: apiVersion is required"},
      {"apiVersion: v1\nkind: K\nmetadata: {name: db}\nspec: {}\n",
       "invalid manifest: apiVersion must be in the format group/version"},
      {"apiVersion: a/b/v1\nkind: K\nmetadata: {name: db}\nspec: {}\n",
       "invalid manifest: apiVersion must be in the format group/version"},
      {"apiVersion: a.b/v1\nmetadata: {name: db}\nspec: {}\n", "invalid manifest: kind is required"},
      {"apiVersion: a.b/v1\nkind: K\nspec: {}\n", "invalid manifest: metadata.name is required"},
      {"apiVersion: a.b/v1\nkind: K\nmetadata: {name: db}\n", "invalid manifest: spec is required"},
      {"apiVersion: a.b/v1\nkind: K\nmetadata: {name: db}\nspec: {l: [1, x]}\n",
       "failed to infer properties for spec: error inferring property for key 'l': mixed types "
       "detected in array"},
      {"apiVersion: a.b/v1\nkind: K\nmetadata: {name: db}\nspec: {}\nstatus: {l: [x, {}]}\n",
       "failed to infer properties for status: error inferring property for key 'l': mixed types "
       "detected in array"},
      {"apiVersion: a.b/v1\nkind: K\nmetadata: {name: db}\nspec: [1]\n",
       "failed to unmarshal YAML: json: cannot unmarshal array into Go struct field inputVR.spec of "
       "type map[string]interface {}"},
      {"- 1\n",
       "failed to unmarshal YAML to check top-level keys: json: cannot unmarshal array into Go "
       "value of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto vrd = new_vrd_from_example(c.doc, std::nullopt);
    ASSERT_FALSE(vrd);
    EXPECT_EQ(vrd.error().text(), c.want);
  }
}

// Exercises the "type | markers" notation at the top level and one level down, and expressions at
// both depths of status. "${}" is the shortest text that counts as an expression. There is no
// metadata, which this constructor accepts.
constexpr std::string_view kSimpleSchema = R"(apiVersion: acme.example.org/v1alpha1
kind: database
spec:
  size: integer | default=10 minimum=1
  engine:
    version: string | required=true enum="15,16"
status:
  endpoint: ${db.status.endpoint}
  ready: boolean
  conn:
    host: ${svc.spec.clusterIP}
    port: integer
  shortest: ${}
additionalPrinterColumns:
- name: ENDPOINT
  type: string
  jsonPath: .status.endpoint
)";

// Differs from the inferred form in places: spec and status carry no description, and the schema
// description keeps the kind as written ("database") although names.kind is capitalised.
// required=true on version ends up in the required list of its parent, engine. The enum values are
// quoted because the field is a string, and a bare 15 would read back as an integer.
constexpr std::string_view kSimpleSchemaVRD = R"(apiVersion: apiextensions.velmora.io/v2
kind: CompositeResourceDefinition
metadata:
  name: databases.acme.example.org
spec:
  group: acme.example.org
  names:
    categories:
    - velmora
    kind: Database
    plural: databases
  scope: Namespaced
  versions:
  - additionalPrinterColumns:
    - jsonPath: .status.endpoint
      name: ENDPOINT
      type: string
    name: v1alpha1
    referenceable: true
    schema:
      openAPIV3Schema:
        description: database is the Schema for the database API.
        properties:
          spec:
            properties:
              engine:
                properties:
                  version:
                    enum:
                    - "15"
                    - "16"
                    type: string
                required:
                - version
                type: object
              size:
                default: 10
                minimum: 1
                type: integer
            type: object
          status:
            properties:
              conn:
                properties:
                  host:
                    x-kubernetes-preserve-unknown-fields: true
                  port:
                    type: integer
                type: object
              endpoint:
                x-kubernetes-preserve-unknown-fields: true
              ready:
                type: boolean
              shortest:
                x-kubernetes-preserve-unknown-fields: true
            type: object
        required:
        - spec
        type: object
    served: true
)";

TEST(NewVRDFromSimpleSchema, ConvertsSpecAndStatusAndKeepsExpressionsOpen) {
  auto vrd = new_vrd_from_simple_schema(kSimpleSchema, std::nullopt);
  ASSERT_TRUE(vrd) << vrd.error().text();
  auto yaml = marshal_vrd(*vrd);
  ASSERT_TRUE(yaml) << yaml.error().text();
  EXPECT_EQ(*yaml, kSimpleSchemaVRD);
  if (kYamlref.empty()) return;
  auto back = kube::testing::yamlref(kYamlref, "yaml", "yaml", *yaml);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *yaml);
}

TEST(NewVRDFromSimpleSchema, AlwaysNamespacedWithTheGivenPlural) {
  struct Case {
    const char* doc;
    std::optional<std::string> plural;
    const char* name;
    const char* status;  // the status schema as JSON
  };
  // The first document has a namespace and the others have none, yet all expect the same scope. A
  // missing status and an empty one both give a bare object schema, and the third document shows
  // that spec may be left out as well.
  const Case cases[] = {
      {"apiVersion: a.example.org/v1\nkind: Bucket\nmetadata: {name: b, namespace: ns}\nspec: {}\n",
       std::nullopt, "buckets.a.example.org", R"({"type":"object"})"},
      {"apiVersion: a.example.org/v1\nkind: Postgres\nspec: {size: integer}\nstatus: {}\n",
       std::string("PostGreses"), "postgreses.a.example.org", R"({"type":"object"})"},
      {"apiVersion: a.example.org/v1\nkind: Queue\nstatus: {url: string}\n", std::nullopt,
       "queues.a.example.org", R"({"type":"object","properties":{"url":{"type":"string"}}})"},
      // The machinery's keys and unknown top-level keys are no concern of a
      // SimpleSchema document.
      {"apiVersion: a.example.org/v1\nkind: Topic\ndata: 1\nspec: {compositionRef: string}\n",
       std::nullopt, "topics.a.example.org", R"({"type":"object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto vrd = new_vrd_from_simple_schema(c.doc, c.plural);
    ASSERT_TRUE(vrd) << vrd.error().text();
    EXPECT_EQ(vrd->spec.scope, "Namespaced");
    EXPECT_EQ(vrd->metadata.name, c.name);
    // Reads the schema as stored in the record, not as marshalled. That is why "type" stands
    // before "properties" in the expected JSON, while the YAML has its keys sorted.
    const json::Value& schema = vrd->spec.versions[0].schema->open_apiv3_schema.raw;
    const json::Value* status = schema.find("properties")->find("status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(*json::encode(*status), c.status);
  }
}

TEST(NewVRDFromSimpleSchema, ExpressionsDeepInTheStatusHoldNoPathPerLevel) {
  // A status of maps 1000 deep, each under a key of 1000 bytes, with an
  // expression at the bottom: a copy of the path to it at each level would
  // hold half a gigabyte.
  constexpr int kLevels = 1000;
  // Copies of the path would add up to about 1000 * 1000 / 2 keys of 1000 bytes, some 500 MB,
  // against a document of about 1 MB.
  constexpr std::size_t kKey = 1000;
  std::string status = "'${x.y}'";
  // Builds from the inside out, each round wrapping the text so far in one more flow mapping. The
  // expression is quoted because bare braces would be read as YAML syntax there.
  for (int i = 0; i < kLevels; ++i) status = "{" + std::string(kKey, 'a') + ": " + status + "}";
  const std::string doc = "apiVersion: a.example.org/v1\nkind: Bucket\nstatus: " + status + "\n";
  // Declared outside the lambda so that the result outlives the measurement and can be inspected
  // below. It starts as an error, so the assertion fails if nothing was assigned.
  Result<VRD> vrd = fail("not made");
  const testing::Held held =
      testing::held_by([&] { vrd = new_vrd_from_simple_schema(doc, std::nullopt); });
  ASSERT_TRUE(vrd) << vrd.error().text();
  // The bound is 16,000,000 bytes, 16 times the key text: room for several whole copies of the
  // document, but far below what a path per level would take.
  EXPECT_LT(held.most, 16 * kLevels * kKey);
  // The expression's field keeps unknown fields, with no type.
  const json::Value* node = vrd->spec.versions[0].schema->open_apiv3_schema.raw.find("properties");
  node = node ? node->find("status") : nullptr;
  // Each level takes two steps, into "properties" and then to the key. A missing step leaves node
  // null, which ends the loop and fails the assertion after it.
  for (int i = 0; i < kLevels && node; ++i) {
    node = node->find("properties");
    node = node ? node->find(std::string(kKey, 'a')) : nullptr;
  }
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(*json::encode(*node), R"({"x-kubernetes-preserve-unknown-fields":true})");
}

TEST(NewVRDFromSimpleSchema, RefusesBadDocuments) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // The cases around expressions mark their limits. "${" has two characters, one too few; "${a} |
  // required=true" does not end in a brace, so it is split at the bar and "${a}" is looked up as a
  // type; and an expression inside a sequence does not help, because the sequence itself is
  // refused. Nested fields are named by dotted path, as in "db.size". The empty document decodes
  // and then fails on apiVersion, which shows that apiVersion is checked before kind.
  const Case cases[] = {
      {"apiVersion: a.b/v1\nkind: K\nspec: {size: int}\n",
       "failed to convert spec to OpenAPI schema: field \"size\": unknown type \"int\" (no custom "
       "types are defined)"},
      {"apiVersion: a.b/v1\nkind: K\nspec: {db: {size: string | minimum=1}}\n",
       "failed to convert spec to OpenAPI schema: field \"db.size\": marker \"minimum\" does not "
       "apply to type string"},
      // An expression is a status value; in spec it is a type like any other.
      {"apiVersion: a.b/v1\nkind: K\nspec: {url: '${x.y}'}\n",
       "failed to convert spec to OpenAPI schema: field \"url\": unknown type \"${x.y}\" (no custom "
       "types are defined)"},
      {"apiVersion: a.b/v1\nkind: K\nspec: {}\nstatus: {url: '${'}\n",
       "failed to convert status to OpenAPI schema: field \"url\": unknown type \"${\" (no custom "
       "types are defined)"},
      {"apiVersion: a.b/v1\nkind: K\nspec: {}\nstatus: {conn: {url: '${a} | required=true'}}\n",
       "failed to convert status to OpenAPI schema: field \"conn.url\": unknown type \"${a}\" (no "
       "custom types are defined)"},
      {"apiVersion: a.b/v1\nkind: K\nspec: {}\nstatus: {urls: ['${a}']}\n",
       "failed to convert status to OpenAPI schema: field \"urls\": want a type or a mapping, got "
       "array"},
      {"apiVersion: a/b/v1\nkind: K\nspec: {}\n",
       "failed to parse API version: unexpected GroupVersion string: a/b/v1"},
      {"apiVersion: v1\nkind: K\nspec: {}\n",
       "invalid manifest: apiVersion must be in the format group/version"},
      {"kind: K\nspec: {}\n", "invalid manifest: apiVersion must be in the format group/version"},
      {"apiVersion: a.b/v1\nspec: {}\n", "invalid manifest: kind is required"},
      {"", "invalid manifest: apiVersion must be in the format group/version"},
      {"apiVersion: a.b/v1\nkind: K\nspec: [1]\n",
       "failed to unmarshal YAML: json: cannot unmarshal array into Go struct field inputVR.spec of "
       "type map[string]interface {}"},
      {"- 1\n",
       "failed to unmarshal YAML: json: cannot unmarshal array into Go value of type inputVR"},
      {"a: [\n", "failed to unmarshal YAML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto vrd = new_vrd_from_simple_schema(c.doc, std::nullopt);
    ASSERT_FALSE(vrd);
    // An expected text ending in ": " is a prefix: what follows is the YAML parser's own wording,
    // which this table leaves open. The other texts must match in full.
    if (std::string_view(c.want).ends_with(": ")) {
      EXPECT_TRUE(vrd.error().text().starts_with(c.want)) << vrd.error().text();
    } else {
      EXPECT_EQ(vrd.error().text(), c.want);
    }
  }
}

// The name of a VRD whose CRDs cannot be derived is quoted cut to its first bytes and
// how long it was.
TEST(ToCRDs, NamesALongVRDCut) {
  const std::string huge(1 << 20, 'n');
  // The version has no schema, which is what makes the derivation fail. The record is decoded
  // straight into the v1 type because to_crds takes that one.
  auto vrd = kube::decode_yaml<LegacyVRD>(
      "metadata: {name: " + huge +
      "}\nspec: {group: g, names: {kind: X, plural: xs}, versions: [{name: v1}]}\n");
  ASSERT_TRUE(vrd) << vrd.error().text();
  auto crds = to_crds(*vrd);
  ASSERT_FALSE(crds);
  // 1 << 20 is 1048576, the length reported after the first 256 bytes. The name occurs twice in
  // the message and is cut both times, so the whole text stays under a kilobyte instead of passing
  // two megabytes.
  const std::string cut = "\"" + std::string(256, 'n') + "\"... (1048576 bytes)";
  EXPECT_EQ(crds.error().text(), "cannot derive CRDs from VRD " + cut +
                                     ": cannot generate CRD for \"Composite Resource\" " + cut +
                                     ": custom resource validation cannot be nil");
}

TEST(EnglishPlural, Table) {
  // Several pairs sit on either side of a rule: "policy" and "key" differ in the letter before the
  // "y", "hero" and "photo" end alike but inflect differently, and "fez" doubles its "z" where
  // "waltz" does not. "status" and "analysis" end in a single "s" like "postgres", so they have to
  // be matched before the rule that returns such nouns unchanged. "human" must not be inflected
  // like "man".
  const std::pair<const char*, const char*> cases[] = {
      {"database", "databases"}, {"policy", "policies"},   {"key", "keys"},
      {"class", "classes"},      {"box", "boxes"},         {"branch", "branches"},
      {"mesh", "meshes"},        {"status", "statuses"},   {"analysis", "analyses"},
      {"postgres", "postgres"},  {"person", "people"},     {"salesperson", "salespeople"},
      {"child", "children"},     {"sheep", "sheep"},       {"knife", "knives"},
      {"shelf", "shelves"},      {"hero", "heroes"},       {"photo", "photos"},
      {"index", "indices"},      {"fez", "fezzes"}, {"waltz", "waltzes"}, {"human", "humans"},
  };
  for (const auto& [singular, plural] : cases) EXPECT_EQ(english_plural(singular), plural) << singular;
}

}  // namespace
}  // namespace velmora::internal::vrdgen
