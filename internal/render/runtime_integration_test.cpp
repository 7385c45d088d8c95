// Function runtimes and core engines against a Docker daemon the test starts:
// the test function as an image and as a development target on the host, the
// stand-in core engine as a local binary and as the default core image, and
// the context function between them. Nothing is pulled; after every test the
// docker CLI checks that no container or network was left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "internal/render/contextfn/contextfn.h"
#include "internal/render/engine.h"
#include "internal/render/runtime.h"
#include "internal/docker/docker.h"
#include "platform/json/encode.h"
#include "platform/proc/proc.h"
#include "proto/testing/values.h"
#include "test/functions/daemon.h"
#include "test/functions/development.h"
#include "test/images/images.h"
#include "test/tempdir/tempdir.h"

#ifndef VELMORA_TEST_FUNCTION
#error "the build names the test function and the stand-in engine"
#endif

namespace velmora::render {
namespace {

using namespace std::chrono_literals;
namespace wire = proto::render::v1alpha1;
namespace images = test::images;
using proto::testing::json_of;
using proto::testing::struct_of;

constexpr const char* kFunctionImage = "images.velmora.test/function:1";
constexpr const char* kMissingImage = "images.velmora.test/missing:1";
// An image whose entry point does not exist: its containers are created but never start.
constexpr const char* kBrokenImage = "images.velmora.test/broken:1";

Ctx bounded(std::chrono::seconds s = 120s) { return Ctx{}.with_timeout(s); }

// The clients of the suite's daemon, which the suite names in the environment.
Clients daemon_clients() {
  static ::velmora::docker::Client* client = [] {
    auto made = ::velmora::docker::new_client();
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->release() : nullptr;
  }();
  return {.docker = client, .lasting = client};
}

// The runtimes and engines over the suite's daemon.
Result<FunctionAddresses> start_function_runtimes(const Ctx& ctx, log::Logger& log,
                                                  const std::vector<Function>& functions) {
  return render::start_function_runtimes(ctx, log, functions, daemon_clients());
}
std::unique_ptr<Engine> new_docker_engine(std::string image, log::Logger& log) {
  return render::new_docker_engine(std::move(image), log, daemon_clients().docker);
}
std::unique_ptr<Engine> new_engine_from_flags(const EngineFlags& flags, log::Logger& log) {
  return render::new_engine_from_flags(flags, log, daemon_clients());
}

// One log line: level, message and its pairs as "k=v".
class Recorder final : public log::Logger {
 public:
  void debug(std::string_view m, std::initializer_list<log::Field> p) override {
    add("DEBUG", m, p);
  }
  void info(std::string_view m, std::initializer_list<log::Field> p) override { add("INFO", m, p); }
  std::shared_ptr<log::Logger> with_values(std::initializer_list<log::Field>) const override {
    return nullptr;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;

 private:
  void add(const char* level, std::string_view m, std::initializer_list<log::Field> pairs) {
    std::string line = std::string(level) + " " + std::string(m);
    for (const auto& f : pairs) {
      line += " " + std::string(f.key) + "=" +
              (f.value.is_string() ? f.value.as_string() : json::encode(f.value).value_or("?"));
    }
    lines.push_back(std::move(line));
  }
};

apis::pkg::v1::Function function(const std::string& name,
                                 std::map<std::string, std::string> annotations = {},
                                 const std::string& package = kFunctionImage) {
  apis::pkg::v1::Function f;
  f.metadata.name = name;
  f.spec.package_spec.package = package;
  for (auto& [k, v] : annotations) f.metadata.annotations.entries()[k] = v;
  return f;
}

// A composite request whose pipeline runs `steps` (step name, function,
// input JSON) against the functions at `addresses`.
wire::RenderRequest composite_request(
    const std::vector<std::tuple<std::string, std::string, std::string>>& steps,
    const std::map<std::string, std::string>& addresses) {
  json::Array pipeline;
  for (const auto& [step, fn, input] : steps) {
    pipeline.push_back(json::Object{
        {"step", step}, {"functionRef", json::Object{{"name", fn}}}, {"input", json_of(input)}});
  }
  wire::CompositeInput in;
  in.composite_resource = struct_of(
      R"({"apiVersion": "example.org/v1", "kind": "XBucket", "metadata": {"name": "xb"}})");
  json::Object composition{{"apiVersion", "apiextensions.velmora.io/v1"},
                           {"kind", "Composition"},
                           {"spec", json::Object{{"mode", "Pipeline"}, {"pipeline", pipeline}}}};
  auto c = proto::protobuf::to_struct(std::move(composition));
  EXPECT_TRUE(c.has_value());
  in.composition = c.value_or(proto::protobuf::Struct{});
  for (const auto& [name, address] : addresses) in.functions.push_back({name, address});
  return {.meta = wire::RequestMeta{}, .input = std::move(in)};
}

// The names of the composed resources of a composite response.
std::vector<std::string> composed_names(const wire::RenderResponse& r) {
  std::vector<std::string> out;
  const auto* c = std::get_if<wire::CompositeOutput>(&r.output);
  if (!c) return out;
  for (const auto& s : c->composed_resources) {
    const json::Value* meta = s.fields.find("metadata");
    const json::Value* name = meta && meta->is_object() ? meta->as_object().find("name") : nullptr;
    out.push_back(name && name->is_string() ? name->as_string() : "?");
  }
  return out;
}

std::vector<std::string> event_texts(const wire::RenderResponse& r) {
  std::vector<std::string> out;
  if (const auto* c = std::get_if<wire::CompositeOutput>(&r.output)) {
    for (const auto& e : c->events) out.push_back(e.type + " " + e.reason + ": " + e.message);
  }
  return out;
}

// Runs `f` when the scope ends, also when an assertion returns early, so a
// failing test leaves no container or network behind either.
struct AtExit {
  std::function<void()> f;
  ~AtExit() { f(); }
};

class Runtimes : public test::functions::DaemonSuite {
 protected:
  static void SetUpTestSuite() {
    using test::functions::engine_image;
    using test::functions::function_image;
    std::vector<images::Spec> specs = {
        function_image(kFunctionImage, VELMORA_TEST_FUNCTION),
        function_image(kBrokenImage, VELMORA_TEST_FUNCTION, "/bin/missing"),
        // The engine under the default core image reference, so that a render
        // without engine flags runs it without a pull, and once per fault mode.
        engine_image(velmora_image_from_flags({}), VELMORA_STANDIN_ENGINE)};
    for (const char* fault : {"fail", "fatal", "fatal-empty", "garbage"}) {
      specs.push_back(engine_image(std::string("images.velmora.test/engine:") + fault,
                                   VELMORA_STANDIN_ENGINE, fault));
    }
    start_daemon(specs);
  }

  static std::string inspect(const std::string& container, const std::string& format) {
    return docker({"inspect", "--format", format, container});
  }
};

TEST_F(Runtimes, AFunctionWithoutAnnotationsRunsInAContainerPublishedOnLoopback) {
  Recorder log;
  auto started = start_function_runtimes(bounded(), log, {function("fn")});
  ASSERT_TRUE(started) << started.error().text();
  AtExit stop_all{[&] { stop_function_runtimes(log, &*started); }};
  const std::string target = started->addresses().at("fn");
  const std::string id = docker({"ps", "-q", "--no-trunc"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(inspect(id, "{{.Config.Image}} {{json .Args}} {{json .Config.ExposedPorts}}"),
            std::string(kFunctionImage) + R"( ["--insecure"] {"9443/tcp":{}})");
  const std::string port =
      inspect(id, R"({{(index (index .NetworkSettings.Ports "9443/tcp") 0).HostPort}})");
  EXPECT_EQ(target, "127.0.0.1:" + port);
  EXPECT_EQ(inspect(id, R"({{(index (index .HostConfig.PortBindings "9443/tcp") 0).HostIp}})"),
            "127.0.0.1");

  // The core engine reaches it there.
  auto engine = new_local_engine(VELMORA_STANDIN_ENGINE);
  auto request = composite_request(
      {{"compose", "fn", R"({"compose": {"b": {"apiVersion": "example.org/v1", "kind": "Bucket",
                                              "metadata": {"name": "bucket-1"}}},
                             "results": [{"severity": "Warning", "message": "look", "reason": "Why"}]})"}},
      started->addresses());
  RenderResult r = engine->render(bounded(), request);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(composed_names(*r.response), std::vector<std::string>{"bucket-1"});
  EXPECT_EQ(event_texts(*r.response), std::vector<std::string>{"Warning Why: look"});

  stop_function_runtimes(log, &*started);
  EXPECT_EQ(docker({"ps", "-aq"}), "") << "the container was not removed";
  const std::string logged = log.all();
  EXPECT_NE(
      logged.find(
          "DEBUG Creating Docker container image=images.velmora.test/function:1 name= network="),
      std::string::npos)
      << logged;
}

TEST_F(Runtimes, CleanupPoliciesAndNamedContainers) {
  Recorder log;
  // "Stop" leaves the named container stopped; the next start finds and
  // starts it again, creating nothing.
  const std::map<std::string, std::string> stop = {
      {"render.velmora.io/runtime-docker-name", "velmora-fn-kept"},
      {"render.velmora.io/runtime-docker-cleanup", "Stop"},
      {"render.velmora.io/runtime-docker-env", "A=1,B,,C=x=y"}};
  auto first = start_function_runtimes(bounded(), log, {function("fn", stop)});
  ASSERT_TRUE(first) << first.error().text();
  const std::string id = inspect("velmora-fn-kept", "{{.Id}}");
  EXPECT_EQ(first->addresses().at("fn"),
            "127.0.0.1:" +
                inspect(id, R"({{(index (index .NetworkSettings.Ports "9443/tcp") 0).HostPort}})"));
  const std::string env = inspect(id, "{{json .Config.Env}}");
  EXPECT_NE(env.find(R"("A=1","C=x=y")"), std::string::npos) << env;
  EXPECT_NE(log.all().find("DEBUG ignoring invalid environment variable pair=B\n"),
            std::string::npos);
  EXPECT_NE(log.all().find("DEBUG ignoring invalid environment variable pair=\n"),
            std::string::npos);
  stop_function_runtimes(log, &*first);
  EXPECT_EQ(inspect(id, "{{.State.Status}}"), "exited");

  log.lines.clear();
  auto second = start_function_runtimes(bounded(), log, {function("fn", stop, kMissingImage)});
  ASSERT_TRUE(second) << second.error().text() << " (the existing container is used as it is)";
  EXPECT_EQ(inspect("velmora-fn-kept", "{{.Id}} {{.State.Status}}"), id + " running");
  EXPECT_EQ(log.all().find("Creating Docker container"), std::string::npos) << log.all();

  // "Orphan" leaves it running; "Remove" stops and removes the same container.
  auto orphan = stop;
  orphan["render.velmora.io/runtime-docker-cleanup"] = "Orphan";
  auto third = start_function_runtimes(bounded(), log, {function("fn", orphan)});
  ASSERT_TRUE(third) << third.error().text();
  stop_function_runtimes(log, &*third);
  EXPECT_EQ(inspect(id, "{{.State.Status}}"), "running");
  auto remove = stop;
  remove["render.velmora.io/runtime-docker-cleanup"] = "Remove";
  auto fourth = start_function_runtimes(bounded(), log, {function("fn", remove)});
  ASSERT_TRUE(fourth) << fourth.error().text();
  ASSERT_TRUE(fourth->stop(bounded(30s)));
  EXPECT_EQ(docker({"ps", "-aq"}), "");
  (void)second->stop(bounded(30s));  // already gone: nothing left to stop
}

TEST_F(Runtimes, PullPolicyNeverTargetOverridesAndAFailedStartLeavesNothing) {
  Recorder log;
  auto never = start_function_runtimes(
      bounded(), log,
      {function("first"),
       function("second", {{"render.velmora.io/runtime-docker-pull-policy", "Never"}},
                kMissingImage)});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(),
            "cannot start Function \"second\": cannot create Docker container: image "
            "\"images.velmora.test/missing:1\" not found and pull policy is \"Never\"");
  EXPECT_EQ(docker({"ps", "-aq"}), "") << "the first function's container outlived the failure";

  // The daemon creates the container but cannot start it: the container made
  // for the start goes, and so does the runtime started before it.
  auto broken = start_function_runtimes(bounded(), log,
                                        {function("first"), function("broken", {}, kBrokenImage)});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with(
      "cannot start Function \"broken\": cannot start Docker container: "))
      << broken.error().text();
  EXPECT_EQ(docker({"ps", "-aq"}), "") << "a container of the failed start was left";

  // A name that does not resolve: the pull fails after the creation did.
  auto missing = start_function_runtimes(bounded(), log, {function("gone", {}, kMissingImage)});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().text().starts_with("cannot start Function \"gone\": cannot pull Docker image "
                                         "\"images.velmora.test/missing:1\": "))
      << missing.error().text();

  auto targeted = start_function_runtimes(
      bounded(), log, {function("t", {{"render.velmora.io/runtime-docker-target", "fn.example"}})});
  ASSERT_TRUE(targeted) << targeted.error().text();
  const std::string id = docker({"ps", "-q", "--no-trunc"});
  EXPECT_EQ(targeted->addresses().at("t"),
            "fn.example:" +
                inspect(id, R"({{(index (index .NetworkSettings.Ports "9443/tcp") 0).HostPort}})"));
  stop_function_runtimes(log, &*targeted);
}

TEST_F(Runtimes, AFunctionThatIgnoresSigtermIsRemovedByForce) {
  Recorder log;
  auto started = start_function_runtimes(
      bounded(), log,
      {function("stubborn",
                {{"render.velmora.io/runtime-docker-env", "TEST_FUNCTION_IGNORE_SIGTERM=1"}})});
  ASSERT_TRUE(started) << started.error().text();
  AtExit stop_all{[&] { stop_function_runtimes(log, &*started); }};
  // The daemon waits longer than the stop's own deadline before it kills.
  stop_function_runtimes(log, &*started);
  EXPECT_NE(log.all().find("INFO Error stopping function runtimes error=cannot stop function "
                           "\"stubborn\" runtime (target \""),
            std::string::npos)
      << log.all();
  EXPECT_EQ(docker({"ps", "-aq"}), "");
}

TEST_F(Runtimes, OnTheRenderNetworkTheDockerEngineReachesFunctionsByName) {
  Recorder log;
  auto engine = new_docker_engine(velmora_image_from_flags({}), log);
  std::vector<apis::pkg::v1::Function> functions = {
      function("fn", {{"render.velmora.io/runtime-docker-network", "some-other-network"}})};
  auto [cleanup, failed] = engine->setup(bounded(), functions);
  AtExit remove_network{cleanup};
  ASSERT_FALSE(failed) << failed->text();
  const std::string network =
      functions[0].metadata.annotations.entries().at("render.velmora.io/runtime-docker-network");
  EXPECT_TRUE(network.starts_with("velmora-render-") && network.size() == 23) << network;
  EXPECT_EQ(docker({"network", "inspect", "--format", "{{.Driver}}", network}), "bridge");

  {
    auto started = start_function_runtimes(bounded(), log, functions);
    ASSERT_TRUE(started) << started.error().text();
    AtExit stop_all{[&] { stop_function_runtimes(log, &*started); }};
    const std::string target = started->addresses().at("fn");
    const std::string id = docker({"ps", "-q", "--no-trunc"});
    // Its name, where the daemon serves it on the network, else the alias it
    // serves (the short ID, to clients of older API versions).
    const std::string name = inspect(id, "{{.Name}}").substr(1);
    const std::string names = inspect(id, "{{range (index .NetworkSettings.Networks \"" + network +
                                              "\").DNSNames}}{{.}} {{end}}");
    EXPECT_EQ(target,
              (names.find(name + " ") != std::string::npos ? name : id.substr(0, 12)) + ":9443");
    EXPECT_EQ(inspect(id, "{{.HostConfig.NetworkMode}}"), network);
    EXPECT_EQ(inspect(id, "{{json .NetworkSettings.Ports}}"), R"({"9443/tcp":null})")
        << "no host port is published on a network";

    auto request = composite_request(
        {{"compose", "fn", R"({"compose": {"b": {"apiVersion": "example.org/v1", "kind": "Bucket",
                                                "metadata": {"name": "on-network"}}}})"}},
        started->addresses());
    RenderResult r = engine->render(bounded(), request);
    ASSERT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(composed_names(*r.response), std::vector<std::string>{"on-network"});
    EXPECT_NE(log.all().find("DEBUG Running velmora internal render in Docker image=" +
                             velmora_image_from_flags({}) + " network=" + network),
              std::string::npos)
        << log.all();
    stop_function_runtimes(log, &*started);
  }

  // A named container made outside this render is not on its network.
  docker(
      {"run", "-d", "--name", "velmora-outsider", "--entrypoint", "/bin/function", kFunctionImage});
  auto outsider = start_function_runtimes(
      bounded(), log,
      {function("out", {{"render.velmora.io/runtime-docker-name", "velmora-outsider"},
                        {"render.velmora.io/runtime-docker-network", network}})});
  ASSERT_FALSE(outsider);
  EXPECT_EQ(
      outsider.error().text(),
      "cannot start Function \"out\": container \"velmora-outsider\" is not connected to Docker "
      "network \"" +
          network +
          "\"; verify the \"render.velmora.io/runtime-docker-network\" "
          "annotation value matches an existing network");
  docker({"rm", "-f", "velmora-outsider"});
}

// The test function on the host, as a user runs a development target.
struct DevelopmentFunction : test::functions::DevelopmentFunction {
  DevelopmentFunction() : test::functions::DevelopmentFunction(VELMORA_TEST_FUNCTION) {}
};

// Starts the runtimes of `functions`, renders with `engine` a pipeline that
// seeds the context, runs `input` on the function `fn` and captures the
// context, and stops the runtimes; the captured context as sorted JSON.
std::string context_through_step(Engine& engine, Recorder& log, const contextfn::Handle& ctxfn,
                                 const std::vector<apis::pkg::v1::Function>& functions,
                                 const std::string& fn, const std::string& input) {
  auto started = start_function_runtimes(bounded(), log, functions);
  if (!started) return "cannot start: " + started.error().text();
  AtExit stop_all{[&] { stop_function_runtimes(log, &*started); }};
  auto request = composite_request(
      {{"velmora-render-inject-context", "velmora-render-context", R"({"mode":"Seed"})"},
       {"step", fn, input},
       {"velmora-render-extract-context", "velmora-render-context", R"({"mode":"Capture"})"}},
      started->addresses());
  RenderResult r = engine.render(bounded(), request);
  if (r.error) return "render failed: " + r.error->text();
  if (!ctxfn.captured()) return "nothing captured";
  return json::encode(json::Value(ctxfn.captured()->fields), {.sort_keys = true}).value_or("?");
}

TEST_F(Runtimes, ADevelopmentTargetAndTheContextFunctionWithTheLocalEngine) {
  DevelopmentFunction dev;
  ASSERT_FALSE(dev.target().empty());
  Recorder log;
  auto engine = new_local_engine(VELMORA_STANDIN_ENGINE);
  auto ctxfn =
      contextfn::Handle::start(bounded(), log, {{"seeded", json_of(R"({"by": "velmora"})")}},
                               *engine->context_listen_host(bounded()));
  ASSERT_TRUE(ctxfn) << ctxfn.error().text();
  std::vector<apis::pkg::v1::Function> functions = {
      function("dev", {{"render.velmora.io/runtime", "Development"},
                       {"render.velmora.io/runtime-development-target", dev.target()}}),
      (*ctxfn)->function()};
  EXPECT_EQ(context_through_step(*engine, log, **ctxfn, functions, "dev",
                                 R"({"copyContext": true, "setContext": {"added": "by a step"}})"),
            R"({"added":"by a step","seeded":{"by":"velmora"}})");
  EXPECT_NE(log.all().find("DEBUG Starting development runtime. Remember to run the function "
                           "manually. function=dev target=" +
                           dev.target()),
            std::string::npos);
  (*ctxfn)->stop();
}

// The engine hands a step the credentials it names, from the request's
// Secrets, and answers what the function asks for (resources and schemas) from
// the request, calling the step again; the response lists what was asked.
TEST_F(Runtimes, TheEngineAnswersCredentialsAndRequirementsFromTheRequest) {
  DevelopmentFunction dev;
  ASSERT_FALSE(dev.target().empty());
  Recorder log;
  std::vector<apis::pkg::v1::Function> functions = {
      function("dev", {{"render.velmora.io/runtime", "Development"},
                       {"render.velmora.io/runtime-development-target", dev.target()}})};
  auto started = start_function_runtimes(bounded(), log, functions);
  ASSERT_TRUE(started) << started.error().text();
  auto request =
      composite_request({{"ask", "dev", R"({"reportCredentials": true, "reportRequired": true,
                          "requireResources": {"cm": {"apiVersion": "v1", "kind": "ConfigMap",
                                                      "matchName": "wanted"}},
                          "requireSchemas": {"bucket": {"apiVersion": "example.org/v1", "kind": "Bucket"},
                                             "unknown": {"apiVersion": "v1", "kind": "Nothing"}}})"}},
                        started->addresses());
  auto& in = std::get<wire::CompositeInput>(request.input);
  // The step names a Secret; the composition's pipeline is rebuilt with it.
  json::Value composition = json::Value(in.composition->fields);
  json::Object& step =
      composition.as_object().find("spec")->as_object().find("pipeline")->as_array()[0].as_object();
  step.append("credentials", json_of(R"([{"name": "creds", "source": "Secret",
                                         "secretRef": {"namespace": "ns", "name": "s1"}}])"));
  in.composition = proto::protobuf::to_struct(std::move(composition.as_object())).value();
  in.credentials = {struct_of(R"({"apiVersion": "v1", "kind": "Secret",
                                  "metadata": {"name": "s1", "namespace": "ns"},
                                  "data": {"user": "YWRtaW4=", "password": "aHVudGVyMg=="}})")};
  in.required_resources = {
      struct_of(R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "wanted"}})"),
      struct_of(R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "other"}})")};
  in.required_schemas = {struct_of(R"({"openapi": "3.0.0", "components": {"schemas": {
      "org.example.v1.Bucket": {"type": "object", "x-kubernetes-group-version-kind": [
          {"group": "example.org", "version": "v1", "kind": "Bucket"}]}}}})")};

  RenderResult r = new_local_engine(VELMORA_STANDIN_ENGINE)->render(bounded(), request);
  stop_function_runtimes(log, &*started);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(
      event_texts(*r.response),
      (std::vector<std::string>{"Normal ComposeResources: credential creds keys: password user",
                                "Normal ComposeResources: required resources cm: wanted",
                                "Normal ComposeResources: required schema bucket: type object",
                                "Normal ComposeResources: required schema unknown: none"}));
  const auto& out = std::get<wire::CompositeOutput>(r.response->output);
  std::vector<std::string> asked;
  for (const auto& a : out.required_resources)
    asked.push_back(json::encode(json::Value(a.fields)).value_or(""));
  for (const auto& a : out.required_schemas)
    asked.push_back(json::encode(json::Value(a.fields)).value_or(""));
  EXPECT_EQ(asked, (std::vector<std::string>{
                       R"({"apiVersion":"v1","kind":"ConfigMap","matchName":"wanted"})",
                       R"({"apiVersion":"example.org/v1","kind":"Bucket"})",
                       R"({"apiVersion":"v1","kind":"Nothing"})"}));
}

TEST_F(Runtimes, TheContextFunctionReachesTheEngineInAContainerAtTheBridgeGateway) {
  Recorder log;
  auto engine = new_engine_from_flags({}, log);
  auto host = engine->context_listen_host(bounded());
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ(*host, inspect("bridge", "{{(index .IPAM.Config 0).Gateway}}"));
  auto ctxfn = contextfn::Handle::start(bounded(), log, {{"k", json_of("[1, 2]")}}, *host);
  ASSERT_TRUE(ctxfn) << ctxfn.error().text();
  std::vector<apis::pkg::v1::Function> functions = {function("fn"), (*ctxfn)->function()};
  auto [cleanup, failed] = engine->setup(bounded(), functions);
  AtExit remove_network{cleanup};
  ASSERT_FALSE(failed) << failed->text();
  EXPECT_EQ(
      context_through_step(*engine, log, **ctxfn, functions, "fn", R"({"copyContext": true})"),
      R"({"k":[1,2]})");
  (*ctxfn)->stop();
}

TEST_F(Runtimes, EngineFaultsInAContainerAndAsALocalBinary) {
  Recorder log;
  // A fatal result: the engine still answers what it had built. The engine in
  // a container reaches the functions on its render network, the local one at
  // their ports on loopback.
  for (bool in_docker : {false, true}) {
    SCOPED_TRACE(in_docker ? "docker" : "local");
    auto engine = in_docker ? new_docker_engine(velmora_image_from_flags({}), log)
                            : new_local_engine(VELMORA_STANDIN_ENGINE);
    std::vector<apis::pkg::v1::Function> functions = {function("fn")};
    auto [cleanup, failed] = engine->setup(bounded(), functions);
    AtExit remove_network{cleanup};
    ASSERT_FALSE(failed) << failed->text();
    auto started = start_function_runtimes(bounded(), log, functions);
    ASSERT_TRUE(started) << started.error().text();
    AtExit stop_all{[&] { stop_function_runtimes(log, &*started); }};
    auto request = composite_request(
        {{"ok", "fn",
          R"({"compose": {"b": {"apiVersion": "v1", "kind": "B", "metadata": {"name": "kept"}}}})"},
         {"bad", "fn", R"({"results": [{"severity": "Fatal", "message": "no", "reason": "R"}]})"},
         {"never", "fn",
          R"({"compose": {"c": {"apiVersion": "v1", "kind": "C", "metadata": {"name": "c"}}}})"}},
        started->addresses());
    RenderResult r = engine->render(bounded(), request);
    ASSERT_TRUE(r.error);
    ASSERT_TRUE(r.response) << r.error->text();
    EXPECT_EQ(composed_names(*r.response), std::vector<std::string>{"kept"});
    const std::string prefix = in_docker
                                   ? "velmora internal render in Docker: pipeline returned fatal: "
                                   : "velmora internal render: pipeline returned fatal: ";
    EXPECT_TRUE(r.error->text().starts_with(prefix)) << r.error->text();
  }

  // The whole error of each engine, and whether a partial response came with it.
  struct Case {
    std::string fault, docker_text, local_text;
    bool response;
  } cases[] = {
      {"fail",
       "velmora internal render in Docker returned error with output: stand-in engine: failing as "
       "asked: container exited with status 1",
       "velmora internal render returned error with output: stand-in engine: failing as asked: "
       "exit status 1",
       false},
      {"fatal",
       "velmora internal render in Docker: pipeline returned fatal: stand-in engine: fatal as "
       "asked",
       "velmora internal render: pipeline returned fatal: stand-in engine: fatal as asked", true},
      {"fatal-empty",
       "velmora internal render in Docker returned error with output: stand-in engine: fatal "
       "without output as asked: container exited with status 3",
       "velmora internal render returned error with output: stand-in engine: fatal without output "
       "as asked: exit status 3",
       false},
      {"garbage",
       "cannot unmarshal render response: ", "cannot unmarshal render response: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto req = composite_request({}, {});
    RenderResult d =
        new_docker_engine("images.velmora.test/engine:" + c.fault, log)->render(bounded(), req);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.response.has_value(), c.response);
    EXPECT_EQ(d.error->text().substr(0, c.docker_text.size()), c.docker_text);

    ::setenv("STANDIN_ENGINE_FAULT", c.fault.c_str(), 1);
    RenderResult l = new_local_engine(VELMORA_STANDIN_ENGINE)->render(bounded(), req);
    ::unsetenv("STANDIN_ENGINE_FAULT");
    ASSERT_TRUE(l.error);
    EXPECT_EQ(l.response.has_value(), c.response);
    EXPECT_EQ(l.error->text().substr(0, c.local_text.size()), c.local_text);
    if (c.fault != "garbage") {
      EXPECT_EQ(d.error->text(), c.docker_text);
      EXPECT_EQ(l.error->text(), c.local_text);
    }
    if (c.fault.starts_with("fatal")) {
      EXPECT_EQ(errors::exit_status(*l.error), c.response ? 1 : 3) << l.error->text();
    }
  }

  // An engine that hangs is killed at the deadline.
  ::setenv("STANDIN_ENGINE_FAULT", "hang", 1);
  auto req = composite_request({}, {});
  RenderResult hung = new_local_engine(VELMORA_STANDIN_ENGINE)->render(Ctx{}.with_timeout(2s), req);
  ::unsetenv("STANDIN_ENGINE_FAULT");
  ASSERT_TRUE(hung.error);
  EXPECT_EQ(
      hung.error->text(),
      "velmora internal render returned error: the core engine was killed at the deadline: "
      "context deadline exceeded");
  EXPECT_EQ(errors::exit_status(*hung.error), 1);
}

}  // namespace
}  // namespace velmora::render
