#pragma once

// `vrd generate`: a new VRD in the project's APIs directory, its schema
// inferred from an example composite resource or converted from a SimpleSchema
// document.

#include <memory>
#include <optional>
#include <string>

#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/fs/base_path.h"
#include "platform/fs/filesystem.h"

namespace velmora::cmd::vrd {

struct GenerateCmd {
  std::string file;
  std::string from = "vr";
  std::optional<std::string> path;
  std::optional<std::string> plural;
  std::string project_file = "velmora-project.yaml";

  std::unique_ptr<fs::FileSystem> proj_fs;  // rooted at the project file's directory
  std::unique_ptr<fs::BasePathFileSystem> apis_fs;  // rooted at the project's APIs directory
  std::string rel_file;                     // `file` relative to the project directory

  static void describe(cli::Record<GenerateCmd>& r);
  // Reads the project file and places `file` inside the project.
  Result<void> after_apply();
  // Writes the VRD unless its file exists; prints where it went.
  Result<void> run(cli::Context& ctx);
};

}  // namespace velmora::cmd::vrd
