// The container runner against a Docker daemon the test starts, with a
// stand-in tool image built there: a shell program under the tool's command
// line contract ("schema-tool -o OUT INPUT") whose output is a function of
// its input and environment, so that the whole path (rewrite, pull, copy in,
// run, copy back, removal) runs for real. The docker CLI checks after every
// test that no container was left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/schemas/runner/container.h"
#include "internal/schemas/runner/container_for_test.h"
#include "platform/docker/client.h"
#include "platform/fs/base_path.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/listing_for_test.h"
#include "platform/proc/proc.h"
#include "test/images/images.h"
#include "test/peers/dockerd.h"
#include "test/peers/registry.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::schemas::runner {
namespace {

using namespace std::chrono_literals;
namespace images = test::images;
using apis::pkg::v1beta1::ImageConfig;
using fs::testing::file_contents;

Ctx bounded(std::chrono::seconds s = 120s) { return Ctx{}.with_timeout(s); }

constexpr const char* kTool = "images.velmora.test/schema-tool:1";
// A tool that works until it is killed: its shell, the container's first
// process, has no handler for SIGTERM, so the daemon's stop waits its grace.
constexpr const char* kHangingTool = "images.velmora.test/schema-tool:hangs";

// Writes one model per YAML input (its name and line count), the VELMORA_
// variables it was given and its PATH; refuses a missing input with status 2.
constexpr const char* kToolScript = R"(#!/bin/sh
if [ "$1" != "-o" ] || [ $# -ne 3 ]; then echo "usage: schema-tool -o OUT INPUT" >&2; exit 2; fi
out=$2
in=$3
if [ ! -d "$in" ]; then echo "schema-tool: no input directory $in" >&2; exit 2; fi
mkdir -p "$out"
for f in $(find "$in" -type f -name '*.yaml' | sort); do
  n=$(basename "$f" .yaml)
  { echo "model $n"; wc -l < "$f"; } > "$out/$n.model"
done
env | grep '^VELMORA_' | sort > "$out/env"
echo "$PATH" > "$out/path"
)";

ImageConfig rewrite_config(std::string name, std::string match, std::string rewrite) {
  ImageConfig c;
  c.metadata.name = std::move(name);
  c.spec.match_images.push_back({.type = std::string(apis::pkg::v1beta1::kMatchPrefix),
                                 .prefix = std::move(match)});
  c.spec.rewrite_image = apis::pkg::v1beta1::ImageRewrite{.prefix = std::move(rewrite)};
  return c;
}

class Runner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = test::peers::Dockerd::start();
    if (!d) {
      failure_ = new std::string(d.error().text());
      return;
    }
    daemon_ = d->release();
    // The operations read the Docker environment: it names this daemon.
    daemon_->export_environment();
    auto client = ::velmora::docker::new_client();
    if (!client) {
      failure_ = new std::string(client.error().text());
      return;
    }
    auto spec = images::busybox();
    spec.ref = kTool;
    spec.applets.insert(spec.applets.end(), {"find", "sort", "basename", "env", "grep"});
    spec.files.push_back({.path = "bin/schema-tool", .content = kToolScript, .mode = 0755});
    spec.changes.push_back("ENV PATH=/bin");
    auto built = images::build(bounded(), **client, spec);
    if (!built) {
      failure_ = new std::string(built.error().text());
      return;
    }
    auto hangs = images::busybox();
    hangs.ref = kHangingTool;
    hangs.files.push_back(
        {.path = "bin/schema-tool", .content = "#!/bin/sh\nsleep 600\n", .mode = 0755});
    hangs.changes.push_back("ENV PATH=/bin");
    built = images::build(bounded(), **client, hangs);
    if (!built) failure_ = new std::string(built.error().text());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete failure_;
    daemon_ = nullptr;
    failure_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(failure_, nullptr) << *failure_;
    before_ = docker({"ps", "-aq"});
  }
  void TearDown() override {
    if (failure_) return;
    EXPECT_EQ(docker({"ps", "-aq"}), before_) << "a container was left behind";
  }
  static std::string docker(std::vector<std::string> args) {
    auto run = proc::new_os_runner();
    auto out = run->run(bounded(120s), {.program = "docker",
                                        .args = std::move(args),
                                        .env = {{"DOCKER_HOST", daemon_->host()}}});
    EXPECT_TRUE(out) << out.error().text();
    return out ? out->out : "";
  }
  static std::unique_ptr<RealSchemaRunner> runner(const std::vector<ImageConfig>& configs = {}) {
    static auto client = ::velmora::docker::new_client();
    EXPECT_TRUE(client) << client.error().text();
    static const auto helpers = proc::new_os_runner();
    return runner_over(**client, *helpers, configs);
  }

  static inline test::peers::Dockerd* daemon_ = nullptr;
  static inline std::string* failure_ = nullptr;
  std::string before_;
};

// The input goes in under the base folder, the tool's output and the input
// (one level deeper) come back, and the tool sees the host's VELMORA_
// variables but its token and nothing else of the host's environment.
TEST_F(Runner, RoundTripWithTheVelmoraEnvironment) {
  test::ScopedEnv cache("VELMORA_VPKG_CACHE", "/host/cache");
  test::ScopedEnv token("VELMORA_GIT_TOKEN", "s3cret");
  test::ScopedEnv other("SCHEMA_TOOL_NOISE", "host only");
  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->mkdir_all("sub", 0755));
  ASSERT_TRUE(fs->write_file("a.yaml", "kind: A\nspec: {}\n", 0644));
  ASSERT_TRUE(fs->write_file("sub/b.yaml", "kind: B\n", 0644));

  auto r = runner();
  auto ok = r->generate(bounded(), *fs, "workdir", "", kTool,
                        {"schema-tool", "-o", "models", "workdir"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(file_contents(*fs), (std::vector<std::string>{
                                    "a.yaml=kind: A\nspec: {}\n",
                                    "models/a.model=model a\n2\n",
                                    "models/b.model=model b\n1\n",
                                    "models/env=VELMORA_VPKG_CACHE=/host/cache\n",
                                    "models/path=/bin\n",
                                    "sub/b.yaml=kind: B\n",
                                    "workdir/a.yaml=kind: A\nspec: {}\n",
                                    "workdir/sub/b.yaml=kind: B\n",
                                }));
}

// An interrupt while the tool runs ends the generation soon: the container
// is killed and removed, not stopped with the daemon's grace of 10 s.
TEST_F(Runner, AnInterruptKillsTheToolsContainer) {
  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->write_file("a.yaml", "kind: A\n", 0644));
  auto r = runner();
  std::stop_source interrupt;
  std::chrono::steady_clock::time_point at;
  std::jthread user([&] {
    for (int i = 0; i < 3000 && docker({"ps", "-q", "--filter", "status=running"}).empty(); ++i)
      std::this_thread::sleep_for(20ms);
    at = std::chrono::steady_clock::now();
    interrupt.request_stop();
  });
  auto ended = r->generate(Ctx{.stop = interrupt.get_token()}.with_timeout(120s), *fs, "workdir",
                           "", kHangingTool, {"schema-tool", "-o", "models", "workdir"});
  const auto took = std::chrono::steady_clock::now() - at;
  user.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), Code::kCancelled) << ended.error().text();
  EXPECT_LT(took, 8s);
}

// Other container paths than the defaults, through options. The daemon makes
// the working directory; the input goes into a directory the image has.
TEST_F(Runner, OptionsMoveTheInputTheOutputAndTheWorkingDirectory) {
  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->write_file("c.yaml", "kind: C\n", 0644));
  std::vector<Option> options = {
      [](GenerateOptions& o) { o.copy_to_path = "/tmp"; },
      [](GenerateOptions& o) { o.work_directory = "/out"; },
      [](GenerateOptions& o) { o.copy_from_path = "/out/models"; },
  };
  auto ok = runner()->generate(bounded(), *fs, "src", "", kTool,
                               {"schema-tool", "-o", "models", "/tmp/src"}, options);
  ASSERT_TRUE(ok) << ok.error().text();
  auto got = file_contents(*fs);
  EXPECT_EQ(got, (std::vector<std::string>{"c.model=model c\n1\n", "c.yaml=kind: C\n", "env=",
                                           "path=/bin\n"}));
}

// With a result path the input leaves the tree once the container holds it,
// and only the tool's output directory comes back, to its place; a tree of
// many files goes in whole (it is packed as the daemon reads it).
TEST_F(Runner, AResultPathBringsBackThatDirectoryAlone) {
  auto fs = fs::new_memory_filesystem();
  std::vector<std::string> want;
  ASSERT_TRUE(fs->mkdir_all("nested", 0755));
  for (int i = 0; i < 300; ++i) {
    const std::string name = "kind" + std::to_string(i);
    const std::string content(static_cast<std::size_t>(100 * i), 'x');
    ASSERT_TRUE(fs->write_file((i % 2 ? "nested/" : "") + name + ".yaml", content + "\n", 0644));
    want.push_back("models/" + name + ".model=model " + name + "\n1\n");
  }
  ASSERT_TRUE(fs->write_file("notes.txt", "not a model\n", 0644));
  want.insert(want.end(), {"models/env=", "models/path=/bin\n"});
  std::sort(want.begin(), want.end());
  auto ok = runner()->generate(bounded(), *fs, "workdir", "", kTool,
                               {"schema-tool", "-o", "models", "workdir"},
                               {[](GenerateOptions& o) { o.result_path = "models"; }});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(file_contents(*fs), want);
}

// A link in the tree is refused unless the runner is told which host
// directory the tree shows; with it the link's target goes in.
TEST_F(Runner, SymbolicLinksAreFollowedOnlyThroughABasePath) {
  test::TempDir tmp("velmora-runner-links");
  std::ofstream(tmp.path + "/target.yaml") << "kind: T\n";
  std::filesystem::create_symlink("target.yaml", tmp.path + "/link.yaml");
  auto host = std::make_unique<fs::BasePathFileSystem>(tmp.path);

  auto refused = runner()->generate(bounded(), *host, "workdir", "", kTool,
                                    {"schema-tool", "-o", "models", "workdir"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "failed to create tar from fs: failed to populate tar archive: cannot follow "
            "symlinks unless base path is configured");

  auto ok = runner()->generate(bounded(), *host, "workdir", tmp.path, kTool,
                               {"schema-tool", "-o", "models", "workdir"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(host->read_file("models/link.model").value_or("?"), "model link\n1\n");
  EXPECT_EQ(host->read_file("workdir/link.yaml").value_or("?"), "kind: T\n");
}

// An image config sends the tool's reference to a registry where it is
// published; the daemon lacks it there, so the runner pulls it first.
TEST_F(Runner, ARewrittenReferenceIsPulledWhenMissing) {
  auto registry = test::peers::Registry::start();
  ASSERT_TRUE(registry) << registry.error().text();
  const std::string mirrored = (*registry)->host() + "/mirror/schema-tool:1";
  docker({"tag", kTool, mirrored});
  docker({"push", "-q", mirrored});
  docker({"rmi", mirrored});
  ASSERT_EQ(docker({"images", "-q", mirrored}), "");

  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->write_file("a.yaml", "kind: A\n", 0644));
  auto r = runner({rewrite_config("unrelated", "other.velmora.test/", "nowhere.velmora.test/"),
                   rewrite_config("mirror", "tools.velmora.test/",
                                  (*registry)->host() + "/mirror/")});
  auto ok = r->generate(bounded(), *fs, "workdir", "", "tools.velmora.test/schema-tool:1",
                        {"schema-tool", "-o", "models", "workdir"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(fs->read_file("models/a.model").value_or("?"), "model a\n1\n");
  EXPECT_NE(docker({"images", "-q", mirrored}), "") << "the rewritten reference was pulled";
  docker({"rmi", mirrored});
}

}  // namespace
}  // namespace velmora::internal::schemas::runner
