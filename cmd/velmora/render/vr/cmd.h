#pragma once

// `composition render`: one composite resource (VR) rendered locally through
// a Composition's function pipeline and the core engine, printed as a YAML
// stream: the VR, its composed resources sorted by resource name, and on
// request the functions' results and the pipeline context.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/velmora/render/command.h"
#include "cmd/velmora/render/engine.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::render::vr {

struct Cmd {
  EngineFlags engine_flags;
  std::string composite_resource;
  std::string composition;
  std::string functions;
  std::map<std::string, std::string> context_files;
  std::map<std::string, std::string> context_values;
  bool include_function_results = false;
  bool include_full_vr = false;
  std::string observed_resources;
  std::string extra_resources;
  std::string required_resources;
  std::string required_schemas;
  bool include_context = false;
  std::string function_credentials;
  std::vector<std::string> function_annotations;
  std::string cache_dir;
  std::uint64_t max_concurrency = 8;
  std::string project_file;
  std::chrono::nanoseconds timeout = std::chrono::minutes(1);
  std::string vrd;

  // Set by after_apply; tests replace them.
  std::shared_ptr<fs::FileSystem> fs;
  EngineFactory new_engine;

  static void describe(cli::Record<Cmd>& r);
  static std::string help();
  Result<void> after_apply();
  // One render, its stream written to the context's standard output.
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& log,
                   terminal::SpinnerPrinter& printer);
  // The run's clients, set by run(); empty in tests that render directly.
  Clients clients;
  // The render itself, under `ctx`, writing to `out`.
  Result<void> render(const Ctx& ctx, std::ostream& out, log::Logger& log,
                      terminal::SpinnerPrinter& printer);
};

}  // namespace velmora::cmd::render::vr
