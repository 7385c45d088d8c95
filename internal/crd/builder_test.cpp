/*
 * Drives the builder with small CRDs written as text and compares the resulting schemas mostly as
 * encoded JSON, so key order and wording count as well as content. The usual path is bucket(),
 * which wraps a schema fragment in a fixed CRD, then document(), which builds a version, then
 * schema(), which picks one component. The structural rules are tested from both sides: schemas
 * that must fall back to the bare object, and schemas whose kept form is written out. The
 * deep-nesting test generates its CRD as JSON and builds it on a small stack.
 */
#include "internal/crd/builder.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/depth/small_stack_for_test.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"

namespace velmora::internal::crd {
namespace {

// On a decoding error this records a failure and returns an empty CRD, so the test goes on.
// ASSERT_TRUE cannot be used here because it needs a function that returns void. The error text is
// evaluated only if the check fails.
k8s::CustomResourceDefinition crd_of(std::string_view yaml) {
  auto crd = kube::decode_yaml<k8s::CustomResourceDefinition>(yaml);
  EXPECT_TRUE(crd) << crd.error().text();
  return crd ? *crd : k8s::CustomResourceDefinition{};
}

// A CRD of group platform.acme, kind Bucket, with one version v1 whose
// schema is `schema` (YAML, indented for its place) and subresources `sub`.
k8s::CustomResourceDefinition bucket(std::string_view schema, std::string_view sub = "") {
  // The indentation is part of the contract with callers: openAPIV3Schema sits at six spaces, so
  // the lines of `schema` have to start at eight or more.
  std::string yaml =
      "apiVersion: apiextensions.k8s.io/v1\n"
      "kind: CustomResourceDefinition\n"
      "metadata: {name: buckets.platform.acme}\n"
      "spec:\n"
      "  group: platform.acme\n"
      "  names: {kind: Bucket, listKind: BucketList, plural: buckets, singular: bucket}\n"
      "  scope: Namespaced\n"
      "  versions:\n"
      "  - name: v1\n"
      "    served: true\n"
      "    storage: true\n";
  // Written in flow style on one line at the level of the version's other fields, so `sub` must be
  // a complete value such as "{status: {}}".
  if (!sub.empty()) yaml += "    subresources: " + std::string(sub) + "\n";
  // An empty argument leaves the `schema` key out altogether, which gives a version without a
  // schema rather than one with an empty schema.
  if (!schema.empty()) yaml += "    schema:\n      openAPIV3Schema:\n" + std::string(schema);
  return crd_of(yaml);
}

// Like crd_of(), a failed build is recorded and an empty document returned, whose absent
// components then make schema() answer "missing".
openapi::Document document(const k8s::CustomResourceDefinition& crd, std::string_view v = "v1") {
  auto doc = build_openapi_v3(crd, v);
  EXPECT_TRUE(doc) << doc.error().text();
  return doc ? *doc : openapi::Document{};
}

// Members are written in the order the object holds them, so comparing this text also checks the
// sorting.
std::string json_text(const json::Value& v) { return json::encode(v).value(); }

// The result refers into `doc`, which must outlive its use. An absent component gives the string
// "missing", so a comparison fails with readable text instead of following a null pointer.
const json::Value& schema(const openapi::Document& doc, const std::string& name) {
  // Static because the function returns a reference to it.
  static const json::Value missing = "missing";
  const json::Value* s = doc.components ? doc.components->schemas.find(name) : nullptr;
  return s ? *s : missing;
}

// Keeps each reference whole, prefix included, unlike the builder's helper of the same name; the
// caller cuts the prefix off.
void collect_refs(const json::Value& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [key, value] : v.as_object()) {
      if (key == "$ref") out.insert(value.as_string());
      collect_refs(value, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) collect_refs(e, out);
  }
}

TEST(BuildOpenAPIV3, PutsTheServersComponentsBesideTheKindAndItsList) {
  const std::string meta = "io.k8s.apimachinery.pkg.apis.meta.v1.";
  // The names expected in any document: the kind, its list and twelve vendored schemas. The
  // builder names only five of the twelve as roots (ObjectMeta, ListMeta, Status, Patch and
  // DeleteOptions), so the other seven show that references are followed.
  std::vector<std::string> always = {"acme.platform.v1.Bucket", "acme.platform.v1.BucketList"};
  for (const char* n : {"DeleteOptions", "FieldsV1", "ListMeta", "ManagedFieldsEntry",
                        "ObjectMeta", "OwnerReference", "Patch", "Preconditions", "Status",
                        "StatusCause", "StatusDetails", "Time"}) {
    always.push_back(meta + n);
  }
  std::vector<std::string> scaled = always;
  // A scale subresource adds exactly these three, which brings the total from 14 to 17.
  for (const char* n : {"Scale", "ScaleSpec", "ScaleStatus"}) {
    scaled.push_back(std::string("io.k8s.api.autoscaling.v1.") + n);
  }
  // The document's schemas are compared in the order they are iterated, which is expected to be by
  // name.
  std::sort(always.begin(), always.end());
  std::sort(scaled.begin(), scaled.end());
  const std::string object = "        type: object\n";
  // `want` is a reference, so both lists must be complete before the table is made and must
  // outlive it. The status row expects the same names as no subresources at all: only scale makes
  // a difference.
  const struct {
    std::string_view name, sub;
    const std::vector<std::string>& want;
  } cases[] = {
      {"no subresources", "", always},
      {"status only", "{status: {}}", always},
      {"scale", "{status: {}, scale: {specReplicasPath: .spec.r, statusReplicasPath: .status.r}}",
       scaled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const openapi::Document doc = document(bucket(object, c.sub));
    EXPECT_EQ(doc.openapi, "3.0.0");
    EXPECT_EQ(json_text(doc.info), R"({"title":"Kubernetes CRD Swagger","version":"v0.1.0"})");
    EXPECT_EQ(json_text(doc.paths), "{}");
    ASSERT_TRUE(doc.components);
    std::vector<std::string> names;
    for (const auto& [name, s] : doc.components->schemas) names.push_back(name);
    EXPECT_EQ(names, c.want);
    // Every reference resolves inside the document.
    std::set<std::string> refs;
    for (const auto& [name, s] : doc.components->schemas) collect_refs(s, refs);
    for (const std::string& ref : refs) {
      // The reference is cut down to the bare component name, the form in which `names` holds it.
      const std::string name = ref.substr(std::string("#/components/schemas/").size());
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << ref;
    }
  }
  // Asking for a version the CRD lacks is an error and does not give an empty document.
  EXPECT_EQ(build_openapi_v3(bucket(object), "v2").error().code(), Code::kNotFound);
}

TEST(BuildOpenAPIV3, TheVendoredSchemasAreHeldOnceForEveryDocument) {
  const auto plain = bucket("        type: object\n");
  const auto scaled = bucket("        type: object\n",
                             "{scale: {specReplicasPath: .spec.r, statusReplicasPath: .status.r}}");
  // Both kinds of vendored set go through the same checks, since the builder picks between them by
  // the version's scale subresource.
  for (const auto* crd : {&plain, &scaled}) {
    SCOPED_TRACE(crd == &plain ? "without scale" : "with scale");
    // The same version is built with and without the vendored schemas. The checks below show that
    // the two differ by exactly what vendored_components() returns.
    auto whole = build_openapi_v3(*crd, "v1");
    auto own = build_openapi_v3(*crd, "v1", {.vendored = false});
    ASSERT_TRUE(whole && own);
    // Only the kind and its list are the document's own.
    ASSERT_TRUE(own->components.has_value());
    std::set<std::string> names;
    for (const auto& [name, s] : own->components->schemas.entries()) names.insert(name);
    EXPECT_EQ(names,
              (std::set<std::string>{"acme.platform.v1.Bucket", "acme.platform.v1.BucketList"}));
    // The vendored ones, with the document's own over them, make the whole document.
    const kube::Map<json::Value>& vendored = vendored_components(*crd, "v1");
    // A copy of the entries, filled up with emplace(), which does not overwrite. The document's
    // own schemas therefore win on an equal name, as they do in the builder.
    auto rebuilt = own->components->schemas.entries();
    for (const auto& [name, s] : vendored.entries()) rebuilt.emplace(name, s);
    EXPECT_EQ(rebuilt, whole->components->schemas.entries());
    // The Scale schema is there exactly when the version has the subresource.
    EXPECT_EQ(vendored.find("io.k8s.api.autoscaling.v1.Scale") != nullptr, crd == &scaled);
  }
  // One set for all documents alike, not a copy each.
  EXPECT_EQ(&vendored_components(plain, "v1"), &vendored_components(bucket(""), "v1"));
  // With and without scale are two separate sets, so the address alone tells which one was chosen.
  EXPECT_NE(&vendored_components(plain, "v1"), &vendored_components(scaled, "v1"));
  // Here an unknown version gives an empty map, where build_openapi_v3() would fail with
  // kNotFound.
  EXPECT_TRUE(vendored_components(plain, "v2").entries().empty());
}

// One schema exercises several rules at once. Its own apiVersion text stays, `kind` is added, the
// limit on metadata.name gives way to the reference, `example` and the false
// preserve-unknown-fields are dropped, and `port` gains the integer-or-string anyOf. Defaults,
// formats, list types and validation rules come through unchanged.
TEST(BuildOpenAPIV3, TheKindsSchemaIsTheStructuralSchemaWithTheObjectFields) {
  const openapi::Document doc = document(bucket(
      "        type: object\n"
      "        description: A bucket.\n"
      "        properties:\n"
      "          apiVersion: {type: string, description: Mine.}\n"
      "          metadata:\n"
      "            type: object\n"
      "            properties: {name: {type: string, maxLength: 63}}\n"
      "          spec:\n"
      "            type: object\n"
      "            required: [size]\n"
      "            example: {size: 1}\n"
      "            x-kubernetes-preserve-unknown-fields: false\n"
      "            properties:\n"
      "              size: {type: integer, minimum: 1, format: int64, default: 5}\n"
      "              port: {x-kubernetes-int-or-string: true}\n"
      "              tags:\n"
      "                type: array\n"
      "                x-kubernetes-list-type: set\n"
      "                items: {type: string, enum: [a, b]}\n"
      "            x-kubernetes-validations:\n"
      "            - {rule: self.size < 10, message: too big}\n"));
  EXPECT_EQ(
      json_text(schema(doc, "acme.platform.v1.Bucket")),
      R"({"description":"A bucket.","properties":{"apiVersion":{"description":"Mine.","type":"string"},)"
      R"("kind":{"description":"Kind is a string value representing the REST resource this object )"
      R"(represents. Servers may infer this from the endpoint the client submits requests to. Cannot )"
      R"(be updated. In CamelCase. More info: https://git.k8s.io/community/contributors/devel/)"
      R"(sig-architecture/api-conventions.md#types-kinds","type":"string"},"metadata":{"allOf":[{"$ref":)"
      R"("#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}],"description":)"
      R"("Standard object's metadata. More info: https://git.k8s.io/community/contributors/devel/)"
      R"(sig-architecture/api-conventions.md#metadata"},"spec":{"properties":{"port":{"anyOf":[{"type":)"
      R"("integer"},{"type":"string"}],"x-kubernetes-int-or-string":true},"size":{"default":5,)"
      R"("format":"int64","minimum":1,"type":"integer"},"tags":{"items":{"enum":["a","b"],"type":)"
      R"("string"},"type":"array","x-kubernetes-list-type":"set"}},"required":["size"],"type":)"
      R"("object","x-kubernetes-validations":[{"message":"too big","rule":"self.size \u003c 10"}]}},)"
      R"("type":"object","x-kubernetes-group-version-kind":[{"group":"platform.acme","kind":"Bucket",)"
      R"("version":"v1"}]})");
  // The list's wording draws on three names of the CRD: "List of buckets" uses the plural, and
  // "BucketList is a list of Bucket" uses the list kind and the kind. The items refer to the
  // kind's component and do not repeat its schema.
  EXPECT_EQ(
      json_text(schema(doc, "acme.platform.v1.BucketList")),
      R"({"description":"BucketList is a list of Bucket","properties":{"apiVersion":{"description":)"
      R"("APIVersion defines the versioned schema of this representation of an object. Servers should )"
      R"(convert recognized schemas to the latest internal value, and may reject unrecognized values. )"
      R"(More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md)"
      R"(#resources","type":"string"},"items":{"description":"List of buckets. More info: )"
      R"(https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md","items":)"
      R"({"$ref":"#/components/schemas/acme.platform.v1.Bucket"},"type":"array"},"kind":{"description":)"
      R"("Kind is a string value representing the REST resource this object represents. Servers may )"
      R"(infer this from the endpoint the client submits requests to. Cannot be updated. In CamelCase. )"
      R"(More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md)"
      R"(#types-kinds","type":"string"},"metadata":{"allOf":[{"$ref":"#/components/schemas/)"
      R"(io.k8s.apimachinery.pkg.apis.meta.v1.ListMeta"}],"description":"Standard list metadata. More )"
      R"(info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md)"
      R"(#types-kinds"}},"required":["items"],"type":"object","x-kubernetes-group-version-kind":[)"
      R"({"group":"platform.acme","kind":"BucketList","version":"v1"}]})");
}

// Apart from the row without a schema, each row breaks a structural rule or uses an unknown type.
// The type 'null' is quoted so that YAML reads a string and not a null; has_invalid_types() is the
// check that catches it, as the structural check only asks for some type.
TEST(BuildOpenAPIV3, SchemasThatAreNotStructuralGiveABareObject) {
  const struct {
    std::string_view name, schema;
  } cases[] = {
      {"no schema", ""},
      {"a property without a type", "        type: object\n        properties: {a: {}}\n"},
      {"an array without item type",
       "        type: object\n        properties: {a: {type: array, items: {}}}\n"},
      {"a root that is not an object", "        type: string\n"},
      {"a root without a type", "        properties: {a: {type: string}}\n"},
      {"an int-or-string with a type",
       "        type: object\n        properties: {a: {type: string, x-kubernetes-int-or-string: true}}\n"},
      {"a type no schema has", "        type: object\n        properties: {a: {type: 'null'}}\n"},
      {"a value validation with a type",
       "        type: object\n        properties: {a: {type: string, anyOf: [{type: string}]}}\n"},
      {"a value validation over an undeclared field",
       "        type: object\n        properties: {a: {type: object, allOf: [{properties: {b: "
       "{minLength: 1}}}]}}\n"},
      {"metadata restricting more than the name",
       "        type: object\n        properties: {metadata: {type: object, properties: "
       "{labels: {type: object}}}}\n"},
      {"an embedded resource that is not an object",
       "        type: object\n        properties: {a: {type: string, x-kubernetes-embedded-resource: true}}\n"},
      {"items as a list",
       "        type: object\n        properties: {a: {type: array, items: [{type: string}]}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same exact text for every row shows that nothing of the refused schema is left, and that
    // the object fields are not added to a bare object either.
    EXPECT_EQ(json_text(schema(document(bucket(c.schema)), "acme.platform.v1.Bucket")),
              R"({"type":"object","x-kubernetes-group-version-kind":[{"group":"platform.acme",)"
              R"("kind":"Bucket","version":"v1"}]})");
  }
}

// Calls structural_json() directly, so the results hold none of the fields and references that the
// document's kind schema gains afterwards.
TEST(StructuralJSON, KeepsWhatAStructuralSchemaKeeps) {
  const struct {
    std::string_view name, schema, want;
  } cases[] = {
      {"value validations that only constrain stay",
       "{type: object, properties: {a: {type: string}}, anyOf: [{required: [a]}], not: {properties: "
       "{a: {pattern: x}}}}",
       R"({"type":"object","anyOf":[{"required":["a"]}],"not":{"properties":{"a":{"pattern":"x"}}},)"
       R"("properties":{"a":{"type":"string"}}})"},
      {"an int-or-string already spelled out stays as it is",
       "{x-kubernetes-int-or-string: true, anyOf: [{type: integer}, {type: string}]}",
       R"({"anyOf":[{"type":"integer"},{"type":"string"}],"x-kubernetes-int-or-string":true})"},
      {"an int-or-string with other anyOf gets its pattern first in allOf",
       "{x-kubernetes-int-or-string: true, anyOf: [{pattern: '^a'}, {maxLength: 2}]}",
       R"({"allOf":[{"anyOf":[{"type":"integer"},{"type":"string"}]}],"anyOf":[{"pattern":"^a"},)"
       R"({"maxLength":2}],"x-kubernetes-int-or-string":true})"},
      {"documentation keywords go",
       "{type: object, externalDocs: {url: 'https://example.org'}, example: {a: 1}, title: T}",
       R"({"title":"T","type":"object"})"},
      {"unknown fields kept only when true",
       "{type: object, properties: {a: {type: object, x-kubernetes-preserve-unknown-fields: true}}}",
       R"({"type":"object","properties":{"a":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = kube::decode_yaml<k8s::JSONSchemaProps>(c.schema);
    ASSERT_TRUE(s) << s.error().text();
    // structural_json() does not check its input, so each row first shows that its schema is one
    // the function is meant for.
    EXPECT_TRUE(is_structural(*s));
    json::Value got = structural_json(*s);
    // Both sides are sorted before they are compared, so the rows may write their keys in any
    // order.
    sort_keys(got);
    auto want = json::parse(c.want);
    ASSERT_TRUE(want);
    sort_keys(*want);
    EXPECT_EQ(json_text(got), json_text(*want));
  }
}

TEST(BuildOpenAPIV3, EmbeddedResourcesGetTheObjectFields) {
  // The embedded resource sits in the items of an array two properties down, so the walk has to
  // pass through both `properties` and `items` to find it. It lists `kind` as required but not
  // `apiVersion`, and has one property of its own.
  const openapi::Document doc = document(bucket(
      "        type: object\n"
      "        properties:\n"
      "          spec:\n"
      "            type: object\n"
      "            properties:\n"
      "              templates:\n"
      "                type: array\n"
      "                items:\n"
      "                  type: object\n"
      "                  x-kubernetes-embedded-resource: true\n"
      "                  required: [kind]\n"
      "                  properties: {spec: {type: object}}\n"));
  const json::Value& s = schema(doc, "acme.platform.v1.Bucket");
  const json::Value* items = s.find("properties")->find("spec")->find("properties")->find(
      "templates")->find("items");
  ASSERT_NE(items, nullptr);
  // The existing entry stays first and the absent one is appended. The order is not alphabetical,
  // because sort_keys() leaves arrays in place.
  EXPECT_EQ(json_text(*items->find("required")), R"(["kind","apiVersion"])");
  const json::Value& props = *items->find("properties");
  EXPECT_EQ(json_text(*props.find("metadata")->find("allOf")),
            R"([{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}])");
  // Only the first word differs from the root's text: "APIVersion" becomes "apiVersion", and
  // "Kind" below becomes "kind".
  EXPECT_TRUE(props.find("apiVersion")->find("description")->as_string().starts_with(
      "apiVersion defines the versioned schema"));
  EXPECT_TRUE(props.find("kind")->find("description")->as_string().starts_with(
      "kind is a string value"));
  // The resource's own property stays beside the three added ones, and the marker that caused the
  // additions is kept as well.
  EXPECT_NE(props.find("spec"), nullptr);
  EXPECT_EQ(json_text(*items->find("x-kubernetes-embedded-resource")), "true");
}

// Schemas nested as deep as a CRD the readers take may hold, items in items
// and properties in properties, become the kind's schema on a thread of an
// ordinary stack: the checks, the clean-up and the sorting go down on a deep
// one.
TEST(BuildOpenAPIV3, SchemasAsDeepAsTheReadersTakeFromAnyThread) {
  // `open` and `close` are the text wrapped around the schema at each level, so they have to
  // balance.
  struct Case {
    const char* name;
    std::string open, close;
    int levels;
    int nesting;  // of the document, each level
  };
  // Levels of items add one JSON object each, while levels of properties add two, the schema and
  // its map of fields. Half as many levels therefore reach about the same depth: 9990 x 1 against
  // 4990 x 2 = 9980.
  const Case cases[] = {
      {"items", R"({"type":"array","items":)", "}", 9990, 1},
      {"properties", R"({"type":"object","properties":{"a":)", "}}", 4990, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from the inside out: the innermost string schema is wrapped once per level.
    std::string spec = R"({"type":"string"})";
    for (int i = 0; i < c.levels; ++i) spec = c.open + spec + c.close;
    const auto crd = kube::decode_json<k8s::CustomResourceDefinition>(
        R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",)"
        R"("metadata":{"name":"buckets.platform.acme"},"spec":{"group":"platform.acme",)"
        R"("names":{"kind":"Bucket","listKind":"BucketList","plural":"buckets"},)"
        R"("scope":"Namespaced","versions":[{"name":"v1","served":true,"storage":true,)"
        R"("schema":{"openAPIV3Schema":{"type":"object","properties":{"spec":)" +
        spec + "}}}}]}}");
    ASSERT_TRUE(crd) << crd.error().text();
    // Declared outside the lambda because a failed ASSERT in there returns from the lambda only.
    // It then stays 0 and the final comparison fails as well.
    std::size_t nesting = 0;
    // Only the build and the measuring run on the small stack; the CRD is decoded before, on the
    // test's own thread.
    depth::testing::on_small_stack([&] {
      auto doc = build_openapi_v3(*crd, "v1");
      ASSERT_TRUE(doc) << doc.error().text();
      const json::Value& kind = schema(*doc, "acme.platform.v1.Bucket");
      const json::Value* s = kind.find("properties");
      s = s ? s->find("spec") : nullptr;
      // The bare object schema has no `properties`, so a fallback would already show here. The
      // printed text is cut to 200 characters because the schema may be huge.
      ASSERT_NE(s, nullptr) << json_text(kind).substr(0, 200);
      nesting = json::nesting(*s);
    });
    // The spec's schema is there whole, not the bare object of a schema that
    // is not structural.
    EXPECT_EQ(nesting, static_cast<std::size_t>(c.levels * c.nesting + 1));
  }
}

TEST(SchemaName, ReversesTheGroupsLabels) {
  // Besides the ordinary groups, a single label stays as it is, and an empty group counts as one
  // empty label, so the name starts with the dot that would follow the group.
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"platform.acme", "v1", "Bucket", "acme.platform.v1.Bucket"},
      {"a.b.example.org", "v1beta1", "X", "org.example.b.a.v1beta1.X"},
      {"acme", "v1", "Bucket", "acme.v1.Bucket"},
      {"", "v1", "Bucket", ".v1.Bucket"},
  };
  for (const auto& [group, version, kind, want] : cases) {
    EXPECT_EQ(schema_name(group, version, kind), want);
  }
}

}  // namespace
}  // namespace velmora::internal::crd
