#pragma once

// `vpkg init`: a new package directory from the working tree of a template
// repository, made by internal::vpkg::PackageInit.

#include <memory>
#include <string>

#include "internal/runenv/environment.h"
#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::vpkg {

struct InitCmd {
  std::string name;
  std::string template_;
  std::string directory = ".";
  bool run_init_script = false;
  std::string ref_name;

  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<InitCmd>& r);
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::vpkg
