#pragma once

// What every render takes from its command line, whatever it renders.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/render/engine.h"
#include "internal/render/engine_factory.h"
#include "internal/render/runtime.h"
#include "platform/fs/filesystem.h"

namespace velmora::render {

// The commands bind their flags into these members.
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

}  // namespace velmora::render
