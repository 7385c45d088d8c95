/*
 * Holds the command's parsed options together with the state derived from them: after_apply fills
 * fs, root and builder from the option strings, and run then consumes the builder.
 */
#pragma once

// `vpkg build`: a package directory becomes a package file, through
// internal::vpkg::PackageBuild.

#include <memory>
#include <string>
#include <vector>

#include "internal/runenv/environment.h"
#include "pkg/vpkg/builder.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::vpkg {

struct BuildCmd {
  std::string embed_runtime_image;
  std::string embed_runtime_image_tarball;
  std::string examples_root;
  std::vector<std::string> ignore;
  std::string package_file;
  std::string package_root;

  // Declared before builder, which is made from *fs: members are destroyed in reverse order, so
  // the file system is still alive while the builder is destroyed.
  std::unique_ptr<fs::FileSystem> fs;
  std::unique_ptr<velmora::vpkg::PackageBuilder> builder;
  std::string root;

  static void describe(cli::Record<BuildCmd>& r);
  Result<void> after_apply();
  Result<void> run(runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::vpkg
