#pragma once

// `vrd convert`: the CRDs a VRD derives, printed or written to files.

#include <memory>
#include <optional>
#include <string>

#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::cmd::vrd {

struct ConvertCmd {
  std::string input_file = "-";
  std::optional<std::string> output_file;
  std::optional<std::string> output_dir;

  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<ConvertCmd>& r);
  // Sets the filesystem and makes the paths absolute ("-" is kept).
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx);
};

}  // namespace velmora::cmd::vrd
