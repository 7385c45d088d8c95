// The render commands through the built tool against a Docker daemon the test
// starts: the test function in containers of its image, the stand-in core
// engine under the default core image reference. Nothing is pulled. After
// every test the docker CLI checks that no container or network was left
// behind, also when a render times out or is interrupted. The file is long
// because the interrupt cases drive the tool at several points of a run and
// under a terminal; what needs no daemon is tested over the doubles instead.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/render/engine.h"
#include "internal/render/example_for_test.h"
#include "platform/proc/proc.h"
#include "test/e2e/binary.h"
#include "test/functions/daemon.h"
#include "test/peers/registry.h"
#include "test/tempdir/tempdir.h"

#ifndef VELMORA_STANDIN_ENGINE
#error "the build names the tool, the test function and the stand-in engine"
#endif

namespace velmora::render {
namespace {

using namespace std::chrono_literals;
using e2e::Binary;
using e2e::Outcome;

constexpr const char* kFunctionImage = "images.velmora.test/function:1";
const std::string kExample = VELMORA_EXAMPLES;

Ctx bounded(std::chrono::seconds s = 120s) { return Ctx{}.with_timeout(s); }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DockerRender : public test::functions::DaemonSuite {
 protected:
  static void SetUpTestSuite() {
    // The engine under the default core image, so a render without engine
    // flags runs it without a pull.
    start_daemon(
        {test::functions::function_image(kFunctionImage, VELMORA_TEST_FUNCTION),
         test::functions::engine_image(velmora_image_from_flags({}), VELMORA_STANDIN_ENGINE)});
  }

  std::string write(const std::string& name, const std::string& content) {
    return testing::write_file(dir_.path, name, content);
  }

  // A composition for XApp whose one step makes the function sleep.
  std::pair<std::string, std::string> sleeping_render(int seconds) {
    const std::string vr = write("vr.yaml", testing::kAppVR);
    const std::string comp = write(
        "composition.yaml",
        testing::app_composition("sleep", "function-example", " {sleepSeconds: " + std::to_string(seconds) + "}\n"));
    return {vr, comp};
  }

  test::TempDir dir_{"velmora-render-docker"};
  Binary bin_;
};

TEST_F(DockerRender, TheExamplePrintsTheSameBytesWithTheEngineInAContainerOrLocal) {
  const std::vector<std::string> args = {"composition", "render", kExample + "/vr.yaml",
                                         kExample + "/composition.yaml",
                                         kExample + "/functions.yaml", "-r"};
  Outcome in_container = bin_.run(args);
  ASSERT_EQ(in_container.status, 0) << in_container.err;
  std::vector<std::string> local = args;
  local.push_back(std::string("--velmora-binary=") + VELMORA_STANDIN_ENGINE);
  Outcome on_host = bin_.run(local);
  ASSERT_EQ(on_host.status, 0) << on_host.err;
  EXPECT_EQ(in_container.out, on_host.out);
  const std::string want = testing::reference_stream(VELMORA_GOREF_YAMLREF, testing::kExampleDocuments);
  if (want.empty()) GTEST_SKIP() << "no Go toolchain for the YAML reference";
  EXPECT_EQ(in_container.out, want);
}

TEST_F(DockerRender, ATimeoutEndsTheRenderAndCleansUp) {
  const auto [vr, comp] = sleeping_render(60);
  const auto started = std::chrono::steady_clock::now();
  Outcome o = bin_.run({"composition", "render", vr, comp, kExample + "/functions.yaml", "--timeout", "2s"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  // The deadline ends whichever step it finds running: on a busy daemon that
  // may still be the function's start.
  EXPECT_TRUE(o.err.starts_with("velmora: error: cannot render composite resource: ") ||
              o.err.starts_with("velmora: error: cannot start function runtimes: "))
      << o.err;
  // Two seconds, then the clean-up of a container and a network; far less
  // than the minute the function sleeps.
  EXPECT_LT(took, 30s) << "the render did not end at its deadline";
}

// A function container that ends at its start fails the render at once with
// its exit status and the end of its log, whichever engine runs the render:
// the container's state tells, though Docker's port proxy takes connections to
// the published port all the same. Nothing is left behind.
TEST_F(DockerRender, AFunctionThatEndsAtItsStartFailsTheRender) {
  const std::string vr = write("vr.yaml", testing::kAppVR);
  const std::string comp =
      write("composition.yaml", testing::app_composition("deploy", "function-example", " {}\n"));
  const std::string fns = write("functions.yaml", std::string(R"(apiVersion: pkg.velmora.io/v1
kind: Function
metadata:
  name: function-example
  annotations:
    render.velmora.io/runtime-docker-env: TEST_FUNCTION_EXIT_AT_START=3
spec:
  package: )") + kFunctionImage + "\n");
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local engine" : "engine in a container");
    std::vector<std::string> args = {"composition", "render", vr, comp, fns, "--timeout", "90s"};
    if (local) args.push_back(std::string("--velmora-binary=") + VELMORA_STANDIN_ENGINE);
    const auto started = std::chrono::steady_clock::now();
    Outcome o = bin_.run(args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, "");
    const std::string want =
        "velmora: error: cannot start function runtimes: cannot start Function "
        "\"function-example\": "
        "function container \"";
    EXPECT_TRUE(o.err.starts_with(want)) << o.err;
    EXPECT_NE(o.err.find("\" exited with status 3 at start; the end of its log:\n"
                         "                test-function: ending at its start as asked\n"),
              std::string::npos)
        << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s)
        << "the render ended at its deadline";
  }
}

// A signal that comes while the run's containers are being made, or once they
// run, ends the render with 128 + the signal, without a console too; what the
// run made goes (the suite checks that nothing is left).
TEST_F(DockerRender, ASignalAtAnyPointEndsTheRenderAndCleansUp) {
  struct Case {
    const char* name;
    int signo;
    int containers;  // labelled containers that exist when the signal is sent
    int status;
  };
  const Case cases[] = {
      {"interrupt at the first create", SIGINT, 1, 130},
      {"termination at the first create", SIGTERM, 1, 143},
      {"interrupt while function and engine run", SIGINT, 2, 130},
  };
  const auto [vr, comp] = sleeping_render(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool sent = false;
    Outcome o = bin_.run({"composition", "render", vr, comp, kExample + "/functions.yaml"}, "", [&](int pid) {
      for (int i = 0; i < 600 && !sent; ++i) {
        std::istringstream ids(docker({"ps", "-aq", "--filter", "label=io.velmora.run"}));
        int n = 0;
        for (std::string id; ids >> id;) ++n;
        if (n >= c.containers) {
          ::kill(pid, c.signo);
          sent = true;
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
    });
    ASSERT_TRUE(sent) << o.err;
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(docker({"ps", "-aq", "--filter", "label=io.velmora.run"}), "") << "containers left";
    EXPECT_EQ(docker({"network", "ls", "-q", "--filter", "label=io.velmora.run"}), "") << "networks left";
  }
}

// A render killed outright cannot clean up itself: its guard removes what the
// run made once the tool is gone.
TEST_F(DockerRender, WhatAKilledRenderMadeGoesAfterIt) {
  const auto [vr, comp] = sleeping_render(60);
  bool sent = false;
  Outcome o = bin_.run({"composition", "render", vr, comp, kExample + "/functions.yaml"}, "", [&](int pid) {
    for (int i = 0; i < 600 && !sent; ++i) {
      std::istringstream ids(docker({"ps", "-q", "--filter", "label=io.velmora.run"}));
      int n = 0;
      for (std::string id; ids >> id;) ++n;
      if (n >= 2) {
        ::kill(pid, SIGKILL);
        sent = true;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
  });
  ASSERT_TRUE(sent) << o.err;
  EXPECT_EQ(o.status, 137) << o.err;
  std::string left = "?", networks = "?";
  for (int i = 0; i < 300 && (!left.empty() || !networks.empty()); ++i) {
    left = docker({"ps", "-aq", "--filter", "label=io.velmora.run"});
    networks = docker({"network", "ls", "-q", "--filter", "label=io.velmora.run"});
    if (!left.empty() || !networks.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "containers left";
  EXPECT_EQ(networks, "") << "networks left";
}

TEST_F(DockerRender, AnInterruptUnderATerminalEndsTheRenderAndCleansUp) {
  const auto [vr, comp] = sleeping_render(60);
  const std::string status = dir_.path + "/status";
  const std::string socket = dir_.path + "/tmux.sock";
  // The tool in a terminal of its own, as a user runs it; its status lands in
  // a file once it ends. The shell traps the interrupt, so that it outlives a
  // tool that ends by the signal (as off a console line it does) and writes
  // the status all the same: 130 either way.
  const std::string line = "trap : INT; env HOME=" + bin_.home() +
                           " DOCKER_HOST=" + daemon().host() + " DOCKER_CONFIG=" + daemon().dir() +
                           "/docker-config " VELMORA_BINARY " composition render " + vr + " " +
                           comp + " " + kExample + "/functions.yaml > " + dir_.path + "/out 2> " +
                           dir_.path + "/err; echo $? > " + status;
  auto runner = proc::new_os_runner();
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket});
    return runner->run(bounded(30s), {.program = "tmux", .args = std::move(args)});
  };
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "render", "-x", "120", "-y", "40", line}));
  struct KillServer {
    std::function<void()> f;
    ~KillServer() { f(); }
  } kill_server{[&] { (void)tmux({"kill-server"}); }};

  // Wait until the engine's container runs beside the function's: the render
  // is then inside the pipeline, waiting on the sleeping function.
  bool rendering = false;
  for (int i = 0; i < 300 && !rendering; ++i) {
    std::this_thread::sleep_for(100ms);
    std::istringstream ids(docker({"ps", "-q"}));
    int n = 0;
    for (std::string id; ids >> id;) ++n;
    rendering = n >= 2;
  }
  ASSERT_TRUE(rendering) << slurp(dir_.path + "/err");
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(tmux({"send-keys", "-t", "render", "C-c"}));
  struct stat st {};
  while (::stat(status.c_str(), &st) != 0 && std::chrono::steady_clock::now() - sent < 60s) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);  // the status line is written whole
  EXPECT_EQ(slurp(status), "130\n") << slurp(dir_.path + "/err");
  EXPECT_EQ(slurp(dir_.path + "/out"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
}

}  // namespace
// Inside a project without a functions argument: the embedded function is
// built on a base image from a registry (the test function's image, pushed
// there under the name of the KCL base that the project's image config
// rewrites), loaded into the daemon and run in a container of its own.
TEST_F(DockerRender, ProjectModeBuildsLoadsAndRunsTheEmbeddedFunction) {
  auto registry = test::peers::Registry::start();
  ASSERT_TRUE(registry) << registry.error().text();
  const std::string host = (*registry)->host();
  // The test function's image as the KCL base, in the registry.
  const std::string saved = dir_.path + "/function.tar";
  docker({"save", "-o", saved, kFunctionImage});
  auto copied = proc::new_os_runner()->run(
      bounded(), {.program = "skopeo",
                  .args = {"copy", "-q", "--dest-tls-verify=false", "docker-archive:" + saved,
                           "docker://" + host + "/velmora-contrib/function-marlin:v0.12.1"}});
  ASSERT_TRUE(copied) << copied.error().text();

  const std::string proj = dir_.path + "/proj";
  std::filesystem::create_directories(proj + "/functions/fn");
  std::filesystem::create_directories(proj + "/apis");
  write("proj/velmora-project.yaml",
        "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\n"
        "metadata:\n  name: project\nspec:\n"
        "  repository: " +
            host +
            "/example/project\n"
            "  architectures: [amd64]\n"
            "  imageConfigs:\n"
            "  - metadata: {name: bases}\n"
            "    spec:\n"
            "      matchImages: [{prefix: vpkg.velmora.io/velmora-contrib}]\n"
            "      rewriteImage: {prefix: " +
            host + "/velmora-contrib}\n");
  write("proj/functions/fn/kcl.mod", "[package]\nname = \"fn\"\nversion = \"0.0.1\"\n");
  write("proj/functions/fn/main.k", "items = []\n");
  // The example's composition, calling the embedded function by its name.
  const std::string embedded = "example-projectfn";
  std::string composition = slurp(kExample + "/composition.yaml");
  for (std::size_t at; (at = composition.find("function-example")) != std::string::npos;) {
    composition.replace(at, std::string("function-example").size(), embedded);
  }
  const std::string comp = write("composition.yaml", composition);

  Outcome o = bin_.run({"composition", "render", kExample + "/vr.yaml", comp, "-r",
                        "--project-file", proj + "/velmora-project.yaml", "--cache-dir",
                        dir_.path + "/cache", "--max-concurrency", "0"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The image the build loaded into the daemon is there under its tag.
  EXPECT_EQ(docker({"image", "inspect", "--format", "{{.Architecture}}",
                    host + "/example/project_fn:amd64"}),
            "amd64");

  // The same documents as with a functions file naming that image.
  const std::string fns = write("functions.yaml", "apiVersion: pkg.velmora.io/v1\nkind: Function\n"
                                                  "metadata:\n  name: " + embedded + "\n"
                                                  "spec:\n  package: " + host +
                                                  "/example/project_fn:amd64\n");
  Outcome with_file = bin_.run({"composition", "render", kExample + "/vr.yaml", comp, fns, "-r"});
  ASSERT_EQ(with_file.status, 0) << with_file.err;
  EXPECT_EQ(o.out, with_file.out);
  const std::string want = testing::reference_stream(VELMORA_GOREF_YAMLREF, testing::kExampleDocuments);
  if (want.empty()) GTEST_SKIP() << "no Go toolchain for the YAML reference";
  EXPECT_EQ(o.out, want);
}

// In a project whose ImageConfig sends the default package registry to a
// mirror, the function dependency is fetched from the mirror and its
// container runs the mirror's image, as does the engine named on the default
// registry: the daemon holds both images under their mirror names only.
TEST_F(DockerRender, ProjectModeRunsTheDependencyAndTheEngineFromTheMirror) {
  auto registry = test::peers::Registry::start();
  ASSERT_TRUE(registry) << registry.error().text();
  const std::string mirror = (*registry)->host() + "/mirror";
  const std::string package = "velmora-contrib/function-example";
  std::filesystem::create_directories(dir_.path + "/pkg");
  write("pkg/velmora.yaml",
        "apiVersion: meta.pkg.velmora.io/v1\nkind: Function\nmetadata:\n"
        "  name: function-example\n");
  Outcome built =
      bin_.run({"vpkg", "build", "-f", dir_.path + "/pkg", "-o", dir_.path + "/p.vpkg"});
  ASSERT_EQ(built.status, 0) << built.err;
  Outcome pushed =
      bin_.run({"vpkg", "push", "-f", dir_.path + "/p.vpkg", mirror + "/" + package + ":v1.0.0"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const std::string function_image = mirror + "/" + package + ":v1.0.0";
  const std::string engine_image = mirror + "/velmora/velmora:mirror-only";
  docker({"tag", kFunctionImage, function_image});
  docker({"tag", velmora_image_from_flags({}), engine_image});
  struct Untag {
    std::function<void()> f;
    ~Untag() { f(); }
  } untag{[&] { docker({"rmi", function_image, engine_image}); }};

  std::filesystem::create_directories(dir_.path + "/proj");
  write("proj/velmora-project.yaml",
        "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: project\nspec:\n"
        "  repository: " +
            (*registry)->host() +
            "/example/project\n"
            "  dependencies:\n"
            "  - type: vpkg\n"
            "    vpkg:\n"
            "      apiVersion: pkg.velmora.io/v1\n"
            "      kind: Function\n"
            "      package: vpkg.velmora.io/" +
            package +
            "\n"
            "      version: v1.0.0\n"
            "  imageConfigs:\n"
            "  - metadata: {name: mirror}\n"
            "    spec:\n"
            "      matchImages: [{prefix: vpkg.velmora.io}]\n"
            "      rewriteImage: {prefix: " +
            mirror + "}\n");
  // The example's composition, calling the dependency by its name.
  std::string composition = slurp(kExample + "/composition.yaml");
  const std::string named = "velmora-contrib-function-example";
  for (std::size_t at = 0; (at = composition.find("function-example", at)) != std::string::npos;
       at += named.size()) {
    composition.replace(at, std::string("function-example").size(), named);
  }
  const std::string comp = write("composition.yaml", composition);

  Outcome o =
      bin_.run({"composition", "render", kExample + "/vr.yaml", comp, "-r", "--velmora-image",
                "vpkg.velmora.io/velmora/velmora:mirror-only", "--project-file",
                dir_.path + "/proj/velmora-project.yaml", "--cache-dir", dir_.path + "/cache"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(std::filesystem::is_empty(dir_.path + "/cache")) << "the package was fetched";
  const std::string want =
      testing::reference_stream(VELMORA_GOREF_YAMLREF, testing::kExampleDocuments);
  if (want.empty()) GTEST_SKIP() << "no Go toolchain for the YAML reference";
  EXPECT_EQ(o.out, want);
}

}  // namespace velmora::render
