#pragma once

// The core render engines: where "velmora internal render" runs for one
// render. The Docker engine runs it in a throw-away container of the core
// image on a per-render bridge network that every function container joins;
// the local engine runs a core binary named on the command line. Both send one
// RenderRequest in binary protobuf form on the engine's standard input and read
// one RenderResponse from its standard output; exit status 3 means a function
// returned a fatal result, and the partial response comes back with the error.
//
// An engine serves one render, on the command's task. Its log lines never hold
// the request, a Secret or a registry credential.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/pkg/v1/kinds.h"
#include "internal/containers/docker.h"
#include "internal/render/runtime.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/log/logger.h"
#include "platform/proc/proc.h"
#include "proto/render/v1alpha1/render.h"

namespace velmora::render {

// The per-render network's name: this prefix and 8 characters of the alphabet.
inline constexpr std::string_view kRenderNetworkPrefix = "velmora-render-";
inline constexpr std::string_view kRenderNetworkAlphabet = "bcdfghjklmnpqrstvwxz2456789";
// The status by which the core engine says a function returned a fatal result.
inline constexpr int kFatalExitStatus = 3;

// The three engine-selection flags the render commands share; at most one is
// given (the command line's exclusive group "velmora-selector").
struct EngineFlags {
  std::string velmora_version;  // --velmora-version
  std::string velmora_image;    // --velmora-image
  std::string velmora_binary;   // --velmora-binary: an existing file
};

// What a render gave: a response, an error, or both (the partial response
// after a fatal result).
struct RenderResult {
  std::optional<proto::render::v1alpha1::RenderResponse> response;
  std::optional<Error> error;
};

// Ends what Setup prepared; always callable, also after a failed Setup.
using Cleanup = std::function<void()>;

class Engine {
 public:
  virtual ~Engine() = default;
  // Fails when this engine cannot take part in context handling.
  virtual Result<void> check_context_support() = 0;
  // The host address the context function listens on so that this engine's
  // core reaches it: loopback for the local engine, the host's address on the
  // default bridge for the engine in a container (host_address_on_network;
  // never every interface).
  virtual Result<std::string> context_listen_host(const Ctx& ctx) = 0;
  // Runs the core once. The Docker engine rewrites host addresses of the
  // request's functions in place first.
  virtual RenderResult render(const Ctx& ctx, proto::render::v1alpha1::RenderRequest& request) = 0;
  // Prepares the environment of the function runtimes, and may annotate the
  // functions; returns the clean-up with the error, if any.
  virtual std::pair<Cleanup, std::optional<Error>> setup(
      const Ctx& ctx, std::vector<apis::pkg::v1::Function>& functions) = 0;
};

// The most the core engine may write to standard output: a render response is
// far smaller; an engine that writes more is ended and the render fails.
inline constexpr std::size_t kMaxEngineOutput = std::size_t{512} << 20;
// Of what the core engine writes to standard error, however much, the last
// bytes kept for a failure's report.
inline constexpr std::size_t kEngineErrorTail = std::size_t{64} << 10;

// Runs a throw-away container, as internal::containers::run_container does.
class ContainerRunner {
 public:
  virtual ~ContainerRunner() = default;
  virtual internal::containers::RunResult run(
      const Ctx& ctx, std::string_view image,
      const std::vector<internal::containers::RunContainerOption>& options) = 0;
};

// The core image the flags name: --velmora-image as given, else the default
// registry's velmora/velmora with --velmora-version as tag ("stable" when
// empty). The version is not checked.
std::string velmora_image_from_flags(const EngineFlags& flags);

// The local engine for --velmora-binary, else the Docker engine for
// velmora_image_from_flags. Never fails; `log` is borrowed.
std::unique_ptr<Engine> new_engine_from_flags(const EngineFlags& flags, log::Logger& log,
                                              const Clients& clients);

// The engines themselves. The Docker engine's containers and network go
// through `docker`, asked for when the engine first needs the daemon (the
// client is borrowed; none: it fails "cannot create Docker client"),
// the credential helpers of its image pull through `helpers` (borrowed; null:
// the run fails "no process runner given for the render"); `runner`
// (borrowed) replaces the container run; null runs containers through
// internal::containers. The local engine runs the core through `processes`
// (borrowed), as does new_engine_from_flags's through Clients::processes
// (null: the render fails as above).
std::unique_ptr<Engine> new_docker_engine(std::string image, log::Logger& log,
                                          DockerClientSource docker, proc::Runner* helpers,
                                          ContainerRunner* runner = nullptr);
std::unique_ptr<Engine> new_local_engine(std::string binary_path, proc::Runner& processes);

// A new bridge network named kRenderNetworkPrefix and 8 random characters;
// returns its ID and name. Fails "cannot create Docker network %q".
Result<std::pair<std::string, std::string>> create_render_network(const Ctx& ctx,
                                                                  docker::Client& client);
// Fails "cannot remove Docker network".
Result<void> remove_render_network(const Ctx& ctx, docker::Client& client,
                                   const std::string& network_id);

}  // namespace velmora::render
