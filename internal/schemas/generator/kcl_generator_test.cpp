#include <gtest/gtest.h>

#include "internal/kcl/kcl.h"
#include "internal/schemas/generator/generator.h"
#include "internal/schemas/generator/kcl.h"
#include "internal/schemas/generator/tool_runner_for_test.h"
#include "platform/openapi/document.h"
#include "platform/yaml/reader.h"
#include "test/standin/schematools/local_runner.h"

namespace velmora::internal::schemas::generator {
namespace {

using testing::Files;
using testing::files_of;
using testing::ScriptedRunner;
using testing::tree;
using testing::with_kind;

// What the stand-in KCL import writes for one CRD version.
std::string standin_model(const std::string& crd_yaml, std::size_t version) {
  auto crd = yaml::parse(crd_yaml);
  const json::Value& spec = *crd->find("spec");
  const json::Value& v = spec.find("versions")->as_array()[version];
  const std::string name = spec.find("group")->as_string() + "." + v.find("name")->as_string() +
                           "." + spec.find("names")->find("kind")->as_string();
  return kcl::generate_kcl_file(name, *v.find("schema")->find("openAPIV3Schema"),
                                openapi::Document{});
}

TEST(KclGenerator, CrdsAndVrdsThroughTheToolAreLaidOutByGroupAndVersion) {
  std::string gadget = with_kind(testing::kBucketCRD, "Gadget", "example.org");
  gadget.replace(0, gadget.find('\n'), "apiVersion: example.org/v1");  // the kind alone counts
  auto source = tree({
      {"apis/bucket.yaml", testing::kBucketCRD},
      {"apis/odd/gadget.yaml", gadget},
      {"apis/network.yaml", testing::kNetworkVRD},
      {"apis/doohickey.yml", with_kind(testing::kBucketCRD, "Doohickey", "d.example.org")},
      {"apis/config.yaml", "apiVersion: v1\nkind: ConfigMap\n"},
      {"apis/readme.md", "# not read\n"},
  });
  auto runner = test::standin::new_standin_tools_runner();
  auto got = new_kcl_generator()->generate_from_crd(Ctx{}, *source, *runner);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_NE(*got, nullptr);

  ASSERT_EQ(runner->calls().size(), 1u);
  const auto& call = runner->calls().front();
  EXPECT_EQ(call.image, "docker.io/kcllang/kcl:v0.11.2");
  EXPECT_EQ(call.command, (std::vector<std::string>{
                              "sh", "-c", R"(find . -name "*.yaml" -exec kcl import -m crd -s {} \;)"}));
  EXPECT_EQ(call.command[2].size(), 54u);
  EXPECT_EQ(call.base_folder, "workdir");
  EXPECT_EQ(call.symlink_base_path, "");

  const Files files = files_of(**got);
  std::vector<std::string> paths;
  for (const auto& [path, data] : files) paths.push_back(path);
  // The .yml CRD is imported as well.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "models/io/example/aws/s3/v1/bucket.k",
                       "models/io/example/aws/s3/v1beta1/bucket.k",
                       "models/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k",
                       "models/kcl.mod",
                       "models/org/example/d/v1/doohickey.k",
                       "models/org/example/d/v1beta1/doohickey.k",
                       "models/org/example/v1/gadget.k",
                       "models/org/example/v1alpha1/network.k",
                       "models/org/example/v1alpha1/xnetwork.k",
                       "models/org/example/v1beta1/gadget.k",
                   }));
  EXPECT_EQ(files.at("models/io/example/aws/s3/v1beta1/bucket.k"),
            standin_model(testing::kBucketCRD, 0));
  EXPECT_EQ(files.at("models/io/example/aws/s3/v1/bucket.k"), standin_model(testing::kBucketCRD, 1));
  EXPECT_EQ(files.at("models/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k"),
            "\"\"\"\nstand-in KCL import: Kubernetes object metadata\n\"\"\"\n"
            "schema ObjectMeta:\n"
            "    annotations?: {str:str}\n"
            "    labels?: {str:str}\n"
            "    managedFields?: any\n"
            "    name?: str\n"
            "    namespace?: str\n");
  for (const auto& [path, data] : files) {
    auto info = (*got)->stat(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->permissions(), 0644u) << path;
  }
  EXPECT_EQ((*got)->stat("models/org/example")->permissions(), 0755u);
}

TEST(KclGenerator, SourcesWithoutDefinitionsStartNoTool) {
  const Files sources[] = {
      {},
      {{"a.yaml", "apiVersion: v1\nkind: ConfigMap\n"}, {"b.txt", "kind: CustomResourceDefinition\n"}},
      {{"empty.yaml", ""}, {"c.YAML", "kind: CustomResourceDefinition\n"}},
  };
  for (const Files& files : sources) {
    SCOPED_TRACE(files.empty() ? "empty" : files.begin()->first);
    ScriptedRunner runner(testing::writes({}));
    auto got = new_kcl_generator()->generate_from_crd(Ctx{}, *tree(files), runner);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, nullptr);
    EXPECT_EQ(runner.calls, 0);
  }
}

TEST(KclGenerator, TheToolSeesEveryCrdUnderTheWorkingDirectory) {
  std::string unclaimed = testing::kNetworkVRD;
  unclaimed.erase(unclaimed.find("  claimNames:"), unclaimed.find("  versions:") - unclaimed.find("  claimNames:"));
  unclaimed.replace(unclaimed.find("xnetworks.example.org"), 21, "xroutes.example.org");
  unclaimed.replace(unclaimed.find("{kind: XNetwork, plural: xnetworks}"), 35, "{kind: XRoute, plural: xroutes}");
  const std::string gadget = with_kind(testing::kBucketCRD, "Gadget", "example.org");
  Files seen;
  ScriptedRunner runner([&](fs::FileSystem& container) -> Result<void> {
    seen = files_of(container);
    return testing::put(container, "models/k8s/api/core/v1/pod.k", "pod");
  });
  auto got = new_kcl_generator()->generate_from_crd(
      Ctx{}, *tree({{"bucket.yaml", testing::kBucketCRD},
                    {"deep/er/gadget.yml", gadget},
                    {"network.yaml", testing::kNetworkVRD},
                    {"route.yaml", unclaimed}}),
      runner);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(runner.calls, 1);
  std::vector<std::string> paths;
  for (const auto& [path, data] : seen) paths.push_back(path);
  // A VRD with a claim gives two CRDs, one without gives one; CRD files keep
  // their bytes and their place.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "workdir/workdir/bucket.yaml",
                       "workdir/workdir/deep/er/gadget.yml.yaml",
                       "workdir/workdir/networks.example.org.yaml",
                       "workdir/workdir/xnetworks.example.org.yaml",
                       "workdir/workdir/xroutes.example.org.yaml",
                   }));
  EXPECT_EQ(seen.at("workdir/workdir/bucket.yaml"), testing::kBucketCRD);
  EXPECT_EQ(seen.at("workdir/workdir/deep/er/gadget.yml.yaml"), gadget);
  const std::string& claim = seen.at("workdir/workdir/networks.example.org.yaml");
  EXPECT_NE(claim.find("kind: CustomResourceDefinition"), std::string::npos) << claim;
  EXPECT_NE(claim.find("kind: Network\n"), std::string::npos) << claim;
  // Only the Kubernetes models came back: nothing else is laid out.
  EXPECT_EQ(files_of(**got), (Files{{"models/k8s/api/core/v1/pod.k", "pod"}}));
}

TEST(KclGenerator, FailuresOfTheSourceAndTheTool) {
  struct Case {
    std::string_view name;
    Files files;
    ScriptedRunner::Tool tool;
    std::string want;  // the error's text
  };
  const Files bucket = {{"b.yaml", testing::kBucketCRD}};
  const Case cases[] = {
      {"a top-level list", {{"list.yaml", "- a\n- b\n"}}, testing::writes({}),
       "failed to parse file \"list.yaml\": error unmarshaling JSON: while decoding JSON: json: "
       "cannot unmarshal array into Go value of type v1.TypeMeta"},
      {"the tool fails", bucket,
       [](fs::FileSystem&) -> Result<void> {
         return fail(Code::kInternal, "container exited with non-zero status: 2, logs: boom");
       },
       "container exited with non-zero status: 2, logs: boom"},
      {"no Kubernetes models", bucket, testing::writes({{"models/v1/a_v1_b.k", "x"}}),
       "failed to copy k8s directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner(c.tool);
    auto got = new_kcl_generator()->generate_from_crd(Ctx{}, *tree(c.files), runner);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
  }
}

TEST(TransformStructureKcl, RelaysFilesByTheirVersionPart) {
  auto fs = tree({
      {"models/kcl.mod", "mod"},
      {"models/kcl.mod.lock", "lock"},
      {"models/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k",
       "a\n    managedFields?: [ManagedFieldsEntry]\nb managedFields?: [ManagedFieldsEntry]"},
      {"models/k8s/apimachinery/pkg/apis/meta/v1/managed_fields_entry.k", "gone"},
      {"models/k8s/api/core/v1/pod.k", "pod"},
      {"models/k8sextra_v1_x.k", "under the k8s prefix"},
      {"models/v1/v1_thing.k", "starts with the version"},
      {"models/readme.k", "no version"},
      {"models/core_v1_thing.k", "core thing"},
      {"models/v1beta1/s3_aws_example_io_v1beta1_bucket.k", "bucket"},
      {"models/x/apiextensions_example_org_v1_composite_resource.k", "composite"},
      {"models/x_v1_fooswaggerbar_swagger.k", "swagger"},
      {"models/a_v0_b_v2alpha3_c_d.k", "first version"},
      {"models/a_v1beta_b.k", "no whole version"},
  });
  ASSERT_TRUE(transform_structure_kcl(*fs, "models", "sorted").has_value());
  Files sorted;
  for (const auto& [path, data] : files_of(*fs)) {
    if (path.starts_with("sorted/")) sorted[path] = data;
  }
  EXPECT_EQ(sorted, (Files{
                        {"sorted/kcl.mod", "mod"},
                        {"sorted/kcl.mod.lock", "lock"},
                        {"sorted/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k",
                         "a\n    managedFields?: any\nb managedFields?: any"},
                        {"sorted/k8s/api/core/v1/pod.k", "pod"},
                        {"sorted/core/v1/thing.k", "core thing"},
                        {"sorted/io/example/aws/s3/v1beta1/bucket.k", "bucket"},
                        {"sorted/org/example/apiextensions/v1/compositeresource.k", "composite"},
                        {"sorted/x/v1/foobar.k", "swagger"},
                        {"sorted/b/v0/a/v2alpha3/cd.k", "first version"},
                    }));
}

TEST(KclGenerator, OpenapiDocumentsAreWrittenInTheProcess) {
  auto source = tree({{"api__v1_openapi.json",
                       R"({"openapi":"3.0.0","components":{"schemas":{"io.k8s.api.core.v1.Pod":{"type":"object"}}}})"}});
  ScriptedRunner runner(testing::writes({}));
  auto got = new_kcl_generator()->generate_from_openapi(Ctx{}, *source, runner);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(runner.calls, 0);
  EXPECT_EQ(files_of(**got), (Files{{"models/io/k8s/api/core/v1/Pod.k",
                                     "\"\"\"\nThis file was generated by velmora. DO NOT EDIT.\n"
                                     "\"\"\"\nschema Pod:\n"},
                                    {"models/kcl.mod", std::string(kcl::kModuleFile)}}));
  EXPECT_EQ(new_kcl_generator()->language(), "kcl");
}

}  // namespace
}  // namespace velmora::internal::schemas::generator
