/*
 * Checks the CRDs that the package derives from a VRD, both for the composite resource and for its
 * claim, along with the error texts when no CRD can be derived. Most tests start from one small
 * YAML document, change a single part of the decoded record, derive again and look at single paths
 * of the result as JSON text; one test instead compares whole CRDs with files under testdata. Each
 * case decodes its own VRD, so changes made for one case do not reach the next.
 */
#include "pkg/vcrd/vcrd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "apis/apiextensions/v2/composite_resource_definition.h"
#include "pkg/fieldpath/paved.h"
#include "platform/json/encode.h"
#include "platform/kube/codec.h"

namespace velmora::vcrd {
namespace {

// A file that cannot be opened fails the test but does not end it, because gtest's ASSERT macros
// cannot be used in a function that returns a value; the caller then goes on with an empty string.
// Binary mode keeps line endings as they are, which matters as the text is compared byte for byte.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A VRD document of either version read into the v1 record, as the callers
// that derive CRDs read them: a v2 document through its own record and its
// JSON form.
VRD vrd_of(std::string_view yaml) {
  // The version is told by finding the group and version anywhere in the text, before anything is
  // decoded. A document without an apiVersion, such as kMinimal, takes the v1 path below.
  if (yaml.find("apiextensions.velmora.io/v2") != std::string_view::npos) {
    auto v2 = kube::decode_yaml<apis::apiextensions::v2::CompositeResourceDefinition>(yaml);
    EXPECT_TRUE(v2.has_value()) << v2.error().text();
    auto v1 = kube::decode<VRD>(kube::encode(*v2));
    EXPECT_TRUE(v1.has_value()) << v1.error().text();
    return *v1;
  }
  auto v1 = kube::decode_yaml<VRD>(yaml);
  EXPECT_TRUE(v1.has_value()) << v1.error().text();
  return *v1;
}

// Takes the CRD by value so that the type can be filled in on a copy: derived CRDs leave
// apiVersion and kind empty, while the expected files carry them.
std::string yaml_of(crd::CustomResourceDefinition c) {
  c.type_meta.api_version = "apiextensions.k8s.io/v1";
  c.type_meta.kind = "CustomResourceDefinition";
  return kube::encode_yaml(c).value();
}

// The JSON at `path` of the CRD's generic form, or "absent".
std::string at(const crd::CustomResourceDefinition& c, std::string_view path) {
  auto p = fieldpath::pave_object(c);
  auto v = p.get_value(path);
  // The result is encoded JSON, so a string keeps its quotes: a field holding the text absent
  // would come back quoted and cannot be mistaken for the bare word that stands for a failed
  // lookup.
  return v ? json::encode(*v).value() : "absent";
}

TEST(Derive, RealisticVRDsGiveTheExpectedCRDs) {
  struct Case {
    std::string_view name;
    bool claim;
  };
  const Case cases[] = {{"legacy-claim", true}, {"namespaced-v2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is relative, so the test has to run from the directory that holds testdata.
    const std::string base = "testdata/" + std::string(c.name);
    const VRD vrd = vrd_of(read_file(base + ".vrd.yaml"));
    auto composite = for_composite_resource(vrd);
    ASSERT_TRUE(composite.has_value()) << composite.error().text();
    // The whole YAML text is compared, so a change in field order or formatting fails here just as
    // a change in content does.
    EXPECT_EQ(yaml_of(*composite), read_file(base + ".composite.yaml"));
    EXPECT_TRUE(composite->type_meta.api_version.empty());
    EXPECT_TRUE(composite->type_meta.kind.empty());
    // Only a case marked as having a claim has a .claim.yaml file to compare with.
    if (!c.claim) continue;
    auto claim = for_composite_resource_claim(vrd);
    ASSERT_TRUE(claim.has_value()) << claim.error().text();
    EXPECT_EQ(yaml_of(*claim), read_file(base + ".claim.yaml"));
  }
}

// It names no scope, so tests that need one set it on the decoded record. The one field of its
// own, spec.size, shows whether the author's schema survives next to the fields that derivation
// adds.
constexpr std::string_view kMinimal = R"(
metadata: {name: xthings.acme.io}
spec:
  group: acme.io
  names: {kind: XThing, plural: xthings}
  claimNames: {kind: Thing, plural: things}
  versions:
  - name: v1
    referenceable: true
    served: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, properties: {size: {type: integer}}}
)";

// A missing scope behaves as LegacyCluster: the added fields sit directly under spec, and claimRef
// and connectionDetails exist. The other scopes move the added fields under spec.velmora and drop
// those two.
TEST(Derive, TheScopeDecidesLayoutAndColumns) {
  struct Case {
    std::optional<std::string> scope;
    std::string_view crd_scope;
    std::string_view control_path;  // where compositionRef sits in the schema
    std::string_view item_namespace;
    std::string_view connection_details;
    std::string_view composition_column;
  };
  constexpr std::string_view kRoot = "spec.versions[0].schema.openAPIV3Schema.properties.";
  // Namespaced is the one row whose resourceRefs have no namespace. Regional, a scope that none of
  // the other rows use, still derives without an error: its CRD scope is the empty string and its
  // layout is that of Cluster. The connection details of the legacy rows lack a closing brace
  // because only the start of that schema is compared.
  const Case cases[] = {
      {std::nullopt, R"("Cluster")", "spec.properties.compositionRef", R"({"type":"string"})",
       R"({"type":"object")", R"(".spec.compositionRef.name")"},
      {"LegacyCluster", R"("Cluster")", "spec.properties.compositionRef", R"({"type":"string"})",
       R"({"type":"object")", R"(".spec.compositionRef.name")"},
      {"Cluster", R"("Cluster")", "spec.properties.velmora.properties.compositionRef",
       R"({"type":"string"})", "absent", R"(".spec.velmora.compositionRef.name")"},
      {"Namespaced", R"("Namespaced")", "spec.properties.velmora.properties.compositionRef",
       "absent", "absent", R"(".spec.velmora.compositionRef.name")"},
      {"Regional", R"("")", "spec.properties.velmora.properties.compositionRef",
       R"({"type":"string"})", "absent", R"(".spec.velmora.compositionRef.name")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope.value_or("<absent>"));
    VRD vrd = vrd_of(kMinimal);
    vrd.spec.scope = c.scope;
    auto got = for_composite_resource(vrd);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const std::string root(kRoot);
    EXPECT_EQ(at(*got, "spec.scope"), c.crd_scope);
    EXPECT_NE(at(*got, root + std::string(c.control_path)), "absent");
    // Cutting the last segment gives the properties object that holds compositionRef, where
    // resourceRefs must sit too: spec.properties.velmora.properties.compositionRef becomes
    // spec.properties.velmora.properties.
    const std::string prefix(c.control_path.substr(0, c.control_path.rfind('.')));
    EXPECT_EQ(at(*got, root + prefix + ".resourceRefs.items.properties.namespace"),
              c.item_namespace);
    const std::string details = at(*got, root + "status.properties.connectionDetails");
    // Compares only as many bytes as the expected text has, so the rest of the connectionDetails
    // schema is left open. For a missing field the first six bytes are the whole word absent.
    EXPECT_EQ(details.substr(0, c.connection_details.size()), c.connection_details);
    EXPECT_EQ(at(*got, "spec.versions[0].additionalPrinterColumns[2].jsonPath"),
              c.composition_column);
    // Only the two legacy rows expect connection details, so that column also tells whether
    // claimRef must be there.
    const bool legacy = c.connection_details != "absent";
    EXPECT_EQ(at(*got, root + "spec.properties.claimRef") != "absent", legacy);
    EXPECT_EQ(at(*got, root + "spec.properties.size"), R"({"type":"integer"})");

    // The claim is the same in every scope: namespaced, fields under spec.
    auto claim = for_composite_resource_claim(vrd);
    ASSERT_TRUE(claim.has_value()) << claim.error().text();
    EXPECT_EQ(at(*claim, "spec.scope"), R"("Namespaced")");
    // The claim CRD is named by the claim's plural and the group, things and acme.io, not by the
    // VRD's own name.
    EXPECT_EQ(at(*claim, "metadata.name"), R"("things.acme.io")");
    EXPECT_NE(at(*claim, root + "spec.properties.resourceRef"), "absent");
    EXPECT_NE(at(*claim, root + "status.properties.claimConditionTypes"), "absent");
  }
}

TEST(Derive, TheNameLimitIsTheSmallerOne) {
  struct Case {
    std::string_view metadata;  // the author's metadata schema
    std::string_view want;
  };
  // The limit is the lower of the author's and 63: 30 stays 30, while 100 becomes 63. Without a
  // maxLength on name it is 63 as well, and the 5 set on generateName plays no part.
  const Case cases[] = {
      {R"({"properties":{"name":{"maxLength":30}}})", "30"},
      {R"({"properties":{"name":{"maxLength":100}}})", "63"},
      {R"({"properties":{"name":{"maxLength":63}}})", "63"},
      {R"({"properties":{"name":{"type":"string"}}})", "63"},
      {R"({"properties":{"generateName":{"maxLength":5}},"required":["name"]})", "63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    VRD vrd = vrd_of(kMinimal);
    // Must be a reference, so that the assignment below changes the VRD that is derived from and
    // not a copy.
    auto& schema = vrd.spec.versions[0].schema->open_apiv3_schema.raw;
    schema.as_object()["properties"].as_object()["metadata"] = json::parse(c.metadata).value();
    auto got = for_composite_resource(vrd);
    ASSERT_TRUE(got.has_value());
    // The whole metadata schema is compared, which also shows that the author's generateName and
    // required in the last case are not carried over.
    EXPECT_EQ(at(*got, "spec.versions[0].schema.openAPIV3Schema.properties.metadata"),
              R"({"type":"object","properties":{"name":{"type":"string","maxLength":)" +
                  std::string(c.want) + "}}}");
  }
}

TEST(Derive, VersionsWithoutUsableSchemasFail) {
  struct Case {
    std::string_view name;
    std::string_view version;  // the VRD's only version
    std::string_view cause;
  };
  // A missing document and a null one give the same error, as if empty input had been parsed. The
  // last two causes follow the wording of Go's JSON decoder.
  const Case cases[] = {
      {"no schema", R"({"name":"v1","served":true,"referenceable":true})",
       "custom resource validation cannot be nil"},
      {"a schema without its document", R"({"name":"v1","schema":{}})",
       "cannot parse validation schema: unexpected end of JSON input"},
      {"a null document", R"({"name":"v1","schema":{"openAPIV3Schema":null}})",
       "cannot parse validation schema: unexpected end of JSON input"},
      {"a document of the wrong kind", R"({"name":"v1","schema":{"openAPIV3Schema":"object"}})",
       "cannot parse validation schema: json: cannot unmarshal string into Go value of type "
       "v1.JSONSchemaProps"},
      {"a keyword of the wrong kind",
       R"({"name":"v1","schema":{"openAPIV3Schema":{"required":"spec"}}})",
       "cannot parse validation schema: json: cannot unmarshal string into Go struct field "
       "JSONSchemaProps.required of type []string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VRD vrd = vrd_of(kMinimal);
    // The entry goes after the usable version kMinimal already has, so one version without a
    // usable schema is enough to fail the whole derivation.
    vrd.spec.versions.items().push_back(
        kube::decode_json<apis::apiextensions::v1::CompositeResourceDefinitionVersion>(c.version)
            .value());
    auto composite = for_composite_resource(vrd);
    ASSERT_FALSE(composite.has_value());
    EXPECT_EQ(composite.error().text(),
              R"(cannot generate CRD for "Composite Resource" "xthings.acme.io": )" +
                  std::string(c.cause));
    auto claim = for_composite_resource_claim(vrd);
    ASSERT_FALSE(claim.has_value());
    // The claim's error also quotes the VRD's name, xthings.acme.io, and not that of the claim
    // CRD; only the quoted kind of resource differs from the error above.
    EXPECT_EQ(claim.error().text(),
              R"(cannot generate CRD for "Composite Resource Claim" "xthings.acme.io": )" +
                  std::string(c.cause));
  }
}

TEST(Derive, ClaimNamesMustNotClash) {
  struct Case {
    std::string_view names;        // spec.names
    std::string_view claim_names;  // spec.claimNames, or empty for none
    std::string_view want;         // the error, or empty
  };
  // Kind, plural, singular and listKind each clash when equal on both sides. When kind and plural
  // are both equal, as in the second case, the kind is reported. Two empty kinds or plurals count
  // as a clash, but a singular or listKind missing on both sides does not, as the case without an
  // error shows.
  const Case cases[] = {
      {R"({"kind":"XThing","plural":"xthings"})", "",
       "invalid resource claim names: missing names"},
      {R"({"kind":"Thing","plural":"things"})", R"({"kind":"Thing","plural":"things"})",
       R"(invalid resource claim names: "Thing" conflicts with composite resource name)"},
      {R"({"kind":"XThing","plural":"things"})", R"({"kind":"Thing","plural":"things"})",
       R"(invalid resource claim names: "things" conflicts with composite resource name)"},
      {R"({"kind":"XThing","plural":"xthings","singular":"thing"})",
       R"({"kind":"Thing","plural":"things","singular":"thing"})",
       R"(invalid resource claim names: "thing" conflicts with composite resource name)"},
      {R"({"kind":"XThing","plural":"xthings"})", R"({"kind":"Thing","plural":"things"})", ""},
      {R"({"kind":"XThing","plural":"xthings","listKind":"Things"})",
       R"({"kind":"Thing","plural":"things","listKind":"Things"})",
       R"(invalid resource claim names: "Things" conflicts with composite resource name)"},
      {R"({"plural":"xthings"})", R"({"plural":"things"})",
       R"(invalid resource claim names: "" conflicts with composite resource name)"},
      {R"({"kind":"XThing","plural":""})", R"({"kind":"Thing","plural":""})",
       R"(invalid resource claim names: "" conflicts with composite resource name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.names) + " " + std::string(c.claim_names));
    VRD vrd = vrd_of(kMinimal);
    vrd.spec.names = kube::decode_json<crd::CustomResourceDefinitionNames>(c.names).value();
    // kMinimal brings claim names of its own, which would otherwise stay in place for the case
    // that expects them to be missing.
    vrd.spec.claim_names.reset();
    if (!c.claim_names.empty()) {
      vrd.spec.claim_names =
          kube::decode_json<crd::CustomResourceDefinitionNames>(c.claim_names).value();
    }
    auto got = for_composite_resource_claim(vrd);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(at(*got, "spec.names.categories"), R"(["claim"])");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// The VRD's name and a clashing claim name are quoted cut to their first bytes and how
// long they were.
TEST(Derive, MessagesQuoteLongNamesCut) {
  // 1 << 20 is 1048576, the byte count the message must give after the first 256 bytes.
  const std::string huge(1 << 20, 'n');
  const std::string cut = "\"" + std::string(256, 'n') + "\"... (1048576 bytes)";
  VRD vrd = vrd_of(kMinimal);
  vrd.metadata.name = huge;
  // A version without a schema makes derivation fail, which is what brings the VRD's name into a
  // message.
  vrd.spec.versions.items().push_back(
      kube::decode_json<apis::apiextensions::v1::CompositeResourceDefinitionVersion>(
          R"({"name":"v1","served":true,"referenceable":true})")
          .value());
  auto composite = for_composite_resource(vrd);
  ASSERT_FALSE(composite.has_value());
  EXPECT_EQ(composite.error().text(), "cannot generate CRD for \"Composite Resource\" " + cut +
                                          ": custom resource validation cannot be nil");
  VRD clash = vrd_of(kMinimal);
  clash.spec.names.kind = huge;
  // With all names equal, the kind is the one reported, so the long text has to go there.
  clash.spec.claim_names = clash.spec.names;
  auto claim = for_composite_resource_claim(clash);
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error().text(),
            "invalid resource claim names: " + cut + " conflicts with composite resource name");
}

TEST(Derive, PolicyDefaultsAreTheJSONTextOfThePolicy) {
  constexpr std::string_view kRoot = "spec.versions[0].schema.openAPIV3Schema.properties.spec.";
  struct Case {
    std::optional<std::string> update, delete_;
    std::string_view composite_update, claim_delete;  // the default, or "absent"
  };
  // In the last case the values hold a quote and a backslash, so the expected defaults have each
  // of them escaped once more: Man"ual becomes "Man\"ual".
  const Case cases[] = {
      {std::nullopt, std::nullopt, "absent", "absent"},
      {"Manual", "Background", R"("Manual")", R"("Background")"},
      // Texts that quoting alone would break stay valid JSON.
      {R"(Man"ual)", "Back\\ground", R"("Man\"ual")", R"("Back\\ground")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update.value_or("<none>"));
    VRD vrd = vrd_of(kMinimal);
    // Under this scope the composite's policy field sits below spec.velmora, while the claim keeps
    // its own directly under spec; hence the two different paths below.
    vrd.spec.scope = "Namespaced";
    vrd.spec.default_composition_update_policy = c.update;
    vrd.spec.default_composite_delete_policy = c.delete_;
    auto composite = for_composite_resource(vrd);
    auto claim = for_composite_resource_claim(vrd);
    ASSERT_TRUE(composite.has_value() && claim.has_value());
    const std::string root(kRoot);
    EXPECT_EQ(
        at(*composite, root + "properties.velmora.properties.compositionUpdatePolicy.default"),
        c.composite_update);
    EXPECT_EQ(at(*claim, root + "properties.compositeDeletePolicy.default"), c.claim_delete);
    // The VRD's default update policy reaches the composite only: even with Manual set, the
    // claim's field has no default.
    EXPECT_EQ(at(*claim, root + "properties.compositionUpdatePolicy.default"), "absent");
  }
}

// Without versions there is no schema to reject, so derivation succeeds, and the list is written
// as [] rather than left out.
TEST(Derive, NoVersionsGiveAnEmptyList) {
  VRD vrd = vrd_of(kMinimal);
  vrd.spec.versions =
      kube::List<apis::apiextensions::v1::CompositeResourceDefinitionVersion>::empty_list();
  auto got = for_composite_resource(vrd);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(at(*got, "spec.versions"), "[]");
  EXPECT_EQ(at(*got, "spec.names.categories"), R"(["composite"])");
}

// Changing one returned set of properties must not show in the next call, as would happen if the
// calls handed out one shared object.
TEST(Props, FreshOnEveryCall) {
  Properties a = composite_resource_status_props("LegacyCluster");
  a["conditions"].description = "changed";
  EXPECT_EQ(composite_resource_status_props("LegacyCluster").find("conditions")->description,
            "Conditions of the resource.");
  EXPECT_EQ(composite_resource_status_props("Cluster").size(), 1u);
  EXPECT_EQ(composite_resource_claim_printer_columns().size(), 4u);
  // Kubernetes leaves columns with a priority above 0 out of the standard listing and shows them
  // in the wide one.
  EXPECT_EQ(composite_resource_printer_columns("Namespaced")[3].priority, 1);
  EXPECT_EQ(kube::encode_json(base_props()).value(),
            R"({"type":"object","required":["spec"],"properties":{"apiVersion":{"type":"string"},)"
            R"("kind":{"type":"string"},"metadata":{"type":"object"},"spec":{"type":"object"},)"
            R"("status":{"type":"object"}}})");
}

}  // namespace
}  // namespace velmora::vcrd
