#pragma once

// Function runtimes: what makes each composition function of a render
// reachable over the function protocol before the core engine runs, and ends
// it afterwards. By default a function runs in a Docker container of its
// package image, serving on port 9443 without TLS; annotations on the Function
// select a function the user runs (a development target) or none at all, and
// tune the container.
//
// The containers of a render start side by side, bounded by the caller's
// context. Stopping runs under a deadline of its own, so it works after the
// command's has passed.
// Nothing here prints; log lines go to the borrowed logger and never carry a
// credential.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pkg/v1/kinds.h"
#include "internal/render/clients.h"
#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"
#include "platform/log/logger.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"
#include "proto/render/v1alpha1/render.h"

namespace velmora::render {

// The annotations that select and tune a function's runtime.
inline constexpr std::string_view kAnnotationKeyRuntime = "render.velmora.io/runtime";
inline constexpr std::string_view kAnnotationKeyRuntimeDevelopmentTarget =
    "render.velmora.io/runtime-development-target";
inline constexpr std::string_view kAnnotationKeyRuntimeDockerImage =
    "render.velmora.io/runtime-docker-image";
inline constexpr std::string_view kAnnotationKeyRuntimeDockerName =
    "render.velmora.io/runtime-docker-name";
inline constexpr std::string_view kAnnotationKeyRuntimeDockerEnv =
    "render.velmora.io/runtime-docker-env";
inline constexpr std::string_view kAnnotationKeyRuntimeDockerPublishAddress =
    "render.velmora.io/runtime-docker-publish-address";
inline constexpr std::string_view kAnnotationKeyRuntimeDockerTarget =
    "render.velmora.io/runtime-docker-target";
inline constexpr std::string_view kAnnotationKeyRuntimeDockerNetwork =
    "render.velmora.io/runtime-docker-network";
inline constexpr std::string_view kAnnotationKeyRuntimeDockerCleanup =
    "render.velmora.io/runtime-docker-cleanup";
inline constexpr std::string_view kAnnotationKeyRuntimeDockerPullPolicy =
    "render.velmora.io/runtime-docker-pull-policy";

// The port a function container serves on, and the argument it is started with.
inline constexpr std::string_view kFunctionPort = "9443";
inline constexpr std::string_view kFunctionContainerPort = "9443/tcp";
// The host name by which a container reaches the Docker host, once its hosts
// map it to "host-gateway".
inline constexpr std::string_view kDockerHostGatewayAlias = "host.docker.internal";

using RuntimeType = std::string;
inline constexpr std::string_view kRuntimeTypeDocker = "Docker";
inline constexpr std::string_view kRuntimeTypeDevelopment = "Development";
inline constexpr std::string_view kRuntimeTypeInProcess = "InProcess";

using DockerCleanup = std::string;
inline constexpr std::string_view kDockerCleanupRemove = "Remove";
inline constexpr std::string_view kDockerCleanupStop = "Stop";
inline constexpr std::string_view kDockerCleanupOrphan = "Orphan";

using DockerPullPolicy = std::string;
inline constexpr std::string_view kDockerPullPolicyIfNotPresent = "IfNotPresent";
inline constexpr std::string_view kDockerPullPolicyAlways = "Always";
inline constexpr std::string_view kDockerPullPolicyNever = "Never";

// A started runtime: where the core engine reaches the function (a gRPC target
// such as host:port; empty for the in-process runtime), and how it ends. `stop`
// may be called from any thread, once. `stop_is_instant` when it ends nothing
// (a runtime the tool did not start), so that it needs no thread of its own.
struct RuntimeContext {
  std::string target;
  std::function<Result<void>(const Ctx&)> stop;
  bool stop_is_instant = false;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual Result<RuntimeContext> start(const Ctx& ctx) = 0;
};

using apis::pkg::v1::Function;

// Sets every "KEY=VALUE" override (split at the first "=") as an annotation on
// every function, creating annotation maps as needed; a later override of a
// key wins. An override without "=" fails with "invalid function annotation
// format %q, expected key=value"; what was set before it stays set.
Result<void> override_function_annotations(std::vector<Function>& functions,
                                           const std::vector<std::string>& overrides);

// The clean-up policy of a function's container: "Remove" when not set.
// Fails "unsupported %q annotation value %q (unknown cleanup policy)".
Result<DockerCleanup> get_docker_cleanup(const Function& function);
// The pull policy: "IfNotPresent" when not set. Fails "unsupported %q
// annotation value %q (unknown pull policy)".
Result<DockerPullPolicy> get_docker_pull_policy(const Function& function);

// A function's container, as its annotations configure it.
class RuntimeDocker final : public Runtime {
 public:
  std::string image;  // the Function's spec.package unless overridden
  std::string name;   // empty: a new container the daemon names
  DockerCleanup cleanup = std::string(kDockerCleanupRemove);
  DockerPullPolicy pull_policy = std::string(kDockerPullPolicyIfNotPresent);
  // Registry credentials for pulls (the run's); null: pulls go anonymous,
  // after an Info line "Cannot get pull options".
  std::shared_ptr<const oci::remote::Keychain> keychain;
  Clients clients;
  log::Logger* log = nullptr;  // borrowed; null: nothing is logged
  std::vector<std::string> env;
  std::string bind_address = "127.0.0.1";
  std::string target;   // replaces the published binding's host, without a network
  std::string network;  // create the container on this network, publishing nothing

  // Finds the named container or creates one (pulling by policy), starts it,
  // waits until the function serves or the container's state says it has
  // stopped (which fails the start with its exit status and the end of its
  // log), and reports its target; see the messages in runtime.cpp. A
  // container this start created is removed again when a later step fails. The stop follows
  // `cleanup`: "Stop" stops it, "Remove" stops and removes it (by force when the
  // stop fails, so a function that ignores SIGTERM leaves nothing behind),
  // "Orphan" leaves it running.
  Result<RuntimeContext> start(const Ctx& ctx) override;
};

// A function the user runs at `target`; nothing is started or checked.
class RuntimeDevelopment final : public Runtime {
 public:
  std::string target = "localhost:9443";
  std::string function;
  log::Logger* log = nullptr;
  Result<RuntimeContext> start(const Ctx& ctx) override;
};

// A function the engine runs itself: no target.
class RuntimeInProcess final : public Runtime {
 public:
  Result<RuntimeContext> start(const Ctx& ctx) override;
};

// The Docker runtime of `function`: its policies (cleanup checked first,
// wrapped "cannot get cleanup policy for Function %q" / "cannot get pull
// policy for Function %q"), then the annotations that replace each field. Pieces
// of the env annotation without "=" are skipped with a Debug log line.
Result<std::unique_ptr<RuntimeDocker>> get_runtime_docker(log::Logger& log,
                                                         const Function& function);
// The runtime the "render.velmora.io/runtime" annotation selects ("Docker"
// when not set); another value fails "unsupported %q annotation value %q
// (unknown runtime)". The Docker runtime's errors are returned as they are.
Result<std::unique_ptr<Runtime>> get_runtime(log::Logger& log, const Function& function);

// Pulls `image` with the registry authentication value `registry_auth` (empty:
// none), reading the daemon's progress to its end unexamined. The daemon's
// error is returned as it is.
Result<void> pull_image(const Ctx& ctx, docker::Client& client, std::string_view image,
                        std::string_view registry_auth);

// The started runtimes of a render: the one handle through which they stop.
class FunctionAddresses {
 public:
  // Function name to target; a later function of the same name replaces an
  // earlier one's entry (both are stopped).
  const std::map<std::string, std::string>& addresses() const { return addrs_; }
  bool empty() const { return started_.empty(); }

  // Stops every runtime, all at once, each with `ctx`, and returns the first
  // failure in start order wrapped "cannot stop function %q runtime (target
  // %q)"; every runtime is tried whatever the others do. The runtimes are
  // forgotten afterwards: a second call stops nothing.
  Result<void> stop(const Ctx& ctx);

  void add(const std::string& name, RuntimeContext context);

 private:
  struct Started {
    std::string name;
    RuntimeContext context;
  };
  std::map<std::string, std::string> addrs_;
  std::vector<Started> started_;
};

// Configures the runtime of every function, in list order (the first failure,
// wrapped "cannot get runtime for Function %q", ends it with nothing started),
// then starts them, the containers side by side. The first start to fail
// (wrapped "cannot start Function %q") cancels the starts still under way, and
// the runtimes that did start are stopped again under a fresh deadline. Logs
// and `clients` are used from several threads at once.
Result<FunctionAddresses> start_function_runtimes(const Ctx& ctx, log::Logger& log,
                                                  const std::vector<Function>& functions,
                                                  const Clients& clients);

// Stops the runtimes under the clean-up context of the run `ctx` (a fresh
// deadline of kCleanupTimeout, 5 seconds, whether or not `ctx` has ended;
// without a grace period when it has); a failure is only logged
// at Info ("Error stopping function runtimes"). Does nothing for null or no
// runtimes.
void stop_function_runtimes(const Ctx& ctx, log::Logger& log, FunctionAddresses* addresses);

// Rewrites "localhost:" and then "127.0.0.1:" (the first of each, anywhere in
// the address) to the Docker host-gateway alias, so that a container reaches
// targets on the host. Returns the list it was given.
std::vector<proto::render::v1alpha1::FunctionInput>& rewrite_addresses_for_docker(
    std::vector<proto::render::v1alpha1::FunctionInput>& inputs);

}  // namespace velmora::render
