/*
 * Holds the steps of a render and the driver that puts them in order. run_render() ties a render
 * to the run's deadline and signals, and drive() takes a kind through loading its functions,
 * preparing the engine and runtimes, rendering and printing. What prepare() starts registers its
 * end in the Cleanups that drive() owns, so an early return still releases it. Errors travel back
 * as Result values, mostly wrapped with the step that failed.
 */
#include "internal/render/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/render/context_data.h"
#include "internal/render/inputs.h"
#include "internal/render/response.h"
#include "internal/project/builder.h"
#include "internal/project/embedded.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/project/session/session.h"
#include "platform/fs/base_path.h"
#include "platform/http/curl.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"
#include "platform/gofmt/quote.h"
#include "platform/term/signals.h"
#include "platform/yaml/emitter.h"

namespace velmora::render {

namespace iproject = internal::project;

EngineFactory default_engine_factory(const Clients& clients) {
  // The clients record is copied into the factory, so the caller's record may go away, but the
  // objects its pointers name must outlive the factory.
  return [clients](const EngineFlags& flags, log::Logger& log) {
    return new_engine_from_flags(flags, log, clients);
  };
}

Clients clients_of(runenv::Environment& env) {
  // A render that runs no container needs no usable Docker environment; one
  // that does fails when it first asks for the client.
  auto run = env.docker();
  // The two Docker clients are obtained independently, so either may be null while the other is
  // set.
  auto lasting = env.lasting_docker();
  return Clients{.docker = run ? *run : nullptr,
                 .lasting = lasting ? *lasting : nullptr,
                 .keychain = &env.keychain(),
                 .processes = &env.runner(),
                 .env = &env};
}

Interruption::Interruption(runenv::Owner& owner, std::chrono::nanoseconds timeout) : owner_(owner) {
  // The timeout is set before the context is taken, so that the context kept here has the
  // deadline.
  owner_.set_timeout(timeout);
  ctx_ = owner_.ctx();
}

Interruption::~Interruption() = default;

// The exit status depends on the signal alone. After a signal, a render that still succeeded
// becomes a kCancelled error and a failed one keeps its own error, both with status 130. Without a
// signal the result passes through unchanged.
Result<void> Interruption::finish(Result<void> result) const {
  if (!interrupted()) return result;
  if (result) {
    return std::unexpected(
        Error(Code::kCancelled, "render interrupted").with_exit_status(kInterruptedExitStatus));
  }
  return std::unexpected(std::move(result).error().with_exit_status(kInterruptedExitStatus));
}

Result<std::vector<apis::pkg::v1::Function>> load_functions(const Ctx& ctx, const Clients& clients,
                                                            const fs::FileSystem& fs,
                                                            const FunctionSource& source,
                                                            log::Logger& log,
                                                            terminal::SpinnerPrinter& printer) {
  // An explicit argument wins over the project, and the engine flags are then left as they are.
  if (!source.functions.empty()) {
    auto fns = render::load_functions(fs, source.functions);
    if (!fns) {
      return wrap(std::move(fns).error(),
                  "cannot load functions from " + gofmt::quote(source.functions));
    }
    return fns;
  }
  // The project file is looked up on the operating system's own filesystem,
  // whatever the command reads its inputs through.
  std::error_code ec;
  // An empty path stays empty instead of being made absolute, so that it ends in the "functions
  // argument is required" error below.
  const std::string project_file =
      source.project_file.empty() ? std::string()
                                  : std::filesystem::absolute(source.project_file, ec).string();
  if (ec) return fail("cannot determine project file path: " + ec.message());
  struct stat st{};
  // Whatever makes stat fail, not just a missing file, counts as not being in a project.
  if (project_file.empty() || ::stat(project_file.c_str(), &st) != 0) {
    return fail("functions argument is required when not in a project");
  }
  log.debug("Loading functions from project", {{"project-file", project_file}});

  auto opened = iproject::projectfile::open(project_file);
  if (!opened) {
    return wrap(std::move(opened).error(), "cannot parse project file " + gofmt::quote(project_file));
  }
  if (!clients.env) return fail(Code::kFailedPrecondition, "no run environment to fetch packages with");
  // Clamped while still 64 bits wide, so that narrowing cannot wrap: 0 becomes 1, 8 stays 8 and
  // 100000 becomes 65536.
  const auto limit =
      static_cast<unsigned>(std::clamp<std::uint64_t>(source.max_concurrency, 1, 1U << 16));
  iproject::session::Session session(*clients.env, std::move(*opened),
                                     {.cache_dir = source.cache_dir, .max_concurrency = limit});
  // The parsed project was moved into the session, so from here on it is read from there, and the
  // reference is good only while the session lives.
  const auto& project = session.project();
  auto deps = session.dependencies();
  if (!deps) return wrap(std::move(deps).error(), "cannot create vpkg client");

  std::vector<apis::pkg::v1::Function> fns;
  auto resolved = printer.wrap_with_success_spinner(
      "Resolving function dependencies", [&]() -> Result<void> {
        // References are resolved through the session's dependency client. The list reaches fns
        // only after each package has been rewritten, so a failure part way leaves fns empty.
        auto got = iproject::load_function_dependencies(
            [&](const std::string& ref) { return (*deps)->resolve_ref(ctx, ref); }, project);
        if (!got) return std::unexpected(std::move(got).error());
        // Resolved through the project's image rewrites, pulled through them too.
        for (apis::pkg::v1::Function& fn : *got) {
          auto image = session.rewrite_image(ctx, fn.spec.package_spec.package);
          if (!image) return std::unexpected(std::move(image).error());
          fn.spec.package_spec.package = std::move(*image);
        }
        fns = std::move(*got);
        return {};
      });
  if (!resolved) return wrap(std::move(resolved).error(), "cannot load project functions");
  // A core binary needs no image. Otherwise the rewritten image is stored through the pointer, so
  // the caller has to make the engine from these same flags after this call.
  if (source.engine && source.engine->velmora_binary.empty()) {
    auto image = session.rewrite_image(ctx, velmora_image_from_flags(*source.engine));
    if (!image) return wrap(std::move(image).error(), "cannot load project functions");
    source.engine->velmora_image = std::move(*image);
  }

  auto built =
      printer.wrap_async_with_success_spinners([&](async::EventChannel events) -> Result<void> {
        auto builder = session.builder();
        if (!builder) return std::unexpected(std::move(builder).error());
        // The builder wants a shared pointer, but the logger belongs to the caller. The empty
        // deleter keeps it from being deleted, and the pointer must not be used after the logger
        // is gone.
        std::shared_ptr<log::Logger> logger(&log, [](log::Logger*) {});
        auto images = (*builder)->build(
            ctx, project, session.project_fs(),
            {iproject::build_with_logger(logger), iproject::build_with_event_channel(events)});
        if (!images) return std::unexpected(std::move(images).error());
        // Without embedded functions Docker is not asked for, so a project that has dependencies
        // alone gets through this step without a daemon.
        if (images->empty()) return {};
        auto daemon = clients.env->docker();
        if (!daemon) return std::unexpected(std::move(daemon).error());
        auto embedded = iproject::embedded_functions_to_daemon(ctx, *images, **daemon);
        if (!embedded) return std::unexpected(std::move(embedded).error());
        // Embedded functions go after the resolved dependencies, which fns already holds.
        fns.insert(fns.end(), embedded->begin(), embedded->end());
        return {};
      });
  if (!built) return wrap(std::move(built).error(), "cannot build embedded functions");
  return fns;
}

Result<ContextFunction> start_context_function(const Ctx& ctx, log::Logger& log, Engine& engine,
                                               const fs::FileSystem& fs,
                                               const std::map<std::string, std::string>& files,
                                               const std::map<std::string, std::string>& values,
                                               bool include_context) {
  ContextFunction out;
  out.seed = !files.empty() || !values.empty();
  // With nothing to seed and nothing to print, the result has a null handle, which prepare() takes
  // to mean that there is no context function.
  if (!out.seed && !include_context) return out;
  // Asked before files are read or a server is started, so an engine that cannot handle context
  // fails first. With include_context alone, the data below is built from two empty maps.
  if (auto r = engine.check_context_support(); !r) return std::unexpected(std::move(r).error());
  auto raw = build_context_data(fs, files, values);
  if (!raw) return wrap(std::move(raw).error(), "cannot build context data");
  auto data = parse_context_data(*raw);
  if (!data) return wrap(std::move(data).error(), "cannot parse context data");
  // The engine picks the address to listen on, since it knows from where its core will connect.
  auto host = engine.context_listen_host(ctx);
  if (!host) return wrap(std::move(host).error(), "cannot start context function");
  auto handle = contextfn::Handle::start(ctx, log, *data, *host);
  if (!handle) return wrap(std::move(handle).error(), "cannot start context function");
  out.handle = std::move(*handle);
  return out;
}

// The order matters twice. The context function joins the list before the engine's setup and the
// runtimes' start, so both see it. Each clean-up is added as soon as its thing is started, so a
// later failure still ends it. As clean-ups run backwards, the runtimes stop first, then the
// engine, then the context function.
Result<Prepared> prepare(const Ctx& ctx, log::Logger& log, Cleanups& cleanups,
                         const PrepareOptions& options,
                         std::vector<apis::pkg::v1::Function>& functions,
                         const AddContextSteps& add_steps) {
  Prepared p;
  p.engine = options.new_engine(options.engine_flags, log);
  auto context = start_context_function(ctx, log, *p.engine, options.fs, options.context_files,
                                        options.context_values, options.include_context);
  if (!context) return std::unexpected(std::move(context).error());
  // The clean-ups share what they end, so the order of release is theirs alone.
  p.context = std::move(context->handle);
  if (p.context) {
    // The clean-up holds its own reference to the handle, so the context function outlives the
    // Prepared record if need be.
    cleanups.add([h = p.context] { h->stop(); });
    functions.push_back(p.context->function());
    add_steps(*p.context, context->seed);
  }
  auto [engine_cleanup, setup_error] = p.engine->setup(ctx, functions);
  if (setup_error) return std::unexpected(std::move(*setup_error));
  // The engine is captured to keep it alive until its clean-up has run. Setup may hand back an
  // empty function, which must not be called.
  cleanups.add([engine = p.engine, f = std::move(engine_cleanup)] {
    if (f) f();
  });
  auto started = start_function_runtimes(ctx, log, functions, options.clients);
  if (!started) return wrap(std::move(started).error(), "cannot start function runtimes");
  p.runtimes = std::make_shared<FunctionAddresses>(std::move(*started));
  // The logger is captured by reference and must outlive the clean-ups, whereas the context is
  // copied.
  cleanups.add([&log, ctx, r = p.runtimes] { stop_function_runtimes(ctx, log, r.get()); });
  return p;
}

// The flags decide what is printed, not the presence of data: results that exist are skipped
// without print_results, and a requested context that is absent prints nothing and is no error.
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
  // Each document brings its own separator, so callers can print any number of them in a row.
  out << "---\n";
  auto text = yaml::emit(document);
  if (!text) return std::unexpected(std::move(text).error());
  out << *text;
  return {};
}

// An empty path means the flag was not given and leaves the target untouched, as does a failure.
// On success the loaded list replaces what the target held instead of being added to it.
Result<void> load_required_resources_into(const fs::FileSystem& fs, const std::string& path,
                                          std::vector<kube::Unstructured>& into) {
  if (path.empty()) return {};
  auto required = load_required_resources(fs, path);
  if (!required) {
    return wrap(std::move(required).error(), "cannot load required resources from " + gofmt::quote(path));
  }
  into = std::move(*required);
  return {};
}

// Follows the same rule as the resources: the target changes only after a successful load.
Result<void> load_required_schemas_into(const fs::FileSystem& fs, const std::string& path,
                                        std::vector<json::Value>& into) {
  if (path.empty()) return {};
  auto schemas = load_required_schemas(fs, path);
  if (!schemas) return wrap(std::move(schemas).error(), "cannot load required schemas from " + gofmt::quote(path));
  into = std::move(*schemas);
  return {};
}

Result<void> drive(const Ctx& ctx, const RenderOptions& options, RenderKind& kind,
                   std::ostream& out, log::Logger& log, terminal::SpinnerPrinter& printer) {
  // Released in reverse order on every way out: runtimes, engine, context function.
  Cleanups cleanups;

  if (auto r = kind.load_before_functions(*options.fs); !r) return r;
  // load_functions may rewrite the core image, and the options are const, so it works on a copy
  // that prepare() then uses.
  EngineFlags engine_flags = options.engine_flags;
  auto fns = load_functions(ctx, options.clients, *options.fs,
                            {.functions = options.functions,
                             .project_file = options.project_file,
                             .cache_dir = options.cache_dir,
                             .max_concurrency = options.max_concurrency,
                             .engine = &engine_flags},
                            log, printer);
  if (!fns) return std::unexpected(std::move(fns).error());
  if (auto r = override_function_annotations(*fns, options.function_annotations); !r) {
    return wrap(std::move(r).error(), "cannot apply function annotation overrides");
  }
  if (auto r = kind.load_after_functions(*options.fs); !r) return r;

  // The function list is passed to be changed: prepare() may append the context function. The
  // lambda runs inside that call, so the kind's pipeline has its context steps before the request
  // is built.
  auto prepared = prepare(
      ctx, log, cleanups,
      {.clients = options.clients,
       .engine_flags = engine_flags,
       .new_engine = options.new_engine,
       .fs = *options.fs,
       .context_files = options.context_files,
       .context_values = options.context_values,
       .include_context = options.include_context},
      *fns, [&](const contextfn::Handle& h, bool seed) { kind.add_context_steps(h, seed); });
  if (!prepared) return std::unexpected(std::move(prepared).error());

  // Built only now because the runtimes' addresses exist once prepare() has started them.
  auto request = kind.build_request(prepared->runtimes->addresses());
  if (!request) return wrap(std::move(request).error(), "cannot build render request");
  // take() also receives a failed render and words the error itself.
  if (auto r = kind.take(prepared->engine->render(ctx, *request)); !r) return r;

  if (options.include_context && prepared->context) {
    // A captured context replaces the one the kind parsed from the engine's answer. It is read
    // before the clean-ups stop the context function.
    if (auto captured = prepared->context->captured()) kind.context() = context_document(*captured);
  }
  if (auto r = kind.print(out); !r) return r;
  return print_results_and_context(out, kind.results(), kind.context(),
                                   options.include_function_results, options.include_context);
}

// Changes the caller's options: the clients are always overwritten, while an engine factory that
// is already set is kept.
Result<void> run_render(runenv::Environment& env, RenderOptions& options,
                        const std::function<Result<void>(const Ctx&)>& render) {
  Interruption interruption(env.owner(), options.timeout);
  options.clients = clients_of(env);
  // Must follow the line above, since the default factory copies the clients as they are at this
  // moment.
  if (!options.new_engine) options.new_engine = default_engine_factory(options.clients);
  // The render has returned before finish() looks for a signal, so one that came at any time
  // during it sets the exit status.
  return interruption.finish(render(interruption.ctx()));
}

}  // namespace velmora::render
