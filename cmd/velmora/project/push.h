#pragma once

// `project push`: the package file of a build goes to a registry, every
// embedded function as one multi-architecture index, the configuration last.

#include <cstdint>
#include <memory>
#include <string>

#include "apis/dev/v1alpha1/project.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/http/http.h"
#include "platform/log/logger.h"

namespace velmora::cmd::project {

struct PushCmd {
  std::string project_file = "velmora-project.yaml";
  std::string repository;
  std::string tag;
  std::string package_file;
  std::string output_dir = "_output";
  std::uint64_t max_concurrency = 8;
  bool insecure_skip_tls_verify = false;

  // Set by after_apply.
  apis::dev::v1alpha1::Project proj;
  std::shared_ptr<fs::FileSystem> proj_fs;
  // Where the package file is read: the output directory inside the project
  // file's directory, or, with --package-file, the operating system's own.
  std::unique_ptr<fs::FileSystem> package_fs;

  static void describe(cli::Record<PushCmd>& r);
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                   terminal::SpinnerPrinter& printer);
};

}  // namespace velmora::cmd::project
