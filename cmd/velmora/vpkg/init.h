#pragma once

// `vpkg init`: a new package directory from the working tree of a template
// repository, made by internal::vpkg::PackageInit.

#include <memory>
#include <string>

#include "internal/runenv/environment.h"
#include "internal/vpkg/init.h"
#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::vpkg {

// The flags and arguments are the options of internal::vpkg::PackageInit.
struct InitCmd : internal::vpkg::InitOptions {
  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<InitCmd>& r);
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::vpkg
