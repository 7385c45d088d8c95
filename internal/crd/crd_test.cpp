/*
 * Checks the conversion of CRDs to OpenAPI documents and of VRDs to CRD files, using two inline
 * YAML fixtures and a fresh in-memory file system for each case that writes. The first tests call
 * to_openapi() on a decoded record and look at both the documents and the changed record. The
 * later ones go through files_to_openapi() and process_vrd(), comparing paths, contents and error
 * texts, and checking after most failures that nothing was written. Some comparisons also run an
 * outside YAML converter, when one is configured.
 */
#include "internal/crd/crd.h"

#include <gtest/gtest.h>

#include "internal/crd/builder.h"
#include "platform/json/encode.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/yaml/emitter.h"

namespace velmora::internal::crd {
namespace {

// Set at compile time and handed to yamlref() as its first argument. When it is empty, the
// comparisons with the converter's output are skipped and the remaining checks still run.
constexpr std::string_view kYamlref = VELMORA_GOREF_YAMLREF;

// The two versions differ on purpose. In v1alpha1, `template`, the values of `labels` and the
// elements of `items` carry both marks, one for each way the schema walk descends, while
// `selector` has only the embedded mark and must not be converted. v1 declares neither
// `apiVersion` nor `kind`, so there those properties come from the builder.
constexpr std::string_view kBuckets = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: buckets.platform.acme
spec:
  group: platform.acme
  names: {kind: Bucket, listKind: BucketList, plural: buckets, singular: bucket}
  scope: Namespaced
  versions:
  - name: v1alpha1
    served: true
    storage: false
    schema:
      openAPIV3Schema:
        type: object
        properties:
          apiVersion: {type: string}
          kind: {type: string}
          spec:
            type: object
            properties:
              template:
                type: object
                x-kubernetes-embedded-resource: true
                x-kubernetes-preserve-unknown-fields: true
              selector:
                type: object
                x-kubernetes-embedded-resource: true
                properties: {spec: {type: object}}
              labels:
                type: object
                additionalProperties:
                  type: object
                  x-kubernetes-embedded-resource: true
                  x-kubernetes-preserve-unknown-fields: true
              items:
                type: array
                items:
                  type: object
                  x-kubernetes-embedded-resource: true
                  x-kubernetes-preserve-unknown-fields: true
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, properties: {size: {type: integer}}}
)";

// Decodes a new record on every call, because to_openapi() changes the one it is given and tests
// also edit theirs.
CustomResourceDefinition buckets() {
  auto crd = kube::decode_yaml<CustomResourceDefinition>(kBuckets);
  EXPECT_TRUE(crd) << crd.error().text();
  return *crd;
}

// Comparing encoded text rather than values makes key order part of what is checked.
std::string json_of(const json::Value& v) { return json::encode(v).value(); }

// An absent property gives a static placeholder, so the returned reference stays valid and a
// comparison fails with a readable difference instead of following a null pointer.
const json::Value& property(const json::Value& schema, std::string_view name) {
  static const json::Value missing = "missing";
  const json::Value* props = schema.find("properties");
  const json::Value* p = props ? props->find(name) : nullptr;
  return p ? *p : missing;
}

TEST(ToOpenAPI, GivesOneDocumentPerVersionWithApiVersionAndKindFixed) {
  CustomResourceDefinition crd = buckets();
  auto docs = to_openapi(crd);
  ASSERT_TRUE(docs) << docs.error().text();
  ASSERT_EQ(docs->size(), 2u);
  for (const std::string version : {"v1alpha1", "v1"}) {
    SCOPED_TRACE(version);
    const openapi::Document& doc = docs->at(version);
    // The group is reversed in component names, platform.acme becoming acme.platform, but keeps
    // its normal order in the `apiVersion` value below.
    const json::Value& kind = *doc.components->schemas.find("acme.platform." + version + ".Bucket");
    const std::string api_version = "platform.acme/" + version;
    // v1 carries a description because the builder supplied the property; v1alpha1 declared its
    // own without one. In v1 the expected text has `default` before `description` and `enum` after
    // it, which holds only if the keys are sorted once the two new ones are set.
    EXPECT_EQ(json_of(property(kind, "apiVersion")),
              version == "v1" ? R"({"default":")" + api_version +
                                    R"(","description":"APIVersion defines the versioned schema )"
                                    R"(of this representation of an object. Servers should convert )"
                                    R"(recognized schemas to the latest internal value, and may )"
                                    R"(reject unrecognized values. More info: https://git.k8s.io/)"
                                    R"(community/contributors/devel/sig-architecture/)"
                                    R"(api-conventions.md#resources","enum":[")" +
                                    api_version + R"("],"type":"string"})"
                              : R"({"default":")" + api_version + R"(","enum":[")" + api_version +
                                    R"("],"type":"string"})");
    EXPECT_EQ(property(kind, "kind").find("default")->as_string(), "Bucket");
    EXPECT_EQ(json_of(*property(kind, "kind").find("enum")), R"(["Bucket"])");
    // Every other component is as the builder makes it.
    auto plain = build_openapi_v3(crd, version);
    // `crd` was already rewritten by to_openapi(), so this second build starts from the same
    // schemas, and any difference can only come from fixing `apiVersion` and `kind`.
    ASSERT_TRUE(plain);
    for (const auto& [name, s] : plain->components->schemas) {
      // Skips just the kind's own schema, the one that is meant to differ. A name ending in
      // ".BucketList" does not match and is compared.
      if (name.ends_with(".Bucket")) continue;
      EXPECT_EQ(*doc.components->schemas.find(name), s) << name;
    }
  }
}

TEST(ToOpenAPI, MakesFreeFormEmbeddedResourcesPlainObjects) {
  CustomResourceDefinition crd = buckets();
  auto docs = to_openapi(crd);
  ASSERT_TRUE(docs) << docs.error().text();
  // The record itself was changed.
  const auto& spec = crd.spec.versions[0].schema->open_api_v3_schema->properties.find("spec");
  // versions[0] is v1alpha1, the version with the marked nodes.
  const auto* template_ = spec->properties.find("template");
  EXPECT_FALSE(template_->x_embedded_resource);
  EXPECT_FALSE(template_->x_preserve_unknown_fields);
  EXPECT_TRUE(template_->additional_properties->allows);
  const json::Value& kind = *docs->at("v1alpha1").components->schemas.find(
      "acme.platform.v1alpha1.Bucket");
  const json::Value& props = property(kind, "spec");
  // The whole object is compared, so a leftover x-kubernetes mark or a `metadata` property added
  // by the builder would fail here. The next two checks do the same for nodes reached through
  // additionalProperties and through items.
  EXPECT_EQ(json_of(property(props, "template")), R"({"additionalProperties":true,"type":"object"})");
  EXPECT_EQ(json_of(*property(props, "labels").find("additionalProperties")),
            R"({"additionalProperties":true,"type":"object"})");
  EXPECT_EQ(json_of(*property(props, "items").find("items")),
            R"({"additionalProperties":true,"type":"object"})");
  // Marked only as an embedded resource: keeps its mark and gets the object fields.
  const json::Value& selector = property(props, "selector");
  // The builder adds `metadata` and `required` to a node that is still marked as embedded. The
  // converted nodes above lack both because they lost the mark before building.
  EXPECT_EQ(json_of(*selector.find("x-kubernetes-embedded-resource")), "true");
  EXPECT_NE(property(selector, "metadata").find("allOf"), nullptr);
  EXPECT_EQ(json_of(*selector.find("required")), R"(["kind","apiVersion"])");
}

TEST(ToOpenAPI, WithoutAGroupTheVersionAloneIsTheAPIVersion) {
  CustomResourceDefinition crd = buckets();
  crd.spec.group.clear();
  auto docs = to_openapi(crd);
  ASSERT_TRUE(docs) << docs.error().text();
  // With an empty reversed group the component name keeps its leading dot, while the `apiVersion`
  // value is "v1" and not "/v1".
  const json::Value* kind = docs->at("v1").components->schemas.find(".v1.Bucket");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(property(*kind, "apiVersion").find("default")->as_string(), "v1");
}

TEST(ToOpenAPI, ACRDWithoutVersionsFails) {
  CustomResourceDefinition crd = buckets();
  // An empty list and, further down, an absent one must give the same error. Both also pass
  // through the loop that rewrites schemas, which runs before the check.
  crd.spec.versions = kube::List<apis::k8s::apiextensions::v1::CustomResourceDefinitionVersion>::
      empty_list();
  auto docs = to_openapi(crd);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().text(), "crd has no versions");
  crd.spec.versions.reset();
  EXPECT_EQ(to_openapi(crd).error().text(), "crd has no versions");
}

TEST(FilesToOpenAPI, WritesEachVersionAsTheGoReferenceWritesIt) {
  auto fs = fs::new_memory_filesystem();
  auto names = files_to_openapi(*fs, kBuckets, "apis/buckets.yaml");
  ASSERT_TRUE(names) << names.error().text();
  // v1 comes first although the fixture lists v1alpha1 first, since the names follow the sorted
  // version map.
  EXPECT_EQ(*names, (std::vector<std::string>{"platform_acme_v1_bucket.yaml",
                                              "platform_acme_v1alpha1_bucket.yaml"}));
  // files_to_openapi() decodes its own record, so the expected documents are made from a separate
  // one.
  CustomResourceDefinition crd = buckets();
  auto docs = to_openapi(crd);
  ASSERT_TRUE(docs);
  for (const auto& [version, doc] : *docs) {
    SCOPED_TRACE(version);
    const std::string written = *fs->read_file("platform_acme_" + version + "_bucket.yaml");
    EXPECT_EQ(*fs->permissions("platform_acme_" + version + "_bucket.yaml"), 0644u);
    const std::string json = json_of(kube::encode(doc));
    EXPECT_EQ(written, *yaml::emit(kube::encode(doc)));
    if (kYamlref.empty()) continue;
    EXPECT_EQ(written, kube::testing::yamlref(kYamlref, "json", "yaml", json));
    // And back: the YAML reads as the same document.
    auto back = kube::testing::yamlref(kYamlref, "yaml", "json", written);
    ASSERT_TRUE(back);
    auto reread = kube::decode_json<openapi::Document>(*back);
    ASSERT_TRUE(reread) << reread.error().text();
    EXPECT_EQ(json_of(kube::encode(*reread)), json);
  }
}

TEST(FilesToOpenAPI, SaysWhyItCannot) {
  // `want` is matched as a prefix, because the YAML case ends in the parser's own message. In the
  // last case the kind is lowercased and joined into "a_v1_../../../x.yaml". Its first ".."
  // belongs to the name "a_v1_..", the second cancels that element, and the third climbs out of
  // the root.
  const struct {
    std::string_view name;
    std::string data;
    std::string want;
  } cases[] = {
      {"not YAML", "kind: [", "failed to unmarshal CRD file \"crd.yaml\": error converting YAML to JSON: "},
      {"no versions", "spec: {group: g, names: {kind: K}}\n", "crd has no versions"},
      {"a kind that climbs out of the directory",
       "spec:\n  group: a\n  names: {kind: ../../../X, plural: xs}\n  versions: [{name: v1}]\n",
       "failed to write OpenAPI file: refusing to write \"a_v1_../../../x.yaml\" outside \".\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = fs::new_memory_filesystem();
    auto got = files_to_openapi(*fs, c.data, "crd.yaml");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    // Holds for each case here, as every one fails before its first write.
    EXPECT_EQ(*fs->read_dir("."), std::vector<std::string>{});
  }
}

// Ends inside `spec` with a newline, so a test can add a field to `spec` by appending a line
// indented by two spaces. It names no list kind, which leaves the default to be filled in.
constexpr std::string_view kVRD = R"(apiVersion: apiextensions.velmora.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xbuckets.platform.acme
spec:
  group: platform.acme
  names: {kind: XBucket, plural: xbuckets}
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

TEST(ProcessVRD, WritesTheDerivedCRDs) {
  const std::string with_claim =
      std::string(kVRD) + "  claimNames: {kind: Bucket, plural: buckets}\n";
  // An empty `claim` means that no claim path and no second file are expected. For the v2 case,
  // the first "/v1" in the text is the one in the apiVersion line, so the replacement changes only
  // that; the result must be the same path as for v1.
  const struct {
    std::string_view name;
    std::string data;
    std::string composite, claim;
  } cases[] = {
      {"no claim", std::string(kVRD), "workdir/xbuckets.platform.acme.yaml", ""},
      {"a claim", with_claim, "workdir/xbuckets.platform.acme.yaml",
       "workdir/buckets.platform.acme.yaml"},
      {"a v2 document", std::string(kVRD).replace(kVRD.find("/v1"), 3, "/v2") +
                            "  scope: Namespaced\n",
       "workdir/xbuckets.platform.acme.yaml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = fs::new_memory_filesystem();
    ASSERT_TRUE(fs->mkdir_all("workdir", 0755));
    auto files = process_vrd(*fs, c.data, "apis/xbuckets.yaml", "workdir");
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(files->composite_crd_path, c.composite);
    EXPECT_EQ(files->claim_crd_path, c.claim);
    // Counting the entries catches an extra file that neither returned path mentions.
    EXPECT_EQ(fs->read_dir("workdir")->size(), c.claim.empty() ? 1u : 2u);
    for (const std::string& path : {files->composite_crd_path, files->claim_crd_path}) {
      if (path.empty()) continue;
      const std::string yaml = *fs->read_file(path);
      auto crd = kube::decode_yaml<CustomResourceDefinition>(yaml);
      ASSERT_TRUE(crd) << crd.error().text();
      EXPECT_EQ(crd->type_meta.api_version, "apiextensions.k8s.io/v1");
      EXPECT_EQ(crd->type_meta.kind, "CustomResourceDefinition");
      // Neither VRD name set gives a list kind, so XBucket must become XBucketList and Bucket must
      // become BucketList.
      EXPECT_EQ(crd->spec.names.list_kind, crd->spec.names.kind + "List");
      EXPECT_EQ(path, "workdir/" + crd->metadata.name + ".yaml");
      if (!kYamlref.empty()) {
        EXPECT_EQ(yaml, kube::testing::yamlref(kYamlref, "json", "yaml", *kube::encode_json(*crd)));
      }
      // The derived CRD converts in turn.
      EXPECT_TRUE(to_openapi(*crd));
    }
  }
}

// The VRD's name is quoted cut to its first bytes and how long it was, here and where
// the derivation says why.
TEST(ProcessVRD, NamesALongVRDCut) {
  // 1 << 20 is 1048576 bytes, far above the 256 that the quoted form keeps, and the full length is
  // given after the cut.
  const std::string huge(1 << 20, 'n');
  const std::string cut = "\"" + std::string(256, 'n') + "\"... (1048576 bytes)";
  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->mkdir_all("workdir", 0755));
  // The version has no schema, which makes the derivation fail. The name then appears twice, once
  // from create_crd_from_vrd() and once from the error it wraps, and both must be cut.
  auto got =
      process_vrd(*fs,
                  "metadata: {name: " + huge +
                      "}\nspec: {group: g, names: {kind: X, plural: xs}, versions: [{name: v1}]}\n",
                  "apis/x.yaml", "workdir");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot derive composite CRD from VRD " + cut +
                                    " for Composite Resource: cannot generate CRD for "
                                    "\"Composite Resource\" " +
                                    cut + ": custom resource validation cannot be nil");
}

TEST(ProcessVRD, SaysWhyItCannot) {
  std::string escaping(kVRD);
  // "xbuckets.platform.acme" is 22 characters long and occurs first as the metadata name, so only
  // the name of the VRD changes.
  escaping.replace(escaping.find("xbuckets.platform.acme"), 22, "../../escape");
  // The clash is found when the claim is derived, after the composite has succeeded. In the next
  // case both derive, and the claim's name is its plural joined to the group,
  // "../../buckets.platform.acme". The composite's name is valid there, so only the early check of
  // the claim path keeps its file from being written.
  const struct {
    std::string_view name;
    std::string data;
    std::string want;
  } cases[] = {
      {"not YAML", "spec: [", "failed to unmarshal VRD file \"apis/x.yaml\": error converting YAML to JSON: "},
      {"a version without a schema",
       "metadata: {name: xs.g}\nspec: {group: g, names: {kind: X, plural: xs}, versions: [{name: v1}]}\n",
       "cannot derive composite CRD from VRD \"xs.g\" for Composite Resource: cannot generate CRD "
       "for \"Composite Resource\" \"xs.g\""},
      {"claim names that clash",
       std::string(kVRD) + "  claimNames: {kind: XBucket, plural: xbuckets}\n",
       "cannot derive composite CRD from VRD \"xbuckets.platform.acme\" for Composite Resource "
       "Claim: invalid resource claim names"},
      {"a claim name that climbs out: nothing is written",
       std::string(kVRD) + "  claimNames: {kind: Bucket, plural: ../../buckets}\n",
       "invalid file name \"../../buckets.platform.acme\" from an object name: "},
      {"a name that climbs out of the output directory", escaping,
       "invalid file name \"../../escape\" from an object name: a lowercase RFC 1123 subdomain "
       "must consist of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = fs::new_memory_filesystem();
    ASSERT_TRUE(fs->mkdir_all("workdir", 0755));
    auto got = process_vrd(*fs, c.data, "apis/x.yaml", "workdir");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    EXPECT_EQ(*fs->read_dir("workdir"), std::vector<std::string>{});
    // Looking at the root as well shows that nothing was written beside the output directory.
    EXPECT_EQ(*fs->read_dir("."), std::vector<std::string>{"workdir"});
  }
}

}  // namespace
}  // namespace velmora::internal::crd
