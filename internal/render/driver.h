#pragma once

// The one driver of both kinds of render, composite and operation: the
// options the commands bind their flags into, the order of a render's steps
// (inputs, functions, runtimes and engine, request, output), the clean-ups a
// render registers as it goes, the interrupt that cancels it, where the
// functions come from, the context function's start and the printing of the
// output stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/pkg/v1/kinds.h"
#include "internal/render/contextfn/contextfn.h"
#include "internal/render/engine.h"
#include "internal/render/runtime.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/kube/unstructured.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/json/value.h"
#include "platform/log/logger.h"
#include "proto/render/v1alpha1/render.h"

namespace velmora::term {
class SignalWatch;
}

namespace velmora::render {

// The exit status of a render ended by an interrupt or termination signal.
inline constexpr int kInterruptedExitStatus = 130;

// Turns the engine flags and the logger into the engine of one render.
using EngineFactory = std::function<std::unique_ptr<Engine>(const EngineFlags&, log::Logger&)>;

// new_engine_from_flags over `clients` (borrowed), as a factory.
EngineFactory default_engine_factory(const Clients& clients);

// The clients of a render, from the run environment; the Docker clients are
// null when the Docker environment is unusable.
Clients clients_of(runenv::Environment& env);

// The clean-ups of one render, run in reverse order of registration when the
// render ends, whichever way it ends. Never fails.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { run(); }
  void add(std::function<void()> f) { steps_.push_back(std::move(f)); }
  void run() {
    while (!steps_.empty()) {
      auto f = std::move(steps_.back());
      steps_.pop_back();
      f();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// The render's deadline and interruption, from the run's owner: the timeout
// becomes the run's deadline, and the owner's first signal cancels the render,
// which then stops and cleans up.
class Interruption {
 public:
  Interruption(runenv::Owner& owner, std::chrono::nanoseconds timeout);
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // The render's context: its deadline and the interrupt's stop token.
  const Ctx& ctx() const { return ctx_; }
  bool interrupted() const { return owner_.signal() != 0; }
  // `result` as it is, unless an interrupt came: then its error, or a new
  // one, carries kInterruptedExitStatus.
  Result<void> finish(Result<void> result) const;

 private:
  runenv::Owner& owner_;
  Ctx ctx_;
};

// The fields of a render command that say where its functions come from.
struct FunctionSource {
  std::string functions;     // the optional argument, absolute or empty
  std::string project_file;  // --project-file, absolute
  std::string cache_dir;     // --cache-dir; empty: the default package cache
  std::uint64_t max_concurrency = 8;  // functions built at once; 0 counts as 1
  // In project mode, the core image these flags name (unless they name a
  // binary) is set in them as the project's imageConfigs rewrite it; null for
  // none.
  EngineFlags* engine = nullptr;
};

// The Functions of the render: those of the functions argument (wrapped
// "cannot load functions from %q"), else those of the project at
// `project_file`: its function dependencies, resolved ("Resolving function
// dependencies"; their packages as the project's imageConfigs rewrite them),
// then its embedded functions, built and loaded into the Docker daemon under
// the progress display of `printer`. Without a project file: "functions
// argument is required when not in a project"; other failures are "cannot
// parse project file %q", "cannot create vpkg client", "cannot load project
// functions" and "cannot build embedded functions".
Result<std::vector<apis::pkg::v1::Function>> load_functions(const Ctx& ctx, const Clients& clients,
                                                            const fs::FileSystem& fs,
                                                            const FunctionSource& source,
                                                            log::Logger& log,
                                                            terminal::SpinnerPrinter& printer);

// A context function started for a render, with the data it seeds.
struct ContextFunction {
  std::unique_ptr<contextfn::Handle> handle;
  bool seed = false;  // values or files were given
};

// When values or files are given or `include_context` is set: checks that the
// engine handles context (returned as it is), gathers and parses the data
// ("cannot build context data", "cannot parse context data") and starts the
// context function where the engine's core reaches it ("cannot start context
// function"). Nothing is started otherwise.
Result<ContextFunction> start_context_function(const Ctx& ctx, log::Logger& log, Engine& engine,
                                               const fs::FileSystem& fs,
                                               const std::map<std::string, std::string>& files,
                                               const std::map<std::string, std::string>& values,
                                               bool include_context);

// What a render holds once its functions run: the engine, the context
// function (when one was started) and the started runtimes.
struct Prepared {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<contextfn::Handle> context;
  std::shared_ptr<FunctionAddresses> runtimes;
};

// Adds the context function's steps to the pipeline: the seed step first when
// `seed`, the capture step last when context is to be printed.
using AddContextSteps = std::function<void(const contextfn::Handle&, bool seed)>;

struct PrepareOptions {
  const Clients& clients;
  const EngineFlags& engine_flags;
  const EngineFactory& new_engine;
  const fs::FileSystem& fs;
  const std::map<std::string, std::string>& context_files;
  const std::map<std::string, std::string>& context_values;
  bool include_context = false;
};

// Makes the engine, starts the context function when asked for (appending its
// Function to `functions` and calling `add_steps`), prepares the engine
// (returned as it fails) and starts the runtimes ("cannot start function
// runtimes"). Each thing started registers its end in `cleanups`.
Result<Prepared> prepare(const Ctx& ctx, log::Logger& log, Cleanups& cleanups,
                         const PrepareOptions& options,
                         std::vector<apis::pkg::v1::Function>& functions,
                         const AddContextSteps& add_steps);

// Prints the Result documents when `results` is set, then the Context
// document when `context` is set and one was captured.
Result<void> print_results_and_context(std::ostream& out,
                                       const std::vector<kube::Unstructured>& results,
                                       const std::optional<kube::Unstructured>& context,
                                       bool print_results, bool print_context);

// Writes "---" and a line feed, then `document` as block YAML with sorted keys.
Result<void> print_document(std::ostream& out, const json::Value& document);

// What every render takes from its command line, whatever it renders; the
// commands bind their flags into these members.
struct RenderOptions {
  EngineFlags engine_flags;
  std::string functions;
  std::map<std::string, std::string> context_files;
  std::map<std::string, std::string> context_values;
  std::vector<std::string> function_annotations;
  bool include_context = false;
  bool include_function_results = false;
  std::string function_credentials;
  std::string required_resources;
  std::string required_schemas;
  std::string cache_dir;
  std::uint64_t max_concurrency = 8;
  std::string project_file;
  std::chrono::nanoseconds timeout = std::chrono::minutes(1);

  // Set by the command's after_apply; tests replace them.
  std::shared_ptr<fs::FileSystem> fs;
  EngineFactory new_engine;
  // The run's clients, set by run_render(); empty in tests that render directly.
  Clients clients;
};

// The error of `r` wrapped "<context>: <error>".
template <class T>
std::unexpected<Error> wrapped(Result<T>&& r, std::string context) {
  return wrap(std::move(r).error(), std::move(context));
}

// The --required-resources and --required-schemas inputs into `into`, when
// `path` is not empty ("cannot load required resources from %q", "cannot load
// required schemas from %q").
Result<void> load_required_resources_into(const fs::FileSystem& fs, const std::string& path,
                                          std::vector<kube::Unstructured>& into);
Result<void> load_required_schemas_into(const fs::FileSystem& fs, const std::string& path,
                                        std::vector<json::Value>& into);

// One kind of render as the driver runs it: the inputs it reads before and
// after the functions are obtained, the request it sends, and what it makes
// and prints of the engine's answer.
class RenderKind {
 public:
  virtual ~RenderKind() = default;
  virtual Result<void> load_before_functions(const fs::FileSystem& fs) = 0;
  virtual Result<void> load_after_functions(const fs::FileSystem& fs) = 0;
  // As AddContextSteps.
  virtual void add_context_steps(const contextfn::Handle& h, bool seed) = 0;
  virtual Result<proto::render::v1alpha1::RenderRequest> build_request(
      const std::map<std::string, std::string>& functions) = 0;
  // The engine's answer: its error wrapped in the kind's words, else its
  // output parsed and kept.
  virtual Result<void> take(RenderResult rendered) = 0;
  // Of the parsed output: its Result documents, and its Context document.
  virtual const std::vector<kube::Unstructured>& results() const = 0;
  virtual std::optional<kube::Unstructured>& context() = 0;
  // Finishes the parsed output and prints what comes before the Result and
  // Context documents.
  virtual Result<void> print(std::ostream& out) = 0;
};

// A kind of render that keeps its parsed output, an `Outputs` record with
// `results` and `context`.
template <class Outputs>
class KeptOutput : public RenderKind {
 public:
  const std::vector<kube::Unstructured>& results() const override { return outputs_.results; }
  std::optional<kube::Unstructured>& context() override { return outputs_.context; }

 protected:
  // Keeps `parse(*output)` ("cannot parse render response"); no output at
  // all fails with `missing`.
  template <class Output, class Parse>
  Result<void> keep(Output* output, const char* missing, Parse parse) {
    if (!output) return fail(missing);
    auto outputs = parse(std::move(*output));
    if (!outputs) return wrapped(std::move(outputs), "cannot parse render response");
    outputs_ = std::move(*outputs);
    return {};
  }

  Outputs outputs_;
};

// One render of `kind`, in this order: the inputs before the functions, the
// functions (load_functions) with the annotation overrides applied ("cannot
// apply function annotation overrides"), the inputs after them, the engine,
// context function and runtimes (prepare), the request ("cannot build render
// request"), the engine's render, the captured context, then the printed
// stream. What was started is ended on every way out.
Result<void> drive(const Ctx& ctx, const RenderOptions& options, RenderKind& kind,
                   std::ostream& out, log::Logger& log, terminal::SpinnerPrinter& printer);

// A render under the run's owner: the timeout becomes the run's deadline, the
// clients come from `env` (and make the default engine factory when none is
// set), and `render` runs under the Interruption's context.
Result<void> run_render(runenv::Environment& env, RenderOptions& options,
                        const std::function<Result<void>(const Ctx&)>& render);

}  // namespace velmora::render
