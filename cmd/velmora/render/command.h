#pragma once

// What the two render commands share around one render: the clean-ups a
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
#include "cmd/velmora/render/contextfn/contextfn.h"
#include "cmd/velmora/render/engine.h"
#include "cmd/velmora/render/runtime.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/kube/unstructured.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/json/value.h"
#include "platform/log/logger.h"

namespace velmora::term {
class SignalWatch;
}

namespace velmora::cmd::render {

// The exit status of a render ended by an interrupt or termination signal.
inline constexpr int kInterruptedExitStatus = 130;

// Turns the engine flags and the logger into the engine of one render.
using EngineFactory = std::function<std::unique_ptr<Engine>(const EngineFlags&, log::Logger&)>;

// Long-help sections both render commands show: the runtime annotations,
// then the Docker client's environment and project support.
extern const char* const kRuntimesHelp;
extern const char* const kDockerAndProjectHelp;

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
};

// The Functions of the render: those of the functions argument (wrapped
// "cannot load functions from %q"), else those of the project at
// `project_file`: its function dependencies, resolved ("Resolving function
// dependencies"), then its embedded functions, built and loaded into the
// Docker daemon under the progress display of `printer`. Without a project
// file: "functions argument is required when not in a project"; other
// failures are "cannot parse project file %q", "cannot create vpkg client",
// "cannot load project functions" and "cannot build embedded functions".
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

}  // namespace velmora::cmd::render
