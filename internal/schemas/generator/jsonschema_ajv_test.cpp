// The generated JSON Schema files against ajv, with samples that the CRDs'
// own validation accepts or rejects (strict field validation: unknown fields
// are rejected except where a schema keeps them).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/generator/generator.h"
#include "internal/schemas/generator/generator_for_test.h"
#include "platform/fs/base_path.h"
#include "platform/json/encode.h"
#include "platform/yaml/reader.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::schemas::generator {
namespace {

// Reads a whole sample file, with the path relative to the directory the test runs in. A file that
// cannot be opened yields an empty string rather than a failure here, so a wrong name shows up
// only later, when the sample is parsed or judged.
std::string example(std::string_view name) {
  std::ifstream in("testdata/examples/" + std::string(name) + ".yaml");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// name and schema are views, so what they point at must outlive the samples: string literals, or
// the local string bucket. yaml owns its text because many samples are concatenated on the spot.
struct Sample {
  std::string_view name, schema;
  std::string yaml;
  bool valid;
};

TEST(JSONSchemaAjv, SchemasCompileAndJudgeAsTheCRDs) {
  const std::string peers = VELMORA_JSONSCHEMA_PEERS;
  // A file named "unavailable" in the peers directory turns the test into a skip, and its content
  // becomes the reason shown.
  if (std::filesystem::exists(peers + "/unavailable")) {
    std::ifstream why(peers + "/unavailable");
    GTEST_SKIP() << std::string((std::istreambuf_iterator<char>(why)), std::istreambuf_iterator<char>());
  }
  test::TempDir dir("jsonschema");
  // The generated file systems hold their files under models/, so copying them to the root of the
  // temporary directory puts the schemas in dir.path/models, the directory handed to the checker
  // below.
  fs::BasePathFileSystem out{dir.path};
  NoRunner runner;
  auto g = new_json_generator();
  fs::BasePathFileSystem crds{"testdata/crds"};
  fs::BasePathFileSystem kube{"testdata/kubernetes"};
  // Both passes fill the same output: the samples need schemas from the CRDs as well as from the
  // Kubernetes OpenAPI documents. A successful result may still hold a null pointer when no input
  // was found, hence the second assertion before it is dereferenced.
  for (bool crd_mode : {true, false}) {
    auto r = crd_mode ? g->generate_from_crd(Ctx{}, crds, runner) : g->generate_from_openapi(Ctx{}, kube, runner);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_NE(*r, nullptr);
    ASSERT_TRUE(filesystem::copy_files_between_fs(**r, out).has_value());
  }
  const std::string bucket = "acme-platform-v1-Bucket.schema.json";
  // Ends with a newline inside forProvider, so the indentation of an appended line picks its
  // parent: four spaces add a sibling of region, two spaces a field of spec, none a top-level key.
  // Thus b + "    color: blue\n" sets spec.forProvider.color.
  const std::string b = "apiVersion: platform.acme/v1\nkind: Bucket\nspec:\n  forProvider:\n    region: eu-west-1\n";
  const Sample samples[] = {
      {"the example bucket", bucket, example("bucket"), true},
      {"the smallest bucket", bucket, b, true},
      {"region outside the enum", bucket, "kind: Bucket\nspec: {forProvider: {region: mars}}\n", false},
      {"region missing", bucket, "kind: Bucket\nspec: {forProvider: {versioning: true}}\n", false},
      {"spec missing", bucket, "kind: Bucket\nmetadata: {name: x}\n", false},
      {"unknown field", bucket, b + "    color: blue\n", false},
      {"days below the minimum", bucket, b + "    lifecycleRules: [{days: 0}]\n", false},
      {"prefix too long", bucket, b + "    lifecycleRules: [{days: 1, prefix: " + std::string(65, 'p') + "}]\n", false},
      {"port as a string", bucket, b + "  port: http\n", true},
      {"port as a boolean", bucket, b + "  port: true\n", false},
      {"free-form parameters", bucket, b + "  parameters: {a: {b: [1, x]}}\n", true},
      {"free-form template", bucket, b + "  template: {kind: Pod, extra: 1}\n", true},
      {"tag that is a number", bucket, b + "  tags: {a: 1}\n", false},
      {"another API version", bucket, "apiVersion: platform.acme/v2\nkind: Bucket\nspec: {forProvider: {region: eu-west-1}}\n", false},
      {"condition status outside the enum", bucket, b + "status: {conditions: [{type: Ready, status: Maybe}]}\n", false},
      {"unknown metadata field", bucket, b + "metadata: {name: x, colour: red}\n", false},
      {"capacity on the exclusive bound", "acme-platform-v1-Table.schema.json", "spec: {capacity: 0}\n", false},
      {"capacity above it", "acme-platform-v1-Table.schema.json", "spec: {capacity: 0.5}\n", true},
      {"the example claim", "io-acme-platform-v1alpha1-Network.schema.json", example("network"), true},
      {"cidr against the pattern", "io-acme-platform-v1alpha1-Network.schema.json", "spec: {parameters: {cidr: abc}}\n", false},
      {"claim without parameters", "io-acme-platform-v1alpha1-Network.schema.json", "spec: {}\n", false},
      {"the example deployment", "io-k8s-api-apps-v1-Deployment.schema.json", example("deployment"), true},
      {"container port as text", "io-k8s-api-apps-v1-Deployment.schema.json",
       "spec: {selector: {}, template: {spec: {containers: [{name: a, ports: [{containerPort: x}]}]}}}\n", false},
      {"maxSurge as a boolean", "io-k8s-api-apps-v1-Deployment.schema.json",
       "spec: {selector: {}, template: {}, strategy: {rollingUpdate: {maxSurge: true}}}\n", false},
  };
  std::string lines;
  for (const Sample& s : samples) {
    auto object = yaml::parse(s.yaml);
    ASSERT_TRUE(object.has_value()) << s.name;
    json::Object line{{"name", std::string(s.name)}, {"schema", std::string(s.schema)}, {"object", *object},
                      {"valid", s.valid}};
    // One JSON document per line: the name to report, the schema file to judge against, the object
    // and the expected verdict.
    lines += *json::encode(json::Value(std::move(line))) + "\n";
  }
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the command reads it.
  std::ofstream(dir.path + "/samples.jsonl") << lines;
  // Standard error goes into the same file as standard output, so a failure to start node or to
  // compile a schema is part of the text the assertion prints.
  const std::string cmd = "node " + std::string(VELMORA_JSONSCHEMA_CHECK) + " '" + peers + "' '" + dir.path +
                          "/models' '" + dir.path + "/samples.jsonl' > '" + dir.path + "/result.txt' 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream result(dir.path + "/result.txt");
  const std::string text((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
  // Checked before the text is compared, so a checker that exits with an error reports its own
  // output instead of a mismatch.
  ASSERT_EQ(status, 0) << text;
  std::string want;
  // The output must be exactly one "ok" line per sample in the order of the table; an extra line,
  // such as a warning on standard error, fails the comparison too.
  for (const Sample& s : samples) want += "ok " + std::string(s.name) + "\n";
  EXPECT_EQ(text, want);
}

}  // namespace
}  // namespace velmora::internal::schemas::generator
