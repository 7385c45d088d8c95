/*
 * Carries out the stages around one render: deadline and signal handling, loading the Functions,
 * starting the context function, setting up the engine and runtimes, and printing the output. The
 * order inside prepare matters, because the context function's own Function has to be in the list
 * before engine setup and runtime start read it. What prepare starts is ended through the caller's
 * Cleanups, so an early error return leaves the stages already registered to be undone there.
 * Failures travel as Result values, mostly wrapped with the name of the stage that failed.
 */
#include "cmd/velmora/render/command.h"

#include <sys/stat.h>

#include "cmd/velmora/render/context_data.h"
#include "cmd/velmora/render/inputs.h"
#include "platform/gofmt/quote.h"
#include "platform/term/signals.h"
#include "platform/yaml/emitter.h"

namespace velmora::cmd::render {

// A raw string, so line breaks and backticks reach the terminal as typed; a closing parenthesis
// directly followed by a double quote would end it.
const char* const kRuntimesHelp = R"(## Function runtimes

Annotations on a Function choose and tune how it runs:

| Annotation | Purpose |
|---|---|
| `render.velmora.io/runtime` | `Docker` (default), `Development` (a function you run yourself) or `InProcess` |
| `render.velmora.io/runtime-development-target` | the address of a Development function (default `localhost:9443`) |
| `render.velmora.io/runtime-docker-image` | the image to run instead of the Function's package |
| `render.velmora.io/runtime-docker-name` | a container name: an existing container of that name is reused |
| `render.velmora.io/runtime-docker-env` | comma-separated `KEY=VALUE` environment of the container |
| `render.velmora.io/runtime-docker-publish-address` | the host address the container's port is published on (default `127.0.0.1`) |
| `render.velmora.io/runtime-docker-target` | the address to reach the published port at, for a remote Docker daemon |
| `render.velmora.io/runtime-docker-network` | a Docker network to run the container on |
| `render.velmora.io/runtime-docker-cleanup` | `Remove` (default), `Stop` or `Orphan` once the render ends |
| `render.velmora.io/runtime-docker-pull-policy` | `IfNotPresent` (default), `Always` or `Never` |

)";

const char* const kDockerAndProjectHelp = R"(The Docker client reads `DOCKER_HOST`, `DOCKER_API_VERSION`, `DOCKER_CERT_PATH`
and `DOCKER_TLS_VERIFY`; see the Docker CLI's reference of environment
variables.

## Projects

Inside a directory holding a `velmora-project.yaml` the functions argument may
be left out; `--project-file` names another project file.

)";

// The lambda captures nothing, so the factory can be stored and called repeatedly, each call
// building an engine from the flags it is given.
EngineFactory default_engine_factory() {
  return [](const EngineFlags& flags, log::Logger& log) { return new_engine_from_flags(flags, log); };
}

// Joins two ways of ending the render in one context: the deadline from the timeout, and the stop
// token of source_, which the signal callback triggers whichever signal arrives. The callback
// captures this, so the object must stay at its address while the watch lives.
Interruption::Interruption(std::chrono::nanoseconds timeout) {
  ctx_ = Ctx{}.with_timeout(timeout);
  ctx_.stop = source_.get_token();
  watch_ = std::make_unique<term::SignalWatch>([this](int) { source_.request_stop(); });
}

// Defined here because the header only forward-declares term::SignalWatch, and destroying one
// through a unique_ptr needs the complete type.
Interruption::~Interruption() = default;

// Without an interrupt the result passes untouched, so an error caused by the timeout alone does
// not get the interrupt status. After an interrupt even a success becomes a kCancelled error,
// while an existing error is passed on with its exit status set to 130.
Result<void> Interruption::finish(Result<void> result) const {
  if (!interrupted()) return result;
  if (result) {
    return std::unexpected(
        Error(Code::kCancelled, "render interrupted").with_exit_status(kInterruptedExitStatus));
  }
  return std::unexpected(std::move(result).error().with_exit_status(kInterruptedExitStatus));
}

Result<std::vector<apis::pkg::v1::Function>> load_functions(const fs::FileSystem& fs,
                                                            const FunctionSource& source,
                                                            log::Logger& log) {
  if (!source.functions.empty()) {
    // The two-argument call picks the overload that reads a path, so this is not recursion. A
    // non-empty functions argument wins, and the project file is then not looked at.
    auto fns = render::load_functions(fs, source.functions);
    if (!fns) {
      return wrap(std::move(fns).error(),
                  "cannot load functions from " + gofmt::quote(source.functions));
    }
    return fns;
  }
  // The project file is looked up on the operating system's own filesystem,
  // whatever the command reads its inputs through.
  struct stat st{};
  // The empty name is tested first, so stat is not called for it. A stat failure of whatever
  // cause, not just a missing file, counts as being outside a project.
  if (source.project_file.empty() || ::stat(source.project_file.c_str(), &st) != 0) {
    return fail("functions argument is required when not in a project");
  }
  log.debug("Loading functions from project", {{"project-file", source.project_file}});
  return fail("cannot load functions from project file " + gofmt::quote(source.project_file) +
              ": building a project's functions is not supported by this build; give the "
              "functions argument");
}

Result<ContextFunction> start_context_function(const Ctx& ctx, log::Logger& log, Engine& engine,
                                               const fs::FileSystem& fs,
                                               const std::map<std::string, std::string>& files,
                                               const std::map<std::string, std::string>& values,
                                               bool include_context) {
  ContextFunction out;
  // seed tells the caller whether there is data to put into the pipeline. With one value given it
  // is true; with no files or values but include_context set it is false, yet the function still
  // starts so that the context can be captured.
  out.seed = !files.empty() || !values.empty();
  // The handle stays null here, and prepare tests it to skip the context steps.
  if (!out.seed && !include_context) return out;
  // Asked before any context data is read or the function is started, so an engine that cannot
  // handle context fails without side effects from this function.
  if (auto r = engine.check_context_support(); !r) return std::unexpected(std::move(r).error());
  auto raw = build_context_data(fs, files, values);
  if (!raw) return wrap(std::move(raw).error(), "cannot build context data");
  auto data = parse_context_data(*raw);
  if (!data) return wrap(std::move(data).error(), "cannot parse context data");
  // The engine chooses the listening host because its core is what has to reach the function, and
  // that core may run in a container.
  auto host = engine.context_listen_host(ctx);
  if (!host) return wrap(std::move(host).error(), "cannot start context function");
  auto handle = contextfn::Handle::start(ctx, log, *data, *host);
  if (!handle) return wrap(std::move(handle).error(), "cannot start context function");
  out.handle = std::move(*handle);
  return out;
}

Result<Prepared> prepare(const Ctx& ctx, log::Logger& log, Cleanups& cleanups,
                         const PrepareOptions& options,
                         std::vector<apis::pkg::v1::Function>& functions,
                         const AddContextSteps& add_steps) {
  Prepared p;
  // The factory's unique_ptr becomes shared ownership, which lets the clean-up registered below
  // keep the engine alive.
  p.engine = options.new_engine(options.engine_flags, log);
  auto context = start_context_function(ctx, log, *p.engine, options.fs, options.context_files,
                                        options.context_values, options.include_context);
  if (!context) return std::unexpected(std::move(context).error());
  // The clean-ups share what they end, so the order of release is theirs alone.
  p.context = std::move(context->handle);
  if (p.context) {
    // Registered first and therefore run last: Cleanups works backwards, so the runtimes stop,
    // then the engine's clean-up runs, and the context function ends after both.
    cleanups.add([h = p.context] { h->stop(); });
    // This changes the caller's vector, and the added entry stays there even if a later stage
    // fails.
    functions.push_back(p.context->function());
    add_steps(*p.context, context->seed);
  }
  auto [engine_cleanup, setup_error] = p.engine->setup(ctx, functions);
  if (setup_error) return std::unexpected(std::move(*setup_error));
  // The engine is captured although the body does not name it, so that it outlives its own
  // clean-up even when Prepared is already gone. Setup may hand back no clean-up, hence the test.
  cleanups.add([engine = p.engine, f = std::move(engine_cleanup)] {
    if (f) f();
  });
  auto started = start_function_runtimes(ctx, log, functions);
  if (!started) return wrap(std::move(started).error(), "cannot start function runtimes");
  p.runtimes = std::make_shared<FunctionAddresses>(std::move(*started));
  // The logger is captured by reference and must outlive the Cleanups object; the addresses are
  // shared, so they may outlive Prepared.
  cleanups.add([&log, r = p.runtimes] { stop_function_runtimes(log, r.get()); });
  return p;
}

// A context that was asked for but not captured is skipped without an error. Printing stops at the
// first failure, and documents already written stay in the stream.
Result<void> print_results_and_context(std::ostream& out,
                                       const std::vector<kube::Unstructured>& results,
                                       const std::optional<kube::Unstructured>& context,
                                       bool print_results, bool print_context) {
  if (print_results) {
    for (const auto& result : results) {
      if (auto r = print_document(out, result.value()); !r) {
        return wrap(std::move(r).error(), "cannot marshal result to YAML");
      }
    }
  }
  if (print_context && context) {
    if (auto r = print_document(out, context->value()); !r) {
      return wrap(std::move(r).error(), "cannot marshal context to YAML");
    }
  }
  return {};
}

Result<void> print_document(std::ostream& out, const json::Value& document) {
  // The separator goes out before the document is converted, so on a conversion error it has
  // already been written.
  out << "---\n";
  auto text = yaml::emit(document);
  if (!text) return std::unexpected(std::move(text).error());
  out << *text;
  return {};
}

}  // namespace velmora::cmd::render
