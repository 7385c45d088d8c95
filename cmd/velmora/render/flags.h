#pragma once

// The flags both render commands declare alike.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cmd/velmora/render/engine.h"
#include "platform/cli/parser.h"
#include "platform/cli/paths.h"

namespace velmora::cmd::render {

// An argument that must name an existing file ("-" passes as it is).
inline void require_existing_file(std::unique_ptr<cli::Positional>& arg) {
  cli::require_existing(*arg, cli::PathKind::kFile);
}

// --velmora-version, --velmora-image and --velmora-binary, at most one of them.
template <class T>
void describe_engine_flags(cli::Record<T>& r, EngineFlags T::*member) {
  cli::Record<EngineFlags> e(r.node(), r.self().*member);
  e.flag("velmora-version", &EngineFlags::velmora_version)
      .placeholder("VERSION")
      .xor_group("velmora-selector")
      .help("Version of the Velmora image to use for rendering. Defaults to the latest stable version.");
  e.flag("velmora-image", &EngineFlags::velmora_image)
      .placeholder("IMAGE")
      .xor_group("velmora-selector")
      .help("Override the full Velmora Docker image reference for rendering.");
  e.flag("velmora-binary", &EngineFlags::velmora_binary)
      .placeholder("PATH")
      .xor_group("velmora-selector")
      .help("Path to a local velmora binary to use instead of Docker.");
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kFile);
}

// --cache-dir, --max-concurrency, --project-file and --timeout.
template <class T>
void describe_project_flags(cli::Record<T>& r, std::string T::*cache_dir,
                            std::uint64_t T::*max_concurrency, std::string T::*project_file,
                            std::chrono::nanoseconds T::*timeout) {
  r.flag("cache-dir", cache_dir)
      .env("VELMORA_VPKG_CACHE")
      .help("Directory for cached vpkg package contents.");
  r.flag("max-concurrency", max_concurrency)
      .default_value("8")
      .help("Maximum concurrency for building embedded functions.");
  r.flag("project-file", project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .predictor("yaml_file")
      .help("Path to the project file. Optional.")
      .path();
  r.flag("timeout", timeout).default_value("1m").help("How long to run before timing out.");
}

}  // namespace velmora::cmd::render
