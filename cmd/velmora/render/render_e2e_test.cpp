// The render commands end to end through the built tool: the stand-in core
// engine as a local binary, the test function at a development target on
// loopback. Printed streams are held against the Go YAML reference printing
// the documents the pipeline must produce, written here as JSON. The file is
// long because each case is a whole command line with its input files; the
// files come from the shared render test helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/render/example_for_test.h"
#include "platform/http/curl.h"
#include "platform/json/encode.h"
#include "platform/json/value.h"
#include "platform/oci/digest.h"
#include "platform/oci/remote/remote.h"
#include "test/e2e/binary.h"
#include "test/functions/development.h"
#include "test/peers/registry.h"
#include "test/sigstore/sigstore.h"
#include "test/tempdir/tempdir.h"

#ifndef VELMORA_STANDIN_ENGINE
#error "the build names the tool, the test function and the stand-in engine"
#endif

namespace velmora::render {
namespace {

using e2e::Binary;
using e2e::Outcome;

// Binds the shared helper to the reference program this build names. An empty result means that
// the reference could not be run, and callers then skip their comparison; it must not be taken for
// an empty expected stream.
std::string reference_stream(const std::vector<std::string>& documents) {
  return testing::reference_stream(VELMORA_GOREF_YAMLREF, documents);
}

// Each test gets a fresh fixture, and with it a function process, a temporary directory and a tool
// wrapper of its own. Environment set on bin_ or files written in one test therefore don't reach
// the next.
class Render : public ::testing::Test {
 protected:
  // The function is started by the member's constructor, which can't fail the test itself. An
  // empty target is the sign that it did not start, and a fatal assertion here keeps the test body
  // from running.
  void SetUp() override { ASSERT_FALSE(fn_.target().empty()) << "the test function did not start"; }

  // Names may hold a subdirectory, such as "pkg/velmora.yaml"; the tests create that directory
  // before they write into it.
  std::string write(const std::string& name, const std::string& content) {
    return testing::write_file(dir_.path, name, content);
  }

  // The flags that run every function at the development target and the
  // core engine as a local binary.
  std::vector<std::string> local(std::vector<std::string> args) const {
    // The list elements are spelled as std::string because a braced list in a range-for needs one
    // element type, and the flags joined with + already have that type. Each annotation needs its
    // own -a: one selects the development runtime, the other gives the address to call.
    for (const std::string& a :
         {std::string("--velmora-binary=") + VELMORA_STANDIN_ENGINE, std::string("-a"),
          std::string("render.velmora.io/runtime=Development"), std::string("-a"),
          "render.velmora.io/runtime-development-target=" + fn_.target()}) {
      args.push_back(a);
    }
    return args;
  }

  test::functions::DevelopmentFunction fn_{VELMORA_TEST_FUNCTION};
  test::TempDir dir_{"velmora-render-e2e"};
  Binary bin_;
};

const std::string kExample = VELMORA_EXAMPLES;

// The same render is reachable as "composition render" and as plain "render", and both must print
// identical bytes. Standard error must be empty too, so a stray log line or progress output fails
// the test.
TEST_F(Render, TheExamplePrintsItsResourcesAndResultsUnderBothMounts) {
  // The reference is made before the tool runs, so without it the whole test is skipped, the
  // status checks included. The other tests run the tool first and skip only the comparison of the
  // output.
  const std::string want = reference_stream(testing::kExampleDocuments);
  if (want.empty()) GTEST_SKIP() << "no Go toolchain for the YAML reference";
  for (const char* mount : {"composition", ""}) {
    SCOPED_TRACE(*mount ? mount : "top-level render");
    std::vector<std::string> args;
    // The top-level form leaves the word out altogether; an empty string pushed here would reach
    // the tool as an argument of its own.
    if (*mount) args.push_back(mount);
    for (const std::string& a : {std::string("render"), kExample + "/vr.yaml",
                                 kExample + "/composition.yaml", kExample + "/functions.yaml",
                                 std::string("-r")}) {
      args.push_back(a);
    }
    Outcome o = bin_.run(local(args));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err, "");
  }
}

// A render whose functions all run at development targets, with the local
// engine, starts no container: it makes no Docker client, so it loads no HTTP
// library and starts no guard of the run's containers. The dynamic loader
// reports each process it starts and every library it loads into it.
TEST_F(Render, ARenderThatStartsNoContainerMakesNoDockerClient) {
  // This is a prefix and not a file: the loader appends a dot and the process id, giving one
  // "loader.<pid>" file for each traced process. The scan below relies on that form.
  const std::string trace = dir_.path + "/loader";
  bin_.setenv("LD_DEBUG", "files");
  bin_.setenv("LD_DEBUG_OUTPUT", trace);
  // Were a client made, it would be for a daemon of this test's directory.
  bin_.setenv("DOCKER_HOST", "unix://" + dir_.path + "/docker.sock");
  Outcome o = bin_.run(local({"composition", "render", kExample + "/vr.yaml",
                              kExample + "/composition.yaml", kExample + "/functions.yaml"}));
  ASSERT_EQ(o.status, 0) << o.err;

  std::vector<std::string> tool_processes;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path)) {
    if (!entry.path().filename().string().starts_with("loader.")) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The engine inherits the loader settings and writes a trace as well. Only traces that name
    // the tool's own binary count, since what the engine loads says nothing about the tool.
    if (text.find(std::string("initialize program: ") + VELMORA_BINARY) == std::string::npos) {
      continue;  // the stand-in engine
    }
    tool_processes.push_back(entry.path().filename().string());
    EXPECT_TRUE(text.find("libcurl") == std::string::npos) << "the HTTP library was loaded";
  }
  // Exactly one is required for two reasons. None would mean that tracing did not work and that
  // the library check above looked at nothing; a second would be another process of the tool's
  // binary.
  EXPECT_EQ(tool_processes.size(), 1u) << "a guard of the run's containers was started";
}
// Combines the optional inputs and outputs in one render, to fix the order of the stream: the
// composite resource, the composed resources, the results, and the context last.
TEST_F(Render, ContextObservedResourcesAndTheFullVR) {
  const std::string vr = write("vr.yaml", R"(apiVersion: example.org/v1
kind: XApp
metadata:
  name: app
  labels:
    team: blue
spec:
  replicas: 2
status:
  conditions:
  - type: Ready
    status: "True"
    reason: Available
    lastTransitionTime: "2023-06-01T08:00:00Z"
)");
  // The final context must hold one field from each source: "example.org/step" set by this
  // function, "example.org/tier" from a value flag and "example.org/env" from a file flag. The
  // last two come through the function's step only if it hands on the context it received.
  const std::string comp = write("composition.yaml", testing::app_composition("deploy", "fn", R"(
      copyContext: true
      setContext: {example.org/step: deploy}
      compose:
        deployment:
          apiVersion: apps/v1
          kind: Deployment
          metadata: {name: app}
      results:
      - {severity: Warning, reason: Slow, message: the image is large}
)"));
  const std::string fns = write("functions.yaml",
                                "apiVersion: pkg.velmora.io/v1\nkind: Function\nmetadata:\n  name: fn\n"
                                "spec:\n  package: images.velmora.test/function:1\n");
  // The annotation's value "deployment" is the key under which the composition composes its
  // resource, which ties this observed object to it. The observed status is input only:
  // readyReplicas does not appear in the expected Deployment.
  const std::string observed = write("observed.yaml", R"(apiVersion: apps/v1
kind: Deployment
metadata:
  name: app
  annotations: {velmora.io/composition-resource-name: deployment}
status: {readyReplicas: 2}
)");
  const std::string ctx_file = write("env.json", R"({"region": "eu"})");
  // No shell is involved, so the quotes around gold reach the tool. The value is read as JSON, and
  // the context then holds the string gold without quotes.
  Outcome o = bin_.run(local({"composition", "render", vr, comp, fns, "-x", "-c", "-r", "-o", observed,
                              "--context-values=example.org/tier=\"gold\"",
                              "--context-files=example.org/env=" + ctx_file}));
  ASSERT_EQ(o.status, 0) << o.err;
  // The Ready condition keeps its status and reason, but its transition time differs from the one
  // in the input: the expected stream has a fixed time, so the output does not depend on the
  // clock.
  const std::string want = reference_stream({
      R"({"apiVersion": "example.org/v1", "kind": "XApp",
          "metadata": {"labels": {"team": "blue"}, "name": "app"},
          "spec": {"replicas": 2},
          "status": {"conditions": [{"lastTransitionTime": "2024-01-01T00:00:00Z",
                                     "reason": "Available", "status": "True", "type": "Ready"}]}})",
      R"({"apiVersion": "apps/v1", "kind": "Deployment",
          "metadata": {"annotations": {"velmora.io/composition-resource-name": "deployment"},
                       "name": "app"}})",
      R"({"apiVersion": "render.velmora.io/v1beta1", "kind": "Result", "severity": "Warning",
          "reason": "Slow", "message": "the image is large"})",
      R"({"apiVersion": "render.velmora.io/v1beta1", "kind": "Context",
          "fields": {"example.org/env": {"region": "eu"}, "example.org/step": "deploy",
                     "example.org/tier": "gold"}})"});
  if (want.empty()) GTEST_SKIP() << "no Go toolchain for the YAML reference";
  EXPECT_EQ(o.out, want);
}

// Covers two kinds of failure with different exit statuses: inputs that contradict each other end
// with 1, while a command line whose paths or flags are not acceptable ends with 80.
TEST_F(Render, InputErrorsExitOnePrintingNothing) {
  const std::string vr = write("vr.yaml", testing::kAppVR);
  const std::string comp = write("composition.yaml", R"(apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: apps
spec:
  compositeTypeRef: {apiVersion: example.org/v1, kind: XQueue}
  mode: Pipeline
)");
  const std::string fns = write("functions.yaml", "apiVersion: pkg.velmora.io/v1\nkind: Function\nmetadata:\n  name: fn\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // These command lines do without local(), since each must fail before a function or an engine is
  // needed. In the last case neither "x" nor "y" has to exist: the conflict between the two flags
  // is what gets reported.
  const std::vector<Case> cases = {
      {{"composition", "render", vr, comp, fns}, 1,
       "velmora: error: composition's compositeTypeRef.kind (XQueue) does not match VR's kind (XApp)\n"},
      {{"composition", "render", vr, dir_.path + "/missing.yaml", fns}, 80,
       "velmora: error: <composition>: path \"" + dir_.path + "/missing.yaml\" does not exist\n"},
      {{"composition", "render", vr, dir_.path, fns}, 80,
       "velmora: error: <composition>: \"" + dir_.path + "\" exists but is a directory\n"},
      {{"composition", "render", vr, comp, fns, "--velmora-binary=x", "--velmora-image=y"}, 80,
       "velmora: error: --velmora-image and --velmora-binary can't be used together\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3]);
    Outcome o = bin_.run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    // Standard output is compared only for the render's own failure; for command line errors the
    // test checks just the status and the error text.
    if (c.status == 1) {
      EXPECT_EQ(o.out, "");
    }
  }
}

// The function returns a composed ConfigMap together with the fatal result. The empty output shows
// that documents are not printed as they arrive: a fatal result also holds back what was composed
// beside it.
TEST_F(Render, AFatalResultOrAFailingEngineEndsTheRenderWithNothingPrinted) {
  const std::string vr = write("vr.yaml", testing::kAppVR);
  const std::string comp = write("composition.yaml", testing::app_composition("fail", "fn", R"(
      compose:
        cm: {apiVersion: v1, kind: ConfigMap, metadata: {name: cm}}
      results:
      - {severity: Fatal, reason: Broken, message: cannot go on}
)"));
  const std::string fns = write("functions.yaml",
                                "apiVersion: pkg.velmora.io/v1\nkind: Function\nmetadata:\n  name: fn\n");
  Outcome fatal = bin_.run(local({"composition", "render", vr, comp, fns}));
  EXPECT_EQ(fatal.status, 1) << fatal.err;
  EXPECT_EQ(fatal.out, "");
  EXPECT_TRUE(fatal.err.starts_with("velmora: error: cannot render composite resource: ")) << fatal.err;

  // A core that ends with status 5 ends the tool with 5.
  const std::string engine = write("engine.sh", "#!/bin/sh\necho broken core >&2\nexit 5\n");
  ::chmod(engine.c_str(), 0755);
  Outcome five = bin_.run({"composition", "render", vr, comp, fns, "--velmora-binary=" + engine,
                           "-a", "render.velmora.io/runtime=Development",
                           "-a", "render.velmora.io/runtime-development-target=" + fn_.target()});
  EXPECT_EQ(five.status, 5) << five.err;
  EXPECT_EQ(five.out, "");
}

// The alpha feature is switched on through a config file, passed before the command words. The
// input is a WatchOperation, so the render must first make an Operation from its template and the
// watched resource.
TEST_F(Render, AnOperationRendersOnceAlphaCommandsAreOn) {
  const std::string config = write("config.json", R"({"version": 1, "features": {"enableAlpha": true}})");
  const std::string op = write("op.yaml", R"(apiVersion: ops.velmora.io/v1alpha1
kind: WatchOperation
metadata:
  name: on-change
spec:
  watch: {apiVersion: v1, kind: ConfigMap}
  operationTemplate:
    metadata:
      labels: {tier: gold}
    spec:
      mode: Pipeline
      pipeline:
      - step: label
        functionRef: {name: fn}
        input:
          compose:
            z: {apiVersion: v1, kind: ConfigMap, metadata: {name: z-map}}
            a: {apiVersion: v1, kind: ConfigMap, metadata: {name: a-map}}
)");
  const std::string watched = write("watched.yaml",
                                    "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: seen\n  namespace: ns\n");
  const std::string fns = write("functions.yaml",
                                "apiVersion: pkg.velmora.io/v1\nkind: Function\nmetadata:\n  name: fn\n");
  Outcome o = bin_.run(local({"--config=" + config, "operation", "render", op, fns, "-o", "-w", watched}));
  ASSERT_EQ(o.status, 0) << o.err;
  // The Operation takes its name from the WatchOperation and its labels from the template. The
  // watched ConfigMap "seen" in "ns" turns up as a required resource of the step. The input
  // composes z before a, yet the resources are expected in name order, a before z.
  const std::string want = reference_stream({
      R"({"apiVersion": "ops.velmora.io/v1alpha1", "kind": "Operation",
          "metadata": {"creationTimestamp": null, "labels": {"tier": "gold"}, "name": "on-change"},
          "spec": {"mode": "Pipeline", "pipeline": [{"functionRef": {"name": "fn"},
            "input": {"compose": {"a": {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "a-map"}},
                                  "z": {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "z-map"}}}},
            "requirements": {"requiredResources": [{"apiVersion": "v1", "kind": "ConfigMap", "name": "seen",
              "namespace": "ns", "requirementName": "ops.velmora.io/watched-resource"}]},
            "step": "label"}]},
          "status": {}})",
      R"({"apiVersion": "v1", "kind": "ConfigMap",
          "metadata": {"annotations": {"velmora.io/composition-resource-name": "a"}, "name": "a-map"}})",
      R"({"apiVersion": "v1", "kind": "ConfigMap",
          "metadata": {"annotations": {"velmora.io/composition-resource-name": "z"}, "name": "z-map"}})"});
  if (want.empty()) GTEST_SKIP() << "no Go toolchain for the YAML reference";
  EXPECT_EQ(o.out, want);
}

// In a project whose ImageConfig asks for keyless verification, the function
// dependency signed by the npm signing library through its mock certificate
// authority and transparency log (test/sigstore) is fetched and renders,
// while a version whose signature was damaged stops the render before any
// function runs or anything is printed or cached.
TEST_F(Render, ProjectModeTakesOnlyADependencyWhoseSignatureVerifies) {
  // The signing peers come from outside the build, so a machine where they can't be set up skips
  // the test and gives the reason.
  const auto peers = test::sigstore::install(VELMORA_SIGSTORE_PEERS);
  if (!peers.ready) GTEST_SKIP() << peers.why;
  auto registry = test::peers::Registry::start();
  ASSERT_TRUE(registry) << registry.error().text();
  // Named so that the function it becomes is the one the example calls.
  const std::string package = (*registry)->host() + "/function-example";
  std::filesystem::create_directories(dir_.path + "/pkg");
  auto transport = http::new_curl_transport({});
  ASSERT_TRUE(transport) << transport.error().text();
  json::Array cases;
  std::map<std::string, std::string> digests;
  // The release annotation makes the two packages differ in content. Without it both tags would
  // have one digest, and the valid signature of v1.0.0 would cover v1.1.0 as well. Both rounds
  // reuse the same directory and package file, so each version must be pushed before the next is
  // built.
  for (const char* version : {"v1.0.0", "v1.1.0"}) {
    // Each version is an image of its own.
    write("pkg/velmora.yaml", "apiVersion: meta.pkg.velmora.io/v1\nkind: Function\nmetadata:\n"
                              "  name: function-example\n  annotations: {release: " + std::string(version) + "}\n");
    Outcome built = bin_.run({"vpkg", "build", "-f", dir_.path + "/pkg", "-o", dir_.path + "/p.vpkg"});
    ASSERT_EQ(built.status, 0) << built.err;
    Outcome pushed = bin_.run({"vpkg", "push", "-f", dir_.path + "/p.vpkg", package + ":" + version});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    // The manifest is read back from the registry, over plain HTTP, so that the digest is computed
    // over the very bytes the registry serves. Signing covers that digest, and the expected error
    // text names it again.
    auto manifest = oci::remote::get_manifest(
        Ctx{}, *oci::Reference::parse(package + ":" + version),
        {.transport = transport->get(), .scheme = oci::remote::Scheme::kHttp});
    ASSERT_TRUE(manifest) << manifest.error().text();
    digests[version] = oci::sha256(manifest->bytes).to_string();
    // The last argument marks v1.1.0 as the case to damage. Cases are added in version order, and
    // the verdicts below are read by the same positions: 0 for v1.0.0 and 1 for v1.1.0.
    cases.push_back(test::sigstore::keyless_case(version, package, digests[version], manifest->bytes,
                                                 std::string(version) == "v1.1.0"));
  }
  ASSERT_NE(digests["v1.0.0"], digests["v1.1.0"]);
  auto out = test::sigstore::sign(
      peers, json::Object{{"username", ""}, {"password", ""}, {"cases", cases}}, dir_.path);
  ASSERT_TRUE(out) << out.error().text();
  // An independent verifier judges both signatures first. This shows that the fixtures are what
  // the test claims, so a later refusal or acceptance by the tool can be held against a known
  // answer.
  const json::Array& verdicts = out->find("cases")->as_array();
  EXPECT_EQ(verdicts[0].find("peer_error")->as_string(), "") << "the reference verifier accepts v1.0.0";
  EXPECT_NE(verdicts[1].find("peer_error")->as_string(), "") << "and refuses v1.1.0";
  // The mock authority is unknown to the tool until this root is written and named in its
  // environment, so both steps must come before the first render.
  std::ofstream(dir_.path + "/trusted_root.json") << *json::encode(*out->find("trustedRoot"));
  bin_.setenv("VELMORA_TRUSTED_ROOT", dir_.path + "/trusted_root.json");

  std::filesystem::create_directories(dir_.path + "/proj/apis");
  // Rewrites the project file to depend on the given version and renders with that version's own
  // cache directory. Separate caches let the test tell which render stored something, and keep one
  // render from being served by what the other fetched.
  auto render = [&](const std::string& version) {
    write("proj/velmora-project.yaml",
          "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: project\nspec:\n"
          "  repository: " + (*registry)->host() + "/example/project\n"
          "  dependencies:\n"
          "  - type: vpkg\n"
          "    vpkg:\n"
          "      apiVersion: pkg.velmora.io/v1\n"
          "      kind: Function\n"
          "      package: " + package + "\n"
          "      version: " + version + "\n"
          + test::sigstore::keyless_image_configs(package));
    return bin_.run(local({"composition", "render", kExample + "/vr.yaml",
                           kExample + "/composition.yaml", "-r", "--project-file",
                           dir_.path + "/proj/velmora-project.yaml", "--cache-dir",
                           dir_.path + "/cache-" + version}));
  };

  Outcome refused = render("v1.1.0");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // The referrer's digest is replaced by the fixed text REF, so that the message can be compared
  // without knowing that digest.
  const std::string err = test::sigstore::mask_referrers(refused.err);
  const std::string reason = "signature verification failed: ImageConfig \"signed\": " + package + "@" +
                             digests["v1.1.0"] +
                             " fails 1 of 1 authorities: authority \"release\": no signature verifies "
                             "(referrer sha256:REF: no transparency log entry verifies: the log entry records "
                             "another signature)\n";
  // Only the end of the message is compared, which leaves the context put before the reason free
  // to change.
  EXPECT_TRUE(err.ends_with(reason)) << err;
  // Both outcomes count as nothing cached: the refusal may come before the cache directory is
  // made, or leave it empty.
  EXPECT_TRUE(!std::filesystem::exists(dir_.path + "/cache-v1.1.0") ||
              std::filesystem::is_empty(dir_.path + "/cache-v1.1.0"))
      << "nothing cached";

  Outcome taken = render("v1.0.0");
  ASSERT_EQ(taken.status, 0) << taken.err;
  EXPECT_FALSE(std::filesystem::is_empty(dir_.path + "/cache-v1.0.0")) << "the package was fetched";
  // The reference is asked for last, so the refusal, the acceptance and the cache checks have all
  // run even where the comparison is skipped.
  const std::string want = reference_stream(testing::kExampleDocuments);
  if (want.empty()) GTEST_SKIP() << "no Go toolchain for the YAML reference";
  EXPECT_EQ(taken.out, want);
}

}  // namespace
}  // namespace velmora::render
