#pragma once

// `vpkg build`: a package directory becomes a package file.

#include <memory>
#include <string>
#include <vector>

#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/parser/stream.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/scratch.h"
#include "platform/kube/object.h"
#include "platform/log/logger.h"
#include "platform/oci/digest.h"
#include "platform/oci/reference.h"

namespace velmora::cmd::vpkg {

// The filters of a package tree: no directories, only ".yaml" and ".yml", no
// empty files, and none that a glob of `ignore` joined to `root` matches.
std::vector<velmora::vpkg::parser::FilterFn> build_filters(const std::string& root,
                                                           const std::vector<std::string>& ignore);

// Reads an image from the local Docker daemon's image store (nothing is pulled),
// through its archive saved in the directory `scratch`, which must stay until the
// image is dropped.
Result<oci::ImagePtr> daemon_image(const Ctx& ctx, const oci::Reference& ref,
                                   const fs::Scratch& scratch);

struct BuildCmd {
  std::string embed_runtime_image;
  std::string embed_runtime_image_tarball;
  std::string examples_root;
  std::vector<std::string> ignore;
  std::string package_file;
  std::string package_root;

  std::unique_ptr<fs::FileSystem> fs;
  std::unique_ptr<velmora::vpkg::Builder> builder;
  std::string root;
  // Holds the daemon's archive of a runtime image while the package is written.
  fs::Scratch scratch;

  static void describe(cli::Record<BuildCmd>& r);
  Result<void> after_apply();
  Result<void> run(log::Logger& logger);

  Result<std::vector<velmora::vpkg::BuildOpt>> get_runtime_base_image_opts();
  // --package-file, else "<name>-<12 digits of the digest>.vpkg" in the root.
  Result<std::string> get_output_file_name(const kube::Object& meta,
                                           const oci::Digest& digest) const;
};

}  // namespace velmora::cmd::vpkg
