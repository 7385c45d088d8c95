#include "internal/render/engine.h"

#include <random>

#include "internal/render/host_address.h"
#include "internal/render/runtime.h"
#include "pkg/vpkg/names.h"
#include "platform/ctx/cleanup.h"
#include "platform/gofmt/quote.h"
#include "platform/target/target.h"
#include "proto/codec/codec.h"

namespace velmora::render {
namespace {

namespace wire = proto::render::v1alpha1;
namespace containers = internal::containers;

const std::vector<std::string> kEngineArgs = {"internal", "render"};
// How reports name the two engines.
constexpr std::string_view kLocalEngine = "velmora internal render";
constexpr std::string_view kDockerEngine = "velmora internal render in Docker";

// A render given no process runner: it may not start the processes it needs.
Error no_process_runner() {
  return Error(Code::kFailedPrecondition, "no process runner given for the render");
}

// The Docker client, asked for now that it is needed.
Result<docker::Client*> need(const DockerClientSource& docker) {
  auto client = docker.get();
  if (!client) return wrap(std::move(client).error(), "cannot create Docker client");
  return client;
}

class DefaultContainerRunner final : public ContainerRunner {
 public:
  DefaultContainerRunner(DockerClientSource docker, proc::Runner* helpers)
      : docker_(std::move(docker)), helpers_(helpers) {}
  containers::RunResult run(const Ctx& ctx, std::string_view image,
                            const std::vector<containers::RunContainerOption>& options) override {
    auto client = need(docker_);
    if (!client) return {.error = std::move(client).error()};
    if (!helpers_) return {.error = no_process_runner()};
    return containers::run_container(ctx, **client, *helpers_, image, options);
  }

 private:
  DockerClientSource docker_;
  proc::Runner* helpers_;
};

std::vector<wire::FunctionInput>* request_functions(wire::RenderRequest& request) {
  if (auto* c = request.get_composite()) return &c->functions;
  if (auto* o = request.get_operation()) return &o->functions;
  return nullptr;
}

// The engine's standard error as a part of one line of a report: without the
// line breaks and blanks that end it.
// What the engine wrote to standard error, as a report quotes it: the tail
// that was kept (after `dropped` bytes that were not), without trailing space.
std::string standard_error_text(std::string_view err, std::size_t dropped) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ' ||
                          err.back() == '\t')) {
    err.remove_suffix(1);
  }
  if (dropped == 0 || err.empty()) return std::string(err);
  return "(" + std::to_string(dropped) + " earlier bytes not shown) " + std::string(err);
}

// `cause` of the engine `engine` that failed, with what it wrote to standard
// error; an engine that wrote nothing there is reported without it.
Error engine_failure(Error cause, std::string_view engine, std::string_view err,
                     std::size_t dropped) {
  const std::string text = standard_error_text(err, dropped);
  if (text.empty()) return Error::wrap(std::move(cause), std::string(engine) + " returned error");
  return Error::wrap(std::move(cause),
                     std::string(engine) + " returned error with output: " + text);
}

// The response the engine wrote before it said a function was fatal: the
// response with the error "<engine>: pipeline returned fatal: <err>", or no
// response and the decoding error.
RenderResult partial_after_fatal(std::string_view out, std::string_view err, std::size_t dropped,
                                 std::string_view engine) {
  const std::string text = standard_error_text(err, dropped);
  auto partial = proto::codec::unmarshal_response(out);
  if (!partial) {
    return {.error = Error::wrap(std::move(partial).error(),
                                 "cannot unmarshal partial render response after pipeline fatal: " +
                                     text)};
  }
  return {
      .response = std::move(*partial),
      .error = Error(Code::kUnknown, std::string(engine) + ": pipeline returned fatal: " + text)};
}

RenderResult decoded(std::string_view out) {
  auto response = proto::codec::unmarshal_response(out);
  if (!response) {
    return {.error = Error::wrap(std::move(response).error(), "cannot unmarshal render response")};
  }
  return {.response = std::move(*response)};
}

class DockerRenderEngine final : public Engine {
 public:
  DockerRenderEngine(std::string image, log::Logger& log, DockerClientSource docker,
                     proc::Runner* helpers, ContainerRunner* runner)
      : image_(std::move(image)),
        log_(log),
        docker_(docker),
        default_runner_(std::move(docker), helpers),
        runner_(runner ? runner : &default_runner_) {}

  // A Windows host's containers cannot reach the context function on the host,
  // so a Windows build refuses; elsewhere the function is reached at the
  // Docker host's gateway address.
  Result<void> check_context_support() override {
    if (target::system() == target::System::kWindows) {
      return fail(Code::kFailedPrecondition,
                  "context handling via --context-values/--context-files/--include-context is "
                  "not supported on Windows");
    }
    return {};
  }

  Result<std::string> context_listen_host(const Ctx& ctx) override {
    auto client = need(docker_);
    if (!client) return std::unexpected(std::move(client).error());
    // The host-gateway alias of the engine's container names the host's end
    // of the default bridge.
    return host_address_on_network(ctx, **client, "bridge");
  }

  std::pair<Cleanup, std::optional<Error>> setup(const Ctx& ctx,
                                                 std::vector<apis::pkg::v1::Function>& functions)
      override {
    auto client = need(docker_);
    if (!client)
      return {[] {},
              Error::wrap(std::move(client).error(), "cannot create Docker network for rendering")};
    auto made = create_render_network(ctx, **client);
    if (!made) {
      return {[] {}, Error::wrap(std::move(made).error(),
                                 "cannot create Docker network for rendering")};
    }
    auto [id, name] = std::move(*made);
    network_ = name;
    for (auto& f : functions) {
      f.metadata.annotations.entries()[std::string(kAnnotationKeyRuntimeDockerNetwork)] = name;
    }
    // The removal runs when the command's deadline may have passed: it has one of its own.
    return {[client = *client, id = std::move(id), ctx] {
              (void)remove_render_network(cleanup_ctx(ctx), *client, id);
            },
            std::nullopt};
  }

  RenderResult render(const Ctx& ctx, wire::RenderRequest& request) override {
    if (auto* functions = request_functions(request)) rewrite_addresses_for_docker(*functions);
    auto bytes = proto::codec::marshal(request);
    if (!bytes)
      return {.error = Error::wrap(std::move(bytes).error(), "cannot marshal render request")};
    std::vector<containers::RunContainerOption> options = {
        containers::run_with_command(kEngineArgs), containers::run_with_stdin(std::move(*bytes)),
        containers::run_with_max_output(kMaxEngineOutput),
        containers::run_with_error_tail(kEngineErrorTail),
        containers::run_with_extra_hosts({std::string(kDockerHostGatewayAlias) + ":host-gateway"})};
    if (!network_.empty()) options.push_back(containers::run_with_network_name(network_));
    log_.debug("Running velmora internal render in Docker",
               {{"image", image_}, {"network", network_}});
    containers::RunResult run = runner_->run(ctx, image_, options);
    if (!run.error) return decoded(run.out);
    if (const auto* exit = containers::find_container_exit_error(*run.error);
        exit && exit->exit_code == kFatalExitStatus && !run.out.empty()) {
      return partial_after_fatal(run.out, exit->standard_error, run.err_dropped, kDockerEngine);
    }
    return {.error =
                engine_failure(std::move(*run.error), kDockerEngine, run.err, run.err_dropped)};
  }

 private:
  std::string image_;
  std::string network_;
  log::Logger& log_;
  DockerClientSource docker_;
  DefaultContainerRunner default_runner_;
  ContainerRunner* runner_;
};

class LocalRenderEngine final : public Engine {
 public:
  LocalRenderEngine(std::string path, proc::Runner* processes)
      : binary_path_(std::move(path)), processes_(processes) {}

  Result<void> check_context_support() override { return {}; }
  Result<std::string> context_listen_host(const Ctx&) override { return std::string("127.0.0.1"); }

  std::pair<Cleanup, std::optional<Error>> setup(const Ctx&,
                                                 std::vector<apis::pkg::v1::Function>&) override {
    return {[] {}, std::nullopt};
  }

  RenderResult render(const Ctx& ctx, wire::RenderRequest& request) override {
    if (!processes_) return {.error = no_process_runner()};
    auto bytes = proto::codec::marshal(request);
    if (!bytes)
      return {.error = Error::wrap(std::move(bytes).error(), "cannot marshal render request")};
    // The runner feeds standard input while it reads both outputs, so an
    // engine that answers before it has read everything cannot stall it.
    auto run = processes_->run(ctx, {.program = binary_path_,
                                     .args = kEngineArgs,
                                     .input = std::move(*bytes),
                                     .max_output = kMaxEngineOutput,
                                     .err_tail = kEngineErrorTail});
    if (run) return decoded(run->out);
    // What the engine wrote is read where the runner left it, with the error
    // that carries it: standard output may be as large as its bound.
    const auto* captured = errors::find_payload<proc::ChildOutput>(run.error());
    const std::string_view out = captured ? std::string_view(captured->out) : std::string_view();
    const std::string_view err = captured ? std::string_view(captured->err) : std::string_view();
    const std::size_t dropped = captured ? captured->err_dropped : 0;
    // Only a child that ran to its own end has a status of its own; one killed
    // at the deadline fails with the deadline, and the tool then ends with 1.
    const bool exited = run.error().code() != Code::kDeadlineExceeded &&
                        run.error().code() != Code::kCancelled;
    if (exited && run.error().exit_status() == kFatalExitStatus && !out.empty()) {
      return partial_after_fatal(out, err, dropped, kLocalEngine);
    }
    Error cause = std::move(run).error();
    if (!exited) {
      const bool interrupted = cause.code() == Code::kCancelled;
      cause =
          Error::wrap(std::move(cause), interrupted ? "the core engine was interrupted"
                                                    : "the core engine was killed at the deadline");
    }
    return {.error = engine_failure(std::move(cause), kLocalEngine, err, dropped)};
  }

 private:
  std::string binary_path_;
  proc::Runner* processes_;
};

}  // namespace

std::string velmora_image_from_flags(const EngineFlags& flags) {
  if (!flags.velmora_image.empty()) return flags.velmora_image;
  return std::string(::velmora::vpkg::kDefaultRegistry) + "/velmora/velmora:" +
         (flags.velmora_version.empty() ? std::string("stable") : flags.velmora_version);
}

std::unique_ptr<Engine> new_engine_from_flags(const EngineFlags& flags, log::Logger& log,
                                              const Clients& clients) {
  if (!flags.velmora_binary.empty())
    return std::make_unique<LocalRenderEngine>(flags.velmora_binary, clients.processes);
  return new_docker_engine(velmora_image_from_flags(flags), log, clients.docker, clients.processes);
}

std::unique_ptr<Engine> new_docker_engine(std::string image, log::Logger& log,
                                          DockerClientSource docker, proc::Runner* helpers,
                                          ContainerRunner* runner) {
  return std::make_unique<DockerRenderEngine>(std::move(image), log, std::move(docker), helpers,
                                              runner);
}

std::unique_ptr<Engine> new_local_engine(std::string binary_path, proc::Runner& processes) {
  return std::make_unique<LocalRenderEngine>(std::move(binary_path), &processes);
}

Result<std::pair<std::string, std::string>> create_render_network(const Ctx& ctx,
                                                                  docker::Client& client) {
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<std::size_t> pick(0, kRenderNetworkAlphabet.size() - 1);
  std::string name(kRenderNetworkPrefix);
  for (int i = 0; i < 8; ++i) name += kRenderNetworkAlphabet[pick(gen)];
  auto id = client.network_create(ctx, {.name = name, .driver = "bridge"});
  if (!id) return wrap(std::move(id).error(), "cannot create Docker network " + gofmt::quote(name));
  return std::pair{std::move(*id), std::move(name)};
}

Result<void> remove_render_network(const Ctx& ctx, docker::Client& client,
                                   const std::string& network_id) {
  if (auto r = client.network_remove(ctx, network_id); !r) {
    return wrap(std::move(r).error(), "cannot remove Docker network");
  }
  return {};
}

}  // namespace velmora::render
