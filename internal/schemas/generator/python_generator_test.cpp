/*
 * Tests the Python model generator both as a whole and one step at a time. The whole-generator
 * tests build a source tree in memory, run it through a tool runner and compare the paths and
 * texts of the resulting package; two of them also hand the package to a real Python interpreter,
 * which imports it and parses sample objects. Tests of failures and of the layout replace the tool
 * with a scripted runner, which writes chosen files or returns a chosen error. The remaining tests
 * call the import, OpenAPI layout and finishing steps directly on small trees. Expected path lists
 * are in byte order, because they are compared with the order in which the file map is walked.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/schemas/generator/generator.h"
#include "internal/schemas/generator/python.h"
#include "internal/schemas/generator/tool_runner_for_test.h"
#include "platform/fs/base_path.h"
#include "platform/proc/proc.h"
#include "test/standin/schematools/local_runner.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::schemas::generator {
namespace {

using testing::Files;
using testing::files_of;
using testing::ScriptedRunner;
using testing::tree;
using testing::with_kind;

// Compiles every module of the package in `result` with the distribution's
// Python, imports each, resolves the references of every model class
// (Pydantic's v1 and v2 alike) and then runs `check`. Returns what the
// script printed: the number of modules and of model classes, then what
// `check` prints.
Result<std::string> check_package(const fs::FileSystem& result, const std::string& check) {
  // The temporary directory has to outlive the Python process, which reads the package from it; it
  // is therefore a local of this function rather than of the copy loop.
  const test::TempDir dir("velmora-python");
  fs::BasePathFileSystem out(dir.path);
  // Rooting the view at "models" drops the outer folder, so models/models/io/... is copied to
  // models/io/... and the package can be imported as `models`. The cast is there because the view
  // wants a mutable file system; this function only reads through it.
  const fs::BasePathFileSystem models(const_cast<fs::FileSystem&>(result), "models");
  for (const auto& [path, data] : files_of(models)) {
    if (auto r = testing::put(out, path, data); !r) return std::unexpected(r.error());
  }
  // Failures print their traceback, so that the test shows it.
  const std::string script = R"(
import sys, traceback
sys.stderr = sys.stdout
try:
    exec(compile(sys.argv[1], 'check', 'exec'))
except BaseException:
    traceback.print_exc(file=sys.stdout)
)";
  // The body travels as an argument of the small wrapper above, so even a syntax error in `check`
  // is raised inside the wrapper's try block and printed. An __init__.py is imported under its
  // directory's name. The test on `c.__module__` counts a class where it is defined, not again in
  // modules that import it. `check` is appended at the top level, so its text must start at column
  // zero, and it can use `parse` with either Pydantic version.
  const std::string body = R"(
import importlib, inspect, pathlib, py_compile
import pydantic
names = []
for p in sorted(pathlib.Path('models').rglob('*.py')):
    py_compile.compile(str(p), doraise=True)
    parts = p.with_suffix('').parts
    names.append('.'.join(parts[:-1] if parts[-1] == '__init__' else parts))
classes = 0
for name in names:
    module = importlib.import_module(name)
    for _, c in inspect.getmembers(module, inspect.isclass):
        if issubclass(c, pydantic.BaseModel) and c.__module__ == name:
            if hasattr(c, 'model_rebuild'):
                c.model_rebuild(raise_errors=True)
            else:
                c.update_forward_refs()
            classes += 1
print(len(names), classes)
def parse(cls, obj):
    return cls.model_validate(obj) if hasattr(cls, 'model_validate') else cls.parse_obj(obj)
)" + check;
  // With -c, Python puts the working directory on its module path, so running in the temporary
  // directory is what lets both `import models` and the relative glob find the copied package.
  auto ran = proc::new_os_runner()->run(
      Ctx{}, proc::Command{.program = "/usr/bin/python3", .args = {"-c", script, body}, .dir = dir.path});
  if (!ran) return std::unexpected(ran.error());
  // A Python exception arrives here as ordinary output, since the wrapper catches it and lets the
  // interpreter end normally. Callers must therefore compare the text; a returned value alone
  // doesn't mean that the package imported.
  return ran->out;
}

// Keeps the map's own order, so a comparison with a literal list also checks that no file is
// missing or extra.
std::vector<std::string> paths_of(const Files& files) {
  std::vector<std::string> paths;
  for (const auto& [path, data] : files) paths.push_back(path);
  return paths;
}

// Returns whole lines without their newline, in the order of the text. Matching is by plain
// substring, so a needle such as "import" finds both `import x` and `from x import y`.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(PythonGenerator, CrdsAndVrdsBecomeOnePackageThatImports) {
  std::string scaled = testing::kBucketCRD;
  // The added text is indented by four spaces so that it carries on the mapping in which the CRD
  // text ends. It depends on kBucketCRD ending at that level and with a newline.
  scaled += "    subresources:\n      scale: {specReplicasPath: .spec.replicas, "
            "statusReplicasPath: .status.replicas}\n";
  // The mix covers both YAML extensions, a kind whose name is also the first label of its group
  // (bucket.example.io), and a ConfigMap, which must leave no trace in the package.
  auto source = tree({
      {"apis/bucket.yaml", scaled},
      {"apis/network.yaml", testing::kNetworkVRD},
      {"apis/widgets.yml", with_kind(testing::kBucketCRD, "Bucket", "bucket.example.io")},
      {"apis/notes.yaml", "apiVersion: v1\nkind: ConfigMap\n"},
  });
  auto runner = test::standin::new_standin_tools_runner();
  auto got = new_python_generator()->generate_from_crd(Ctx{}, *source, *runner);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_NE(*got, nullptr);

  // Three usable documents still make one call: the tool gets the whole directory at once.
  ASSERT_EQ(runner->calls().size(), 1u);
  const auto& call = runner->calls().front();
  EXPECT_EQ(call.image, "docker.io/koxudaxi/datamodel-code-generator:0.31.2");
  // The arguments are spelled out here rather than taken from python_generator_arguments(), so a
  // change to that list has to be made here too. The Kubernetes test below compares with the
  // function instead.
  EXPECT_EQ(call.command,
            (std::vector<std::string>{"--input-file-type", "openapi", "--disable-timestamp",
                                      "--input", ".", "--output-model-type",
                                      "pydantic_v2.BaseModel", "--target-python-version", "3.12",
                                      "--use-field-description", "--enum-field-as-literal", "all",
                                      "--use-one-literal-as-default", "--output", "models"}));
  EXPECT_EQ(call.base_folder, "workdir");
  EXPECT_EQ(call.symlink_base_path, "");

  const Files files = files_of(**got);
  const std::string m = "models/models/";
  // Groups are reversed into directories: s3.aws.example.io with kind Bucket becomes
  // io/example/aws/s3/bucket/, with one module per version. For bucket.example.io the kind
  // directory is left out, giving io/example/bucket/v1.py and not io/example/bucket/bucket/v1.py.
  // The one VRD yields two kinds, network and xnetwork. The object-metadata module appears once,
  // however many documents refer to it.
  EXPECT_EQ(paths_of(files), (std::vector<std::string>{
                                 m + "__init__.py",
                                 m + "io/__init__.py",
                                 m + "io/example/__init__.py",
                                 m + "io/example/aws/__init__.py",
                                 m + "io/example/aws/s3/__init__.py",
                                 m + "io/example/aws/s3/bucket/__init__.py",
                                 m + "io/example/aws/s3/bucket/v1.py",
                                 m + "io/example/aws/s3/bucket/v1beta1.py",
                                 m + "io/example/bucket/__init__.py",
                                 m + "io/example/bucket/v1.py",
                                 m + "io/example/bucket/v1beta1.py",
                                 m + "io/k8s/__init__.py",
                                 m + "io/k8s/apimachinery/__init__.py",
                                 m + "io/k8s/apimachinery/pkg/__init__.py",
                                 m + "io/k8s/apimachinery/pkg/apis/__init__.py",
                                 m + "io/k8s/apimachinery/pkg/apis/meta/__init__.py",
                                 m + "io/k8s/apimachinery/pkg/apis/meta/v1.py",
                                 m + "org/__init__.py",
                                 m + "org/example/__init__.py",
                                 m + "org/example/network/__init__.py",
                                 m + "org/example/network/v1alpha1.py",
                                 m + "org/example/xnetwork/__init__.py",
                                 m + "org/example/xnetwork/v1alpha1.py",
                                 "models/pyproject.toml",
                             }));
  EXPECT_EQ(files.at("models/pyproject.toml"), kPyproject);
  EXPECT_EQ(files.at(m + "io/__init__.py"), "");
  // The metadata imports reach io/k8s from every depth.
  EXPECT_EQ(lines_with(files.at(m + "io/example/aws/s3/bucket/v1beta1.py"), "apis.meta"),
            std::vector<std::string>{"from .....k8s.apimachinery.pkg.apis.meta import v1"});
  // One dot is the module's own package, here io/example/bucket; the second reaches io/example and
  // the third io, where k8s lies. The module two directories deeper needs five dots for the same
  // place.
  EXPECT_EQ(lines_with(files.at(m + "io/example/bucket/v1.py"), "apis.meta"),
            std::vector<std::string>{"from ...k8s.apimachinery.pkg.apis.meta import v1"});
  // Outside io the dots must climb to the package root: network, example, org, then models make
  // four, and the path then goes down again through io, which is why `io.` is part of this import.
  EXPECT_EQ(lines_with(files.at(m + "org/example/network/v1alpha1.py"), "apis.meta"),
            std::vector<std::string>{"from ....io.k8s.apimachinery.pkg.apis.meta import v1"});
  for (const auto& [path, data] : files) EXPECT_EQ((*got)->stat(path)->permissions(), 0644u) << path;

  // The sample objects leave out apiVersion and kind, so the values printed for them can come only
  // from defaults in the generated models. Parsing the nested metadata also shows that the import
  // of the shared module resolves.
  auto out = check_package(**got, R"(
from models.io.example.aws.s3.bucket import v1beta1
b = parse(v1beta1.Bucket, {'metadata': {'name': 'b', 'labels': {'a': 'b'}}, 'spec': {'region': 'eu-west-1'}})
print(b.apiVersion, b.kind, b.metadata.name)
from models.org.example.network import v1alpha1
print(parse(v1alpha1.Network, {'metadata': {'name': 'n'}, 'spec': {'cidr': '10.0.0.0/8'}}).kind)
)");
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // The listing above has 24 files; without pyproject.toml that leaves 23 modules, counting each
  // __init__.py. The space after the number ends it, so that 230 would not match, and the class
  // count that follows is left open.
  EXPECT_TRUE(out->starts_with("23 ")) << *out;  // every module imported
  // Cuts off the line with the counts. Were there no newline at all, npos + 1 would wrap to 0 and
  // the whole output would be compared and shown.
  EXPECT_EQ(out->substr(out->find('\n') + 1), "s3.aws.example.io/v1beta1 Bucket b\nNetwork\n");
}

// A bare `"name":{...}` member without outer braces, so that it can be joined to others with
// commas inside document().
constexpr std::string_view kObjectMeta =
    R"("io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta":{"type":"object","properties":{
         "name":{"type":"string"},"labels":{"type":"object","additionalProperties":{"type":"string"}}}})";
// Three members in one piece. Their references point into the same document, so kObjectMeta must
// be placed beside them for PodTemplateSpec to resolve.
constexpr std::string_view kPodSpec =
    R"("io.k8s.api.core.v1.PodSpec":{"type":"object","properties":{"containers":{"type":"array",
         "items":{"$ref":"#/components/schemas/io.k8s.api.core.v1.Container"}}}},
       "io.k8s.api.core.v1.Container":{"type":"object","required":["name"],"properties":{
         "name":{"type":"string"},"image":{"type":"string"}}},
       "io.k8s.api.core.v1.PodTemplateSpec":{"type":"object","properties":{
         "metadata":{"allOf":[{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}]},
         "spec":{"allOf":[{"$ref":"#/components/schemas/io.k8s.api.core.v1.PodSpec"}]}}})";

// Wraps schema members in the smallest OpenAPI document. The caller supplies the commas between
// members and none at the end, or the result is not JSON.
std::string document(std::string_view schemas) {
  return R"({"openapi":"3.0.0","info":{"title":"Kubernetes","version":"v1"},"paths":{},"components":{"schemas":{)" +
         std::string(schemas) + "}}}";
}

Files kubernetes_documents() {
  // The path is relative, so it depends on the directory in which the test is run.
  std::ifstream in("../../kcl/testdata/apis__autoscaling__v1_openapi.json", std::ios::binary);
  std::stringstream autoscaling;
  autoscaling << in.rdbuf();
  // The apps document repeats schemas of the core and autoscaling packages with different content,
  // so a test can tell which copy won. The upper-case name checks that letter case doesn't matter.
  // The rest are inputs treated specially: a document with discovery types only, one that doesn't
  // parse, a valid one outside io.k8s, and a file that isn't JSON.
  return {
      {"k8s/api__v1_openapi.json",
       document(std::string(kObjectMeta) + "," + std::string(kPodSpec) + R"(,
         "io.k8s.apimachinery.pkg.apis.meta.v1.ListMeta":{"type":"object","properties":{"continue":{"type":"string"}}},
         "io.k8s.apimachinery.pkg.apis.meta.v1.Time":{"type":"string","format":"date-time"},
         "io.k8s.apimachinery.pkg.apis.meta.v1.WatchEvent":{"type":"object","required":["object"],"properties":{
           "object":{"allOf":[{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.runtime.RawExtension"}]}}},
         "io.k8s.apimachinery.pkg.runtime.RawExtension":{"type":"object"},
         "io.k8s.api.core.v1.Pod":{"type":"object","properties":{"apiVersion":{"type":"string"},
           "kind":{"type":"string"},
           "metadata":{"allOf":[{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}]},
           "spec":{"allOf":[{"$ref":"#/components/schemas/io.k8s.api.core.v1.PodSpec"}]}},
           "x-kubernetes-group-version-kind":[{"group":"","kind":"Pod","version":"v1"}]})")},
      {"k8s/apis__apps__v1_openapi.json",
       document(std::string(kObjectMeta) + "," + R"(
         "io.k8s.api.core.v1.PodSpec":{"type":"object","description":"this document's copy"},
         "io.k8s.api.autoscaling.v1.Scale":{"type":"object","description":"this document's copy"},
         "io.k8s.api.apps.v1.DeploymentSpec":{"type":"object","properties":{"replicas":{"type":"integer"},
           "template":{"allOf":[{"$ref":"#/components/schemas/io.k8s.api.core.v1.PodTemplateSpec"}]}}},
         "io.k8s.api.core.v1.PodTemplateSpec":{"type":"object"},
         "io.k8s.api.apps.v1.Deployment":{"type":"object","properties":{"apiVersion":{"type":"string"},
           "kind":{"type":"string"},
           "metadata":{"allOf":[{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}]},
           "spec":{"allOf":[{"$ref":"#/components/schemas/io.k8s.api.apps.v1.DeploymentSpec"}]}},
           "x-kubernetes-group-version-kind":[{"group":"apps","kind":"Deployment","version":"v1"}]})")},
      {"k8s/APIS__AUTOSCALING__V1_OPENAPI.JSON", autoscaling.str()},
      {"k8s/apis_openapi.json",
       document(R"("io.k8s.apimachinery.pkg.apis.meta.v1.APIGroup":{"type":"object",
         "x-kubernetes-group-version-kind":[{"group":"","kind":"APIGroup","version":"v1"}]})")},
      {"k8s/broken.json", "{\"openapi\":"},
      {"other/example.json", document(R"("io.example.v1.Thing":{"type":"object"})")},
      {"other/readme.txt", "not a document"},
  };
}

// Shows that a package present in several documents ends up in the result once and from the right
// document, with the metadata module moved to apis/core/meta and imports pointing there. The
// io.example document leaves no module.
TEST(PythonGenerator, KubernetesDocumentsGiveTheSharedPackagesOnce) {
  auto source = tree(kubernetes_documents());
  auto runner = test::standin::new_standin_tools_runner();
  auto got = new_python_generator()->generate_from_openapi(Ctx{}, *source, *runner);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_NE(*got, nullptr);
  ASSERT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(runner->calls().front().command, python_generator_arguments());

  const Files files = files_of(**got);
  const std::string m = "models/models/";
  EXPECT_EQ(paths_of(files), (std::vector<std::string>{
                                 m + "__init__.py",
                                 m + "io/__init__.py",
                                 m + "io/k8s/__init__.py",
                                 m + "io/k8s/api/__init__.py",
                                 m + "io/k8s/api/apps/__init__.py",
                                 m + "io/k8s/api/apps/v1.py",
                                 m + "io/k8s/api/autoscaling/__init__.py",
                                 m + "io/k8s/api/autoscaling/v1.py",
                                 m + "io/k8s/api/core/__init__.py",
                                 m + "io/k8s/api/core/v1.py",
                                 m + "io/k8s/apimachinery/__init__.py",
                                 m + "io/k8s/apimachinery/pkg/__init__.py",
                                 m + "io/k8s/apimachinery/pkg/apis/__init__.py",
                                 m + "io/k8s/apimachinery/pkg/apis/core/__init__.py",
                                 m + "io/k8s/apimachinery/pkg/apis/core/meta/__init__.py",
                                 m + "io/k8s/apimachinery/pkg/apis/core/meta/v1.py",
                                 m + "io/k8s/apimachinery/pkg/runtime.py",
                                 "models/pyproject.toml",
                             }));
  // From io/k8s/api/apps three dots reach io/k8s, and two reach api, where core lies. Both
  // imported modules are called v1, so the second needs the alias v1_1.
  EXPECT_EQ(lines_with(files.at(m + "io/k8s/api/apps/v1.py"), "import"),
            (std::vector<std::string>{"from __future__ import annotations", "import typing as _t",
                                      "import pydantic as _pd",
                                      "from ...apimachinery.pkg.apis.core.meta import v1",
                                      "from ..core import v1 as v1_1"}));
  // The move from apis/meta to apis/core/meta puts the module one directory deeper, so it takes
  // four dots to reach pkg: meta, core, apis, pkg.
  EXPECT_EQ(lines_with(files.at(m + "io/k8s/apimachinery/pkg/apis/core/meta/v1.py"), "from ."),
            std::vector<std::string>{"from .... import runtime"});

  // Reading containers[0].image works only if PodTemplateSpec comes from the core document, as the
  // copy in the apps document has no properties. `continue` is a Python keyword, so the field is
  // named continue_ while the input keeps the original key.
  auto out = check_package(**got, R"(
from models.io.k8s.api.apps import v1 as apps
from models.io.k8s.api.autoscaling import v1 as autoscaling
d = parse(apps.Deployment, {'metadata': {'name': 'web'}, 'spec': {'replicas': 2, 'template':
    {'spec': {'containers': [{'name': 'c', 'image': 'i'}]}}}})
print(d.metadata.name, d.spec.template.spec.containers[0].image)
print(parse(autoscaling.HorizontalPodAutoscalerList, {'metadata': {'continue': 'x'}, 'items': []}).metadata)
)");
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // Eighteen files are listed above, and pyproject.toml is not a module, which leaves 17.
  EXPECT_TRUE(out->starts_with("17 ")) << *out;
  EXPECT_EQ(out->substr(out->find('\n') + 1), "web i\ncontinue_='x'\n");
}

// Looks at the input just before the tool would run. The scripted runner records the container's
// files and then fails, which also shows that the runner's error reaches the caller with no text
// added.
TEST(PythonGenerator, DocumentsTheToolSeesCarryDefaults) {
  Files seen;
  ScriptedRunner runner([&](fs::FileSystem& container) -> Result<void> {
    seen = files_of(container);
    return fail(Code::kInternal, "container exited with non-zero status: 1, logs: stop");
  });
  auto got = new_python_generator()->generate_from_openapi(Ctx{}, *tree(kubernetes_documents()), runner);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "container exited with non-zero status: 1, logs: stop");
  std::vector<std::string> paths;
  for (const auto& [path, data] : seen) paths.push_back(path);
  // The discovery document and the other files stay out; the broken one is
  // handed over as it was; the rest come with defaults.
  EXPECT_EQ(paths, (std::vector<std::string>{"workdir/workdir/k8s/APIS__AUTOSCALING__V1_OPENAPI.JSON",
                                             "workdir/workdir/k8s/api__v1_openapi.json",
                                             "workdir/workdir/k8s/apis__apps__v1_openapi.json",
                                             "workdir/workdir/k8s/broken.json",
                                             "workdir/workdir/other/example.json"}));
  EXPECT_EQ(seen.at("workdir/workdir/k8s/broken.json"), "{\"openapi\":");
  const std::string& apps = seen.at("workdir/workdir/k8s/apis__apps__v1_openapi.json");
  // The default joins group and version, as in apps/v1. These are searches in the raw text, so
  // they also depend on compact JSON with `type` before `default`.
  EXPECT_NE(apps.find(R"("apiVersion":{"type":"string","default":"apps/v1"})"), std::string::npos)
      << apps;
  EXPECT_NE(apps.find(R"("kind":{"type":"string","default":"Deployment"})"), std::string::npos);
  // The core group is the empty string, so the default is just v1, without a slash in front.
  EXPECT_NE(seen.at("workdir/workdir/k8s/api__v1_openapi.json")
                .find(R"("apiVersion":{"type":"string","default":"v1"})"),
            std::string::npos);
}

// Having nothing to generate is a success with a null file system, not an error, so callers must
// check the pointer before using it. The runner counts its calls to show that no tool is started.
TEST(PythonGenerator, SourcesWithNothingToGenerateStartNoTool) {
  const Files crd_sources[] = {
      {},
      {{"a.yaml", "apiVersion: v1\nkind: ConfigMap\n"}, {"b.json", "{}"}},
  };
  for (const Files& files : crd_sources) {
    ScriptedRunner runner(testing::writes({}));
    auto got = new_python_generator()->generate_from_crd(Ctx{}, *tree(files), runner);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, nullptr);
    EXPECT_EQ(runner.calls, 0);
  }
  // YAML is not taken as an OpenAPI source. A document that doesn't parse is passed along when
  // there are others, as the test above shows, but it is no reason to start the tool by itself.
  const Files openapi_sources[] = {
      {{"a.yaml", "openapi: 3.0.0\n"}},
      {{"broken.json", "["}, {"apis_openapi.json", kubernetes_documents().at("k8s/apis_openapi.json")}},
  };
  for (const Files& files : openapi_sources) {
    ScriptedRunner runner(testing::writes({}));
    auto got = new_python_generator()->generate_from_openapi(Ctx{}, *tree(files), runner);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, nullptr);
    EXPECT_EQ(runner.calls, 0);
  }
}

// The package after the CRD layout of a scripted tool output.
Result<Files> crd_layout(const Files& tool_output) {
  // The CRD serves only to get the tool started, which also keeps the result from being null; the
  // modules come entirely from `tool_output`. A failure of a later step is returned to the caller
  // unchanged.
  ScriptedRunner runner(testing::writes(tool_output));
  auto got = new_python_generator()->generate_from_crd(
      Ctx{}, *tree({{"b.yaml", testing::kBucketCRD}}), runner);
  if (!got) return std::unexpected(std::move(got).error());
  Files package;
  for (const auto& [path, data] : files_of(**got)) {
    // Skips the package files and models/pyproject.toml, which are the same in each case. The 14
    // characters cut off are "models/models/".
    if (path.starts_with("models/models/") && !path.ends_with("__init__.py")) {
      package[path.substr(14)] = data;
    }
  }
  return package;
}

// The target path comes from the directory name the tool made of the document, not from the
// module's own name: c_v2beta3_c_kind/m.py becomes c/kind/v2beta3.py. Without a version part the
// labels are just reversed and the file is called unknown.py, so foo_bar gives bar/foo/unknown.py.
// Of two metadata modules the first one walked stays, and other modules of the metadata package
// are dropped.
TEST(PostTransformCrd, LayoutOfToolOutput) {
  const std::string meta = "io/k8s/apimachinery/pkg/apis/meta/v1.py";
  auto got = crd_layout({
      {"models/workdir/a_doc_v1_one/" + meta, "first meta"},
      {"models/workdir/b_doc_v1_two/" + meta, "second meta"},
      {"models/workdir/b_doc_v1_two/" + std::string("io/k8s/apimachinery/pkg/apis/meta/other.py"), "x"},
      {"models/workdir/top.py", "at the root"},
      {"models/workdir/foo_bar/x.py", "no version"},
      {"models/workdir/notes.txt", "not a module"},
      {"models/workdir/bucket_example_io_v1_bucket/io/example/bucket/v1.py", "group is kind"},
      {"models/workdir/c_v2beta3_c_kind/m.py", "one"},
  });
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, (Files{
                      {meta, "first meta"},
                      {"unknown.py", "at the root"},
                      {"bar/foo/unknown.py", "no version"},
                      {"io/example/bucket/v1.py", "group is kind"},
                      {"c/kind/v2beta3.py", "one"},
                  }));
}

// Three ways for the layout step to fail, checked by the start of the message, since the text of
// the underlying cause may follow it.
TEST(PostTransformCrd, Failures) {
  struct Case {
    std::string_view name;
    Files output;
    std::string want;
  };
  // In the first case nothing lies under models/workdir, so the walk itself fails. In the second
  // the walk finds no module, nothing is written, and `sorted` never comes to exist for the next
  // step. In the third the group `..` would turn sorted/../x into a path outside the target, which
  // the file system refuses.
  const Case cases[] = {
      {"no modules at all", {{"models/elsewhere.py", "x"}}, "walking path models/workdir: "},
      {"every module passed over", {{"models/workdir/readme.md", "x"}},
       "lstat sorted: no such file or directory"},
      {"a group that climbs out", {{"models/workdir/.._v1_x/m.py", "x"}},
       "refusing to write \"../x\" outside \"sorted\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = crd_layout(c.output);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
  }
}

// The dots are counted from the module's path, whatever number the tool wrote: five directories
// below `sorted` inside io need five dots, while org/x needs two plus one for the package root,
// followed by `io.`. At the top no dots are left. The text is also normalised: CRLF becomes LF,
// and one final newline is removed, so two become one.
TEST(AdjustImportsInFile, LeadingDotsFollowTheDepth) {
  struct Case {
    std::string path, text, want;
  };
  // Far longer than usual source lines, to show that a line's length is not limited and that its
  // text comes back whole.
  const std::string long_line(100000, 'x');
  const Case cases[] = {
      {"sorted/io/example/aws/s3/bucket/v1beta1.py",
       "from __future__ import annotations\r\nfrom ....k8s.apimachinery.pkg.apis.meta import v1\n",
       "from __future__ import annotations\nfrom .....k8s.apimachinery.pkg.apis.meta import v1"},
      {"sorted/org/x/v1.py", "  from ...io.k8s.apimachinery.pkg.apis.meta import v1 as m\nx = 1",
       "from ...io.k8s.apimachinery.pkg.apis.meta import v1 as m\nx = 1"},
      {"sorted/v1.py", "from ..k8s.apimachinery.pkg.apis.meta import v1", "from k8s.apimachinery.pkg.apis.meta import v1"},
      {"v1.py", "# k8s.apimachinery.pkg.apis.meta.v1 types", "from k8s.apimachinery.pkg.apis.meta.v1 types"},
      {"sorted/a/b.py", long_line + "\n\n", long_line + "\n"},
      {"sorted/a/b.py", "", ""},
  };
  for (const Case& c : cases) {
    // The cut to 60 characters keeps the very long line out of the failure message.
    SCOPED_TRACE(c.path + ": " + c.text.substr(0, 60));
    auto fs = tree({{c.path, c.text}});
    ASSERT_TRUE(adjust_imports_in_file(*fs, c.path).has_value());
    EXPECT_EQ(*fs->read_file(c.path), c.want);
  }
  auto fs = tree({});
  auto missing = adjust_imports_in_file(*fs, "sorted/none.py");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("error reading file sorted/none.py: "));
}

// Runs the OpenAPI layout directly on modules as the tool would leave them. Packages are tied to
// their own document: autoscaling, policy and runtime are dropped here although no other document
// offers them, because a foreign document never supplies them. The batch document lies one folder
// deeper and is still found.
TEST(PostTransformOpenapi, ModulesAndImportsOfTheSharedPackages) {
  const std::string core = "models/workdir/workdir/api__v1_openapi/io/k8s/";
  const std::string apps = "models/workdir/workdir/apis__apps__v1_openapi/io/k8s/";
  const std::string batch = "models/workdir/workdir/x/apis__batch__v1_openapi/io/k8s/";
  auto fs = tree({
      {core + "apimachinery/pkg/apis/meta/v1.py",
       "from .. import runtime\nfrom . import x\nfrom ...pkg.apis.meta import y\nimport os"},
      {core + "api/core/v1.py", "from ...apimachinery.pkg.apis.meta import v1\nflag: bool_aliased\n"},
      {apps + "api/apps/v1.py", "from  ...apimachinery.pkg.apis.meta import v1 as m  # apis.meta\nn: int_aliased = 1"},
      {apps + "api/core/v1.py", "the apps document's core"},
      {apps + "api/autoscaling/v1.py", "the apps document's autoscaling"},
      {apps + "apimachinery/pkg/runtime.py", "the apps document's runtime"},
      {batch + "api/batch/v1.py", "batch"},
      {batch + "api/policy/v1.py", "policy from batch"},
      {"models/workdir/workdir/other/io/example/v1.py", "not Kubernetes"},
      {"models/workdir/workdir/other/io/k8s.py", "no package below"},
  });
  ASSERT_TRUE(post_transform_openapi(*fs, "models/workdir", "sorted").has_value());
  Files sorted;
  // The step copies modules and leaves the sources in place, so these are filtered out before
  // comparing.
  for (const auto& [path, data] : files_of(*fs)) {
    if (path.starts_with("sorted/")) sorted[path] = data;
  }
  // In the moved metadata module, imports that climb gain a dot (`..` becomes `...`), while `from
  // . import x` stays within its package and is kept. Elsewhere only the import path changes: the
  // double space, the alias and the trailing comment survive. The types bool_aliased and
  // int_aliased become bool and int. Parent directories such as sorted/io get no __init__.py at
  // this stage.
  EXPECT_EQ(sorted, (Files{
                        {"sorted/io/k8s/api/apps/__init__.py", ""},
                        {"sorted/io/k8s/api/apps/v1.py",
                         "from  ...apimachinery.pkg.apis.core.meta import v1 as m  # apis.meta\nn: int = 1"},
                        {"sorted/io/k8s/api/batch/__init__.py", ""},
                        {"sorted/io/k8s/api/batch/v1.py", "batch"},
                        {"sorted/io/k8s/api/core/__init__.py", ""},
                        {"sorted/io/k8s/api/core/v1.py",
                         "from ...apimachinery.pkg.apis.core.meta import v1\nflag: bool"},
                        {"sorted/io/k8s/apimachinery/pkg/apis/core/meta/__init__.py", ""},
                        {"sorted/io/k8s/apimachinery/pkg/apis/core/meta/v1.py",
                         "from ... import runtime\nfrom . import x\nfrom ....pkg.apis.core.meta import y\nimport os"},
                    }));
}

// Checks that directories without an __init__.py get an empty one, including models/models itself,
// and that an existing one keeps its content.
TEST(FinalizePythonSchemas, EveryDirectoryIsAPackage) {
  auto fs = tree({{"models/models/a/b/m.py", "x"}, {"models/models/a/__init__.py", "# kept"}});
  ASSERT_TRUE(finalize_python_schemas(*fs).has_value());
  EXPECT_EQ(files_of(*fs), (Files{{"models/models/__init__.py", ""},
                                  {"models/models/a/__init__.py", "# kept"},
                                  {"models/models/a/b/__init__.py", ""},
                                  {"models/models/a/b/m.py", "x"},
                                  {"models/pyproject.toml", std::string(kPyproject)}}));
  // Eleven newlines for eleven lines, the two blank ones included, so the last line is terminated
  // as well.
  EXPECT_EQ(std::count(kPyproject.begin(), kPyproject.end(), '\n'), 11);
  EXPECT_EQ(new_python_generator()->language(), "python");
}

}  // namespace
}  // namespace velmora::internal::schemas::generator
