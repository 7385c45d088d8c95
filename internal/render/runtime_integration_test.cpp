// Function runtimes and core engines against a Docker daemon the test starts:
// the test function as an image, the stand-in core engine as a local binary
// and as the default core image, and the context function between them.
// Nothing is pulled; after every test the docker CLI checks that no container
// or network was left behind.

#include <arpa/inet.h>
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

#include "internal/containers/docker.h"
#include "internal/render/contextfn/contextfn.h"
#include "internal/render/engine.h"
#include "internal/render/host_address.h"
#include "internal/render/runtime.h"
#include "internal/render/runtimes_for_test.h"
#include "platform/json/encode.h"
#include "platform/oci/remote/remote.h"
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

namespace wire = proto::render::v1alpha1;
namespace images = test::images;
using proto::testing::json_of;
using proto::testing::struct_of;
using testing::AtExit;
using testing::bounded;
using testing::composed_names;
using testing::composite_request;
using testing::event_texts;
using testing::function;
using testing::kFunctionImage;
using testing::Recorder;

// An image whose entry point does not exist: its containers are created but never start.
constexpr const char* kBrokenImage = "images.velmora.test/broken:1";

// The clients of the suite's daemon, which the suite names in the environment.
Clients daemon_clients() {
  // The client is made on the first call and shared by the later ones. It is released from its
  // owner and not deleted, so engines and runtimes may hold the pointer until the process ends. If
  // making it fails, the failure is recorded once and the pointer stays null for the rest of the
  // run.
  static docker::Client* client = [] {
    auto made = docker::new_client();
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->release() : nullptr;
  }();
  // The user's Docker configuration, as the tool reads it: here the suite's.
  static const auto keychain = oci::remote::docker_keychain({.runner = &testing::os_processes()});
  // Both the docker and the lasting client are the same object here. The keychain is lent as a raw
  // pointer, which stays valid because its owner is a function-local static.
  return {.docker = client, .lasting = client, .keychain = keychain.get(), .processes = &testing::os_processes()};
}

// The runtimes and engines over the suite's daemon.
Result<FunctionAddresses> start_function_runtimes(const Ctx& ctx, log::Logger& log,
                                                  const std::vector<Function>& functions) {
  // The qualified name selects the function declared in velmora::render itself. An unqualified
  // call would look first at this wrapper, which has the same name in the unnamed namespace.
  return render::start_function_runtimes(ctx, log, functions, daemon_clients());
}
std::unique_ptr<Engine> new_docker_engine(std::string image, log::Logger& log) {
  return render::new_docker_engine(std::move(image), log, daemon_clients().docker,
                                   daemon_clients().processes);
}
std::unique_ptr<Engine> new_engine_from_flags(const EngineFlags& flags, log::Logger& log) {
  return render::new_engine_from_flags(flags, log, daemon_clients());
}

std::string context_through_step(Engine& engine, Recorder& log, const contextfn::Handle& ctxfn,
                                 const std::vector<apis::pkg::v1::Function>& functions,
                                 const std::string& fn, const std::string& input) {
  return testing::context_through_step(engine, log, ctxfn, functions, fn, input, daemon_clients());
}

// The tests share one daemon, started once with the images below. Several of them take the whole
// output of "docker ps" as the ID of their own container or expect it to be empty, so a test must
// remove its containers before the next one runs.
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
    // One image per fault, with the fault as its tag. The tags must match the fault names in the
    // case table of EngineFaultsInAContainerAndAsALocalBinary, which builds its image references
    // from them.
    for (const char* fault : {"fail", "fatal", "fatal-empty", "garbage"}) {
      specs.push_back(engine_image(std::string("images.velmora.test/engine:") + fault,
                                   VELMORA_STANDIN_ENGINE, fault));
    }
    start_daemon(specs);
  }

  // The format is a Go template. Docker's inspect also resolves networks, so a test can pass
  // "bridge" here as well as a container's ID or name.
  static std::string inspect(const std::string& container, const std::string& format) {
    return docker({"inspect", "--format", format, container});
  }
};

TEST_F(Runtimes, AFunctionWithoutAnnotationsRunsInAContainerPublishedOnLoopback) {
  Recorder log;
  auto started = start_function_runtimes(bounded(), log, {function("fn")});
  ASSERT_TRUE(started) << started.error().text();
  // Covers the early returns of the ASSERT macros. On the normal path the test stops the runtimes
  // itself and this guard then stops them a second time, so stopping must tolerate being repeated.
  // Declared after the runtimes, the guard runs before they are destroyed.
  AtExit stop_all{[&] { stop_function_runtimes(bounded(), log, &*started); }};
  const std::string target = started->addresses().at("fn");
  // The whole output is used as one ID, which holds while exactly one container is running. The
  // full form is asked for because the network test compares its own copy with a twelve-character
  // prefix.
  const std::string id = docker({"ps", "-q", "--no-trunc"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(inspect(id, "{{.Config.Image}} {{json .Args}} {{json .Config.ExposedPorts}}"),
            std::string(kFunctionImage) + R"( ["--insecure"] {"9443/tcp":{}})");
  // Ports maps "9443/tcp" to a list of host bindings, and the first one gives the port actually
  // published. The expected address is built from it because the test does not fix a host port.
  const std::string port =
      inspect(id, R"({{(index (index .NetworkSettings.Ports "9443/tcp") 0).HostPort}})");
  EXPECT_EQ(target, "127.0.0.1:" + port);
  // HostConfig holds what was requested when the container was created, so this checks that
  // loopback was asked for and not merely reported in the address.
  EXPECT_EQ(inspect(id, R"({{(index (index .HostConfig.PortBindings "9443/tcp") 0).HostIp}})"),
            "127.0.0.1");

  // The core engine reaches it there.
  auto engine = new_local_engine(VELMORA_STANDIN_ENGINE, testing::os_processes());
  // Each step is a step name, a function name and the JSON input that tells the test function what
  // to return. This one yields a composed resource and a result, whose event text reads "Warning
  // Why: look": severity, reason, then message.
  auto request = composite_request(
      {{"compose", "fn", R"({"compose": {"b": {"apiVersion": "example.org/v1", "kind": "Bucket",
                                              "metadata": {"name": "bucket-1"}}},
                             "results": [{"severity": "Warning", "message": "look", "reason": "Why"}]})"}},
      started->addresses());
  RenderResult r = engine->render(bounded(), request);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(composed_names(*r.response), std::vector<std::string>{"bucket-1"});
  EXPECT_EQ(event_texts(*r.response), std::vector<std::string>{"Warning Why: look"});

  stop_function_runtimes(bounded(), log, &*started);
  // With -a the list includes stopped containers, so one that was stopped but not removed fails
  // here too.
  EXPECT_EQ(docker({"ps", "-aq"}), "") << "the container was not removed";
  const std::string logged = log.all();
  EXPECT_NE(
      logged.find(
          "DEBUG Creating Docker container image=images.velmora.test/function:1 name= network="),
      std::string::npos)
      << logged;
}

TEST_F(Runtimes, AFunctionThatIgnoresSigtermIsRemovedByForce) {
  Recorder log;
  auto started = start_function_runtimes(
      bounded(), log,
      {function("stubborn",
                {{"render.velmora.io/runtime-docker-env", "TEST_FUNCTION_IGNORE_SIGTERM=1"}})});
  ASSERT_TRUE(started) << started.error().text();
  AtExit stop_all{[&] { stop_function_runtimes(bounded(), log, &*started); }};
  // The daemon waits longer than the stop's own deadline before it kills.
  stop_function_runtimes(bounded(), log, &*started);
  // The stop reports its failure through the log, not to the caller. The expected text ends at the
  // opening quote of the target because the published port differs from run to run.
  EXPECT_NE(log.all().find("INFO Error stopping function runtimes error=cannot stop function "
                           "\"stubborn\" runtime (target \""),
            std::string::npos)
      << log.all();
  // Although the stop reported an error, the container must be gone.
  EXPECT_EQ(docker({"ps", "-aq"}), "");
}

TEST_F(Runtimes, OnTheRenderNetworkTheDockerEngineReachesFunctionsByName) {
  Recorder log;
  auto engine = new_docker_engine(velmora_image_from_flags({}), log);
  // The function asks for another network on purpose: setup has to replace that annotation with
  // the render's own network, which is read back from the same vector below.
  std::vector<apis::pkg::v1::Function> functions = {
      function("fn", {{"render.velmora.io/runtime-docker-network", "some-other-network"}})};
  auto [cleanup, failed] = engine->setup(bounded(), functions);
  // Installed before the check of the setup's error, so whatever the setup made is cleaned up even
  // when it failed. Docker refuses to remove a network with running containers attached, so this
  // guard must outlive the one that stops the functions.
  AtExit remove_network{cleanup};
  ASSERT_FALSE(failed) << failed->text();
  const std::string network =
      functions[0].metadata.annotations.entries().at("render.velmora.io/runtime-docker-network");
  // The prefix is 15 characters long, so a total of 23 leaves a suffix of 8.
  EXPECT_TRUE(network.starts_with("velmora-render-") && network.size() == 23) << network;
  EXPECT_EQ(docker({"network", "inspect", "--format", "{{.Driver}}", network}), "bridge");

  {
    // The functions must start from the vector that setup changed, since its annotation puts them
    // on the render network. The inner scope ends their life before the network is removed.
    auto started = start_function_runtimes(bounded(), log, functions);
    ASSERT_TRUE(started) << started.error().text();
    AtExit stop_all{[&] { stop_function_runtimes(bounded(), log, &*started); }};
    const std::string target = started->addresses().at("fn");
    const std::string id = docker({"ps", "-q", "--no-trunc"});
    // Its name, where the daemon serves it on the network, else the alias it
    // serves (the short ID, to clients of older API versions).
    const std::string name = inspect(id, "{{.Name}}").substr(1);
    // The network's name contains hyphens, which a template field cannot, hence index. Each DNS
    // name is printed with a space after it, so the search for the name plus a space below does
    // not match a longer name that merely begins with it.
    const std::string names = inspect(id, "{{range (index .NetworkSettings.Networks \"" + network +
                                              "\").DNSNames}}{{.}} {{end}}");
    // On a network the target uses the container's own port 9443 and a name the network resolves,
    // not a host port: either the container's name or the first 12 characters of its ID.
    EXPECT_EQ(target,
              (names.find(name + " ") != std::string::npos ? name : id.substr(0, 12)) + ":9443");
    EXPECT_EQ(inspect(id, "{{.HostConfig.NetworkMode}}"), network);
    // A null value means the port is exposed without a host binding.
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
    stop_function_runtimes(bounded(), log, &*started);
  }

  // A named container made outside this render is not on its network.
  docker(
      {"run", "-d", "--name", "velmora-outsider", "--entrypoint", "/bin/function", kFunctionImage});
  // The container was run without a network option, so it is on Docker's default one. The name
  // annotation makes the start find it, and the start must refuse it, since an engine on the
  // render network could not reach it by name.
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
  // The test made this container itself, so it also removes it; -f covers the case where it is
  // still running.
  docker({"rm", "-f", "velmora-outsider"});
}

TEST_F(Runtimes, TheContextFunctionReachesTheEngineInAContainerAtTheBridgeGateway) {
  Recorder log;
  auto engine = new_engine_from_flags({}, log);
  auto host = engine->context_listen_host(bounded());
  ASSERT_TRUE(host) << host.error().text();
  // On the default bridge the gateway is the host's own address as containers see it, so a server
  // on the host that listens there can be reached from the engine's container.
  EXPECT_EQ(*host, inspect("bridge", "{{(index .IPAM.Config 0).Gateway}}"));
  // The listen address has to be known before the context function starts, which is why the engine
  // is asked for it ahead of its setup.
  auto ctxfn = contextfn::Handle::start(bounded(), log, {{"k", json_of("[1, 2]")}}, *host);
  ASSERT_TRUE(ctxfn) << ctxfn.error().text();
  std::vector<apis::pkg::v1::Function> functions = {function("fn"), (*ctxfn)->function()};
  auto [cleanup, failed] = engine->setup(bounded(), functions);
  AtExit remove_network{cleanup};
  ASSERT_FALSE(failed) << failed->text();
  // The step copies the context it receives into its output. The value given as "[1, 2]" comes
  // back in compact form as [1,2].
  EXPECT_EQ(
      context_through_step(*engine, log, **ctxfn, functions, "fn", R"({"copyContext": true})"),
      R"({"k":[1,2]})");
  (*ctxfn)->stop();
}

// The address after a dotted IPv4 subnet's base ("10.1.2.0/24": "10.1.2.1").
std::string first_address(const std::string& subnet) {
  in_addr a{};
  // Without a slash, find gives npos and the whole text is parsed. An IPv6 subnet or other text
  // that does not parse gives "?", which equals no address and so fails the comparison.
  if (::inet_pton(AF_INET, subnet.substr(0, subnet.find('/')).c_str(), &a) != 1) return "?";
  a.s_addr = htonl(ntohl(a.s_addr) + 1);
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "?";
}

// A bridge network made with a subnet and no gateway lists none, as some
// daemons' default bridge does: the address by which its containers reach
// this host is then the host's end of the network's bridge, where the context
// function can listen.
TEST_F(Runtimes, ANetworkThatListsNoGatewayIsReachedAtTheHostsEndOfItsBridge) {
  // A subnet the daemon finds free, given again without a gateway.
  docker({"network", "create", "velmora-test-probe"});
  const std::string subnet = docker({"network", "inspect", "--format",
                                     "{{(index .IPAM.Config 0).Subnet}}", "velmora-test-probe"});
  // The probe has to go before its subnet is used again, because Docker rejects a network whose
  // subnet overlaps an existing one.
  docker({"network", "rm", "velmora-test-probe"});
  docker({"network", "create", "--subnet", subnet, "velmora-test-no-gateway"});
  AtExit remove{[] { docker({"network", "rm", "velmora-test-no-gateway"}); }};
  // Checks the premise of the test: the exact JSON shows a subnet and no gateway. A daemon that
  // filled one in would stop the test here.
  ASSERT_EQ(docker({"network", "inspect", "--format", "{{json .IPAM.Config}}",
                    "velmora-test-no-gateway"}),
            "[{\"Subnet\":\"" + subnet + "\"}]");

  // The getter returns a result that holds a pointer, hence the double dereference below: once for
  // the result, once for the client.
  auto client = daemon_clients().docker.get();
  ASSERT_TRUE(client) << client.error().text();
  auto host = host_address_on_network(bounded(), **client, "velmora-test-no-gateway");
  ASSERT_TRUE(host) << host.error().text();
  EXPECT_EQ(*host, first_address(subnet));
  Recorder log;
  // Starting the context function on the address shows that it belongs to this host and can be
  // bound, not just that it has the expected value.
  auto ctxfn = contextfn::Handle::start(bounded(), log, {{"k", json_of("1")}}, *host);
  ASSERT_TRUE(ctxfn) << ctxfn.error().text();
  (*ctxfn)->stop();

  EXPECT_EQ(host_address_on_network(bounded(), **client, "velmora-test-absent").error().text(),
            "cannot find the Docker network \"velmora-test-absent\"");
}

TEST_F(Runtimes, EngineFaultsInAContainerAndAsALocalBinary) {
  Recorder log;
  // A fatal result: the engine still answers what it had built. The engine in
  // a container reaches the functions on its render network, the local one at
  // their ports on loopback.
  for (bool in_docker : {false, true}) {
    SCOPED_TRACE(in_docker ? "docker" : "local");
    auto engine = in_docker ? new_docker_engine(velmora_image_from_flags({}), log)
                            : new_local_engine(VELMORA_STANDIN_ENGINE, testing::os_processes());
    std::vector<apis::pkg::v1::Function> functions = {function("fn")};
    auto [cleanup, failed] = engine->setup(bounded(), functions);
    // Guards run in reverse order of declaration, so at the end of each pass the functions stop
    // first and their network is removed afterwards.
    AtExit remove_network{cleanup};
    ASSERT_FALSE(failed) << failed->text();
    auto started = start_function_runtimes(bounded(), log, functions);
    ASSERT_TRUE(started) << started.error().text();
    AtExit stop_all{[&] { stop_function_runtimes(bounded(), log, &*started); }};
    // The first step composes "kept", the second returns a fatal result, and the third would
    // compose "c". The response must hold "kept" alone, which shows that the pipeline ended at the
    // fatal step and kept the earlier work.
    auto request = composite_request(
        {{"ok", "fn",
          R"({"compose": {"b": {"apiVersion": "v1", "kind": "B", "metadata": {"name": "kept"}}}})"},
         {"bad", "fn", R"({"results": [{"severity": "Fatal", "message": "no", "reason": "R"}]})"},
         {"never", "fn",
          R"({"compose": {"c": {"apiVersion": "v1", "kind": "C", "metadata": {"name": "c"}}}})"}},
        started->addresses());
    RenderResult r = engine->render(bounded(), request);
    ASSERT_TRUE(r.error);
    // Error and response are not exclusive: a fatal result sets both.
    ASSERT_TRUE(r.response) << r.error->text();
    EXPECT_EQ(composed_names(*r.response), std::vector<std::string>{"kept"});
    const std::string prefix = in_docker
                                   ? "velmora internal render in Docker: pipeline returned fatal: "
                                   : "velmora internal render: pipeline returned fatal: ";
    EXPECT_TRUE(r.error->text().starts_with(prefix)) << r.error->text();
  }

  // The whole error of each engine, and whether a partial response came with it.
  struct Case {
    // Each text is compared as a prefix of the error, and in full for all cases but "garbage",
    // where the text after the prefix is left open.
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
    // The request has no steps and no function addresses, so no runtimes are needed for these
    // faults.
    auto req = composite_request({}, {});
    // The fault comes with the image named by the tag, whereas the local binary below is told
    // through an environment variable.
    RenderResult d =
        new_docker_engine("images.velmora.test/engine:" + c.fault, log)->render(bounded(), req);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.response.has_value(), c.response);
    EXPECT_EQ(d.error->text().substr(0, c.docker_text.size()), c.docker_text);

    ::setenv("STANDIN_ENGINE_FAULT", c.fault.c_str(), 1);
    RenderResult l = new_local_engine(VELMORA_STANDIN_ENGINE, testing::os_processes())->render(bounded(), req);
    ::unsetenv("STANDIN_ENGINE_FAULT");
    // Checked after the variable is unset, so an early return here cannot leave the fault set for
    // later engines.
    ASSERT_TRUE(l.error);
    EXPECT_EQ(l.response.has_value(), c.response);
    EXPECT_EQ(l.error->text().substr(0, c.local_text.size()), c.local_text);
    if (c.fault != "garbage") {
      EXPECT_EQ(d.error->text(), c.docker_text);
      EXPECT_EQ(l.error->text(), c.local_text);
    }
    if (c.fault.starts_with("fatal")) {
      // Both "fatal" and "fatal-empty" reach this check. The first came with a response and maps
      // to status 1; the second had no output and keeps the engine's own exit status, 3.
      EXPECT_EQ(errors::exit_status(*l.error), c.response ? 1 : 3) << l.error->text();
    }
  }
}

}  // namespace
}  // namespace velmora::render
