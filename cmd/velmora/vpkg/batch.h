#pragma once

// `vpkg batch`: a provider family split into smaller providers, one package
// per service, built, stored and pushed by internal::vpkg::Batch.

#include <memory>

#include "internal/runenv/environment.h"
#include "internal/vpkg/batch.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::vpkg {

struct BatchCmd {
  internal::vpkg::BatchOptions options;

  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<BatchCmd>& r);
  Result<void> after_apply();
  Result<void> run(runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::vpkg
