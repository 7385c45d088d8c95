#pragma once

// `resource validate`: validates resources offline against the schemas of
// extensions (CRDs, VRDs and the packages whose schemas are fetched into a
// local cache) and prints a result line per finding and a summary.

#include <memory>
#include <string>

#include "internal/runenv/environment.h"
#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::validate {

// The long help of the command.
std::string help();

// `~/rest` with the home directory `home` in place of "~" (joined as a path);
// the rest alone when `home` is empty. Any other text, "~" included, stays.
std::string expand_cache_dir(const std::string& dir, const std::string& home);

struct Cmd {
  std::string extensions;
  std::string resources;
  std::string cache_dir;
  bool clean_cache = false;
  std::string velmora_image;
  bool error_on_missing_schemas = false;
  bool skip_success_results = false;
  bool update_cache = false;

  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<Cmd>& r);
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::validate
