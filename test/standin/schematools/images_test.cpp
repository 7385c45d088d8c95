// The stand-in tool images in a real Docker daemon, driven by the docker
// command line as a container runner drives them: a container made with
// the working directory /data/input, the input copied in, the tool's command
// line, the tree copied back out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/schemas/generator/kcl.h"
#include "internal/schemas/generator/python.h"
#include "platform/docker/client.h"
#include "platform/proc/proc.h"
#include "test/peers/dockerd.h"
#include "test/standin/schematools/images.h"
#include "test/tempdir/tempdir.h"

namespace velmora::test::standin {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace internal::schemas::generator;

constexpr std::string_view kCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: buckets.s3.aws.example.io}
spec:
  group: s3.aws.example.io
  names: {kind: Bucket, plural: buckets}
  scope: Cluster
  versions:
  - name: v1beta1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, properties: {region: {type: string}}}
)";

// Two schemas in different dotted namespaces that share io.k8s, with a reference from Pod to
// ObjectMeta, so that the generator has to write two modules and a relative import between them.
constexpr std::string_view kDocument =
    R"({"openapi":"3.0.0","components":{"schemas":{"io.k8s.api.core.v1.Pod":{"type":"object",
       "properties":{"metadata":{"$ref":"#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}}},
       "io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta":{"type":"object","properties":{"name":{"type":"string"}}}}}})";

void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One daemon with the imported images serves all tests of the suite. Trouble during set-up is kept
// as text in failure_ and reported by SetUp, which stops each test before its body.
class StandinImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = peers::Dockerd::start();
    if (!d) {
      failure_ = new std::string(d.error().text());
      return;
    }
    // Ownership passes to the static pointer before the client is made, so TearDownTestSuite also
    // deletes the daemon when a later step here fails.
    daemon_ = d->release();
    auto c = docker::new_client({.config = {.host = daemon_->host()}});
    if (!c) {
      failure_ = new std::string(c.error().text());
      return;
    }
    auto r = import_standin_images(Ctx{}.with_timeout(60s), **c);
    if (!r) failure_ = new std::string(r.error().text());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete failure_;
    daemon_ = nullptr;
    failure_ = nullptr;
  }
  // The message is evaluated only when the assertion fails, so a null failure_ is not
  // dereferenced.
  void SetUp() override { ASSERT_EQ(failure_, nullptr) << *failure_; }
  void TearDown() override {
    // -a lists stopped containers too and -q prints bare ids, so empty output means that run()
    // removed what it created.
    auto left = docker({"ps", "-a", "-q"});
    ASSERT_TRUE(left.has_value()) << left.error().text();
    EXPECT_EQ(*left, "");  // every container is gone
  }

  static Result<std::string> docker(std::vector<std::string> args) {
    auto out = proc::new_os_runner()->run(
        Ctx{}.with_timeout(60s), proc::Command{.program = "docker",
                                                .args = std::move(args),
                                                .env = {{"DOCKER_HOST", daemon_->host()},
                                                        {"DOCKER_CONFIG", daemon_->dir() + "/cli"}}});
    if (!out) return std::unexpected(out.error());
    return out->out;
  }

  // Runs `command` in a container of `image` over the tree `input`, as the
  // runner does, and copies /data/input back to `output`. Returns the
  // container's exit status.
  static Result<int> run(std::string_view image, std::vector<std::string> command,
                         const stdfs::path& input, const stdfs::path& output) {
    std::vector<std::string> create = {"create", "-w", "/data/input", std::string(image)};
    create.insert(create.end(), command.begin(), command.end());
    auto id = docker(create);
    if (!id) return std::unexpected(id.error());
    // docker create prints the id followed by a newline, which must not get into the later
    // arguments.
    const std::string container = id->substr(0, id->find('\n'));
    // The steps sit in a lambda so that each early return still reaches the forced removal below.
    Result<int> status = [&]() -> Result<int> {
      // The trailing /. copies the contents of the input and not the directory itself, so
      // in/workdir becomes /data/input/workdir.
      if (auto r = docker({"cp", input.string() + "/.", container + ":/data/input"}); !r) {
        return std::unexpected(r.error());
      }
      (void)docker({"start", "-a", container});
      // The result of start is dropped because that command exits with the tool's own status.
      // Asking for the status here makes a failing tool give a value and not an error.
      auto code = docker({"inspect", "-f", "{{.State.ExitCode}}", container});
      if (!code) return std::unexpected(code.error());
      // docker cp creates a missing output directory and fills it with the contents of
      // /data/input; an existing one would get an extra input/ level, so each call needs a fresh
      // path.
      if (auto r = docker({"cp", container + ":/data/input", output.string()}); !r) {
        return std::unexpected(r.error());
      }
      return std::stoi(*code);
    }();
    (void)docker({"rm", "-f", container});
    return status;
  }

  static inline peers::Dockerd* daemon_ = nullptr;
  static inline std::string* failure_ = nullptr;
};

TEST_F(StandinImages, KclImageImportsEveryYamlFileUnderTheWorkingDirectory) {
  const TempDir dir("velmora-kcl-image");
  const stdfs::path in = stdfs::path(dir.path) / "in", out = stdfs::path(dir.path) / "out";
  write(in / "workdir/nested/bucket.yaml", kCrd);
  write(in / "workdir/skipped.yml", kCrd);
  auto status = run(kKclImage, {"sh", "-c", std::string(kKclImportCommand)}, in, out);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read(out / "workdir/nested/bucket.yaml"), kCrd);
  // Group s3.aws.example.io, version v1beta1 and kind Bucket give this path: dots become
  // underscores and the kind is put in lower case.
  EXPECT_TRUE(read(out / "models/v1beta1/s3_aws_example_io_v1beta1_bucket.k").starts_with("\"\"\"\n"));
  EXPECT_NE(read(out / "models/k8s/apimachinery/pkg/apis/meta/v1/object_meta.k")
                .find("managedFields?: [ManagedFieldsEntry]\n"),
            std::string::npos);
  EXPECT_TRUE(stdfs::exists(out / "models/k8s/apimachinery/pkg/apis/meta/v1/managed_fields_entry.k"));
  EXPECT_TRUE(stdfs::exists(out / "models/kcl.mod"));

  const stdfs::path refused = stdfs::path(dir.path) / "refused";
  // With -m openapi the tool gets four arguments where it takes five, so it exits with status 2
  // before writing anything. The test looks for the absent models directory, as the status
  // returned here is the shell's.
  auto wrong = run(kKclImage, {"sh", "-c", "find . -name '*.yaml' -exec kcl import -m openapi {} \\;"},
                   in, refused);
  ASSERT_TRUE(wrong.has_value()) << wrong.error().text();
  EXPECT_FALSE(stdfs::exists(refused / "models"));  // the stand-in refused every import
}

TEST_F(StandinImages, PythonImageTakesExactlyTheGeneratorArguments) {
  const TempDir dir("velmora-python-image");
  const stdfs::path in = stdfs::path(dir.path) / "in", out = stdfs::path(dir.path) / "out";
  write(in / "workdir/k8s/api__v1_openapi.json", kDocument);
  auto status = run(kPythonImage, python_generator_arguments(), in, out);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(*status, 0);
  const stdfs::path package = out / "models/workdir/k8s/api__v1_openapi";
  EXPECT_EQ(read(package / "io/k8s/__init__.py"), "");
  // Pod's module lies in io/k8s/api/core: one dot is that package, two more climb past core and
  // api to io/k8s, and the path then leads down to meta.
  EXPECT_NE(read(package / "io/k8s/api/core/v1.py").find("from ...apimachinery.pkg.apis.meta import v1\n"),
            std::string::npos);
  EXPECT_TRUE(stdfs::exists(package / "io/k8s/apimachinery/pkg/apis/meta/v1.py"));

  // Without the last of the fifteen arguments the exact comparison in the tool fails, and its
  // status 2 comes back from run() as a value.
  std::vector<std::string> fewer = python_generator_arguments();
  fewer.pop_back();
  auto wrong = run(kPythonImage, fewer, in, stdfs::path(dir.path) / "refused");
  ASSERT_TRUE(wrong.has_value()) << wrong.error().text();
  EXPECT_EQ(*wrong, 2);
}

}  // namespace
}  // namespace velmora::test::standin
