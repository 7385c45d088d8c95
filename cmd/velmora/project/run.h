#pragma once

// `project run` and `project stop`: a project built and installed on a local
// development control plane, and that control plane torn down again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apis/dev/v1alpha1/project.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::project {

struct RunCmd {
  std::string project_file = "velmora-project.yaml";
  std::string repository;
  std::uint64_t max_concurrency = 8;
  std::string cache_dir;
  std::string control_plane_name;
  std::string velmora_version;
  std::string registry_dir;
  bool cluster_admin = true;
  std::chrono::nanoseconds timeout = std::chrono::minutes(5);
  std::vector<std::string> init_resources;
  std::vector<std::string> extra_resources;

  // Set by after_apply.
  apis::dev::v1alpha1::Project proj;
  std::shared_ptr<fs::FileSystem> proj_fs;
  std::string project_file_name;          // the base name inside proj_fs
  std::vector<std::string> init_raw;      // JSON, one per YAML document
  std::vector<std::string> extra_raw;

  static void describe(cli::Record<RunCmd>& r);
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                   terminal::SpinnerPrinter& printer);
};

struct StopCmd {
  std::string project_file = "velmora-project.yaml";
  std::string control_plane_name;
  std::string registry_dir;

  static void describe(cli::Record<StopCmd>& r);
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                   terminal::SpinnerPrinter& printer);
};

}  // namespace velmora::cmd::project
