#pragma once

// `operation render`: an Operation, or the operation a CronOperation or
// WatchOperation stands for, rendered locally through its function pipeline
// and the core engine, printed as a YAML stream: the Operation, the resources
// it would apply in the engine's order, and on request the functions' results
// and the pipeline context.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/ops/v1alpha1/operation.h"
#include "cmd/velmora/render/command.h"
#include "cmd/velmora/render/engine.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/kube/unstructured.h"
#include "platform/log/logger.h"

namespace velmora::cmd::render::op {

inline constexpr std::string_view kWatchedResourceRequirement = "ops.velmora.io/watched-resource";

// The Operation in the file at `path`: an Operation as it is; a CronOperation
// or WatchOperation as the Operation of its template, named after it. Any
// other kind, or a group and version other than ops.velmora.io/v1alpha1,
// fails "not an operation type: <kind>/<group/version>".
Result<apis::ops::v1alpha1::Operation> load_operation(const fs::FileSystem& fs,
                                                      const std::string& path);

// Appends the watched-resource requirement (its apiVersion, kind, name and,
// when set, namespace) to every pipeline step of `operation`.
void inject_watched_resource(apis::ops::v1alpha1::Operation& operation,
                             const kube::Unstructured& watched);

struct Cmd {
  EngineFlags engine_flags;
  std::string operation;
  std::string functions;
  std::map<std::string, std::string> context_files;
  std::map<std::string, std::string> context_values;
  std::string function_credentials;
  std::vector<std::string> function_annotations;
  bool include_context = false;
  bool include_full_operation = false;
  bool include_function_results = false;
  std::string required_resources;
  std::string required_schemas;
  std::string watched_resource;
  std::string cache_dir;
  std::uint64_t max_concurrency = 8;
  std::string project_file;
  std::chrono::nanoseconds timeout = std::chrono::minutes(1);

  // Set by after_apply; tests replace them.
  std::shared_ptr<fs::FileSystem> fs;
  EngineFactory new_engine;

  static void describe(cli::Record<Cmd>& r);
  static std::string help();
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& log,
                   terminal::SpinnerPrinter& printer);
  // The run's clients, set by run(); empty in tests that render directly.
  Clients clients;
  // The render itself, under `ctx`, writing to `out`.
  Result<void> render(const Ctx& ctx, std::ostream& out, log::Logger& log,
                      terminal::SpinnerPrinter& printer);
};

}  // namespace velmora::cmd::render::op
