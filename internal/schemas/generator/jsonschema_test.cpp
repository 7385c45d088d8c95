/*
 * Checks the JSON Schema conversion on two levels: oapi_schema_to_json_schema() called directly on
 * parsed JSON, and the generator from new_json_generator() run over CRDs on disk and OpenAPI
 * documents in memory. The direct tests compare whole results or error texts, and one also bounds
 * the memory a deep schema takes. The generator tests look into the returned file system for file
 * names, contents and permissions. In those, a successful result holding a null pointer means that
 * nothing was found to generate, which is distinct from an error.
 */
#include "internal/schemas/generator/jsonschema.h"

#include <gtest/gtest.h>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/generator/generator.h"
#include "internal/schemas/generator/generator_for_test.h"
#include "platform/fs/base_path.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "test/allocs/allocs.h"

namespace velmora::internal::schemas::generator {
namespace {

TEST(JSONSchema, ConvertsAndTightens) {
  struct Case {
    std::string_view name, in, want;  // want "" refuses
  };
  // In the bounds case, minimum 0 with exclusiveMinimum true becomes exclusiveMinimum 0 and
  // minimum disappears, while maximum 9 with exclusiveMaximum false keeps maximum 9 and loses the
  // flag. In the references case there is no type object, so nothing is closed, and "other.json"
  // stays as written because it lacks the component prefix.
  const Case cases[] = {
      {"objects take no undeclared keys; keyword order is the model's",
       R"({"type":"object","properties":{"b":{"type":"string","nullable":true,"x-kubernetes-list-type":"atomic"},"a":{"type":"integer","example":1}},"required":["b"],"description":"d"})",
       R"({"type":"object","required":["b"],"properties":{"b":{"type":"string"},"a":{"type":"integer"}},"additionalProperties":false,"description":"d"})"},
      {"additionalProperties true stays",
       R"({"type":"object","additionalProperties":true})", R"({"type":"object","additionalProperties":true})"},
      {"an object that keeps unknown fields takes them",
       R"({"type":"object","x-kubernetes-preserve-unknown-fields":true})",
       R"({"type":"object","additionalProperties":true})"},
      {"references become sibling files, through allOf, items and maps",
       R"({"allOf":[{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}],"items":{"$ref":"#/components/schemas/a.b.C"},"additionalProperties":{"$ref":"other.json"}})",
       R"({"allOf":[{"$ref":"io-k8s-apimachinery-pkg-apis-meta-v1-ObjectMeta.schema.json"}],"items":{"$ref":"a-b-C.schema.json"},"additionalProperties":{"$ref":"other.json"}})"},
      {"exclusive bounds in JSON Schema's form",
       R"({"type":"number","minimum":0,"exclusiveMinimum":true,"maximum":9,"exclusiveMaximum":false})",
       R"({"type":"number","maximum":9,"exclusiveMinimum":0})"},
      {"int-or-string written as a format",
       R"({"type":"string","format":"int-or-string","description":"d"})",
       R"({"anyOf":[{"type":"integer"},{"type":"string"}],"description":"d"})"},
      {"nested object under not and oneOf", R"({"not":{"type":"object"},"oneOf":[{"type":"object"}]})",
       R"({"oneOf":[{"type":"object","additionalProperties":false}],"not":{"type":"object","additionalProperties":false}})"},
      {"items as a list", R"({"type":"array","items":[{"type":"string"}]})", ""},
      {"a length that is text", R"({"type":"string","maxLength":"5"})", ""},
      {"a negative count", R"({"type":"array","minItems":-1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = json::parse(c.in);
    ASSERT_TRUE(in.has_value());
    auto got = oapi_schema_to_json_schema(*in);
    // A refused case has no value to compare, so it checks the error code and moves on before got
    // is dereferenced.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Compares encoded text, not values, so the order of the keywords is part of what is expected:
    // required comes before properties in the first case although the input has them the other way
    // round.
    EXPECT_EQ(*json::encode(*got), c.want);
  }
}

TEST(JSONSchema, DeepSchemasAreReadWhereTheyAre) {
  // Items of items 2000 deep: a copy of each level's schema before it is
  // converted would copy all the levels below it, some 200 MB in all.
  constexpr int kLevels = 2000;
  // Builds the text from the inside out: the leaf is wrapped kLevels times, so it ends up as the
  // innermost items. The result is parsed without a check, so the leaf must be valid JSON.
  const auto deep = [&](std::string_view leaf) {
    std::string out(leaf);
    for (int i = 0; i < kLevels; ++i) out = R"({"type":"array","items":)" + out + "}";
    return *json::parse(out);
  };
  // The leaf holds a bound that must change form, so the comparison below also proves that the
  // conversion reached the last level.
  const json::Value in = deep(R"({"type":"number","minimum":0,"exclusiveMinimum":true})");
  // Starts as an error so that the assertion after the measurement fails if the lambda never
  // assigned a result.
  Result<json::Value> got = fail("not converted");
  const testing::Held held = testing::held_by([&] { got = oapi_schema_to_json_schema(in); });
  ASSERT_TRUE(got) << got.error().text();
  // 4 << 20 is 4194304 bytes, about 2 KB for each of the 2000 levels. That leaves room for the
  // converted tree but not for a copy of the remaining levels at every step.
  EXPECT_LT(held.most, std::size_t{4} << 20);
  EXPECT_EQ(*got, deep(R"({"type":"number","exclusiveMinimum":0})"));
  // A refusal names the path down to the keyword.
  auto refused = oapi_schema_to_json_schema(deep(R"({"type":"string","maxLength":"5"})"));
  ASSERT_FALSE(refused);
  // The path starts at "schema" and gains ".items" per level; at a depth of one the message would
  // read "schema.items: cannot take maxLength of type string".
  std::string path = "schema";
  for (int i = 0; i < kLevels; ++i) path += ".items";
  EXPECT_EQ(refused.error().text(), path + ": cannot take maxLength of type string");
}

TEST(JSONSchema, CRDsGiveOneFilePerComponentSchema) {
  fs::BasePathFileSystem in{"testdata/crds"};
  NoRunner runner;
  auto g = new_json_generator();
  EXPECT_EQ(g->language(), "json");
  auto out = g->generate_from_crd(Ctx{}, in, runner);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_NE(*out, nullptr);
  const std::vector<std::string> files = files_of(**out);
  // The API group appears reversed in these names: platform.acme/v1 with kind Bucket gives
  // acme.platform.v1.Bucket, whose dots then become dashes. List kinds and the Kubernetes types
  // that are referred to get files of their own.
  for (std::string_view want : {"models/acme-platform-v1-Bucket.schema.json", "models/acme-platform-v1beta1-Bucket.schema.json",
                                "models/acme-platform-v1-BucketList.schema.json", "models/acme-platform-v1-Table.schema.json",
                                "models/io-acme-platform-v1alpha1-XNetwork.schema.json",
                                "models/io-acme-platform-v1alpha1-Network.schema.json",
                                "models/io-k8s-apimachinery-pkg-apis-meta-v1-ObjectMeta.schema.json",
                                "models/io-k8s-api-autoscaling-v1-Scale.schema.json"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), want), files.end()) << want;
  }
  EXPECT_EQ(std::find(files.begin(), files.end(), "models/acme-platform-v1-Upper.schema.json"), files.end());
  auto bucket = (*out)->read_file("models/acme-platform-v1-Bucket.schema.json");
  ASSERT_TRUE(bucket.has_value());
  // Searches the raw text, so it relies on the compact encoding without spaces. It also fixes that
  // the reference sits inside allOf and already names the sibling file.
  EXPECT_NE(bucket->find(R"("metadata":{"allOf":[{"$ref":"io-k8s-apimachinery-pkg-apis-meta-v1-ObjectMeta.schema.json"}])"),
            std::string::npos)
      << *bucket;
  // The enum holds this one version, so an object that states another apiVersion does not match
  // the schema.
  EXPECT_NE(bucket->find(R"("apiVersion":{"type":"string","enum":["platform.acme/v1"])"), std::string::npos) << *bucket;
}

TEST(JSONSchema, OpenAPIDocumentsByExactExtension) {
  auto docs = fs::new_memory_filesystem();
  const std::string doc = R"({"openapi":"3.0.0","info":{},"paths":{},"components":{"schemas":{"a.v1.K":{"type":"object"}}}})";
  // Three files that must be passed over without an error: a valid document whose extension
  // differs in case, JSON that is not an OpenAPI document, and text that does not parse.
  ASSERT_TRUE(docs->write_file("spec.JSON", doc, 0644));
  ASSERT_TRUE(docs->write_file("other.json", R"({"just": "json"})", 0644));
  ASSERT_TRUE(docs->write_file("broken.json", "{", 0644));
  NoRunner runner;
  auto g = new_json_generator();
  auto none = g->generate_from_openapi(Ctx{}, *docs, runner);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(*none, nullptr);
  auto nothing = g->generate_from_crd(Ctx{}, *docs, runner);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, nullptr);

  ASSERT_TRUE(docs->mkdir_all("sub", 0755));
  // The same document under the exact extension is now found, in a subdirectory as well. The
  // directory leaves no trace in the output name, which comes from the schema name alone.
  ASSERT_TRUE(docs->write_file("sub/spec.json", doc, 0644));
  auto out = g->generate_from_openapi(Ctx{}, *docs, runner);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_NE(*out, nullptr);
  EXPECT_EQ(files_of(**out), std::vector<std::string>{"models/a-v1-K.schema.json"});
  EXPECT_EQ(*(*out)->read_file("models/a-v1-K.schema.json"), R"({"type":"object","additionalProperties":false})");
  // The mask keeps only the permission bits for the comparison.
  EXPECT_EQ(*(*out)->permissions("models/a-v1-K.schema.json") & 0777, 0644u);

  // sub/spec.json is still there and still converts, so this shows that one schema that cannot be
  // converted fails the whole run, with an error naming that schema.
  ASSERT_TRUE(docs->write_file("bad.json",
                               R"({"openapi":"3.0.0","info":{},"paths":{},"components":{"schemas":{"a.v1.Bad":{"type":"array","items":[]}}}})",
                               0644));
  auto bad = g->generate_from_openapi(Ctx{}, *docs, runner);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("failed to generate jsonschema for a.v1.Bad: ")) << bad.error().text();

  // A schema name is one file name: it cannot place a file elsewhere.
  auto climbing = fs::new_memory_filesystem();
  ASSERT_TRUE(climbing->write_file(
      "x.json", R"({"openapi":"3.0.0","info":{},"paths":{},"components":{"schemas":{"a/../../../etc/x":{}}}})", 0644));
  // The empty schema itself is no obstacle: the expected prefix is "failed to write", not "failed
  // to generate", so the refusal comes when the file is placed. The message carries the name as
  // the document spells it.
  auto refused = g->generate_from_openapi(Ctx{}, *climbing, runner);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("failed to write jsonschema for a/../../../etc/x: "))
      << refused.error().text();
}

}  // namespace
}  // namespace velmora::internal::schemas::generator
