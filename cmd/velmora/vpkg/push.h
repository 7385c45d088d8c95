#pragma once

// `vpkg push`: package files go to a registry under one tag, one file as a
// plain image, several as images by digest tied together by an image index.

#include <memory>
#include <string>
#include <vector>

#include "internal/runenv/environment.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::vpkg {

struct PushCmd {
  std::string package;
  bool insecure_skip_tls_verify = false;
  std::vector<std::string> package_files;

  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<PushCmd>& r);
  Result<void> after_apply();
  Result<void> run(runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::vpkg
