#pragma once

// Package builds: the filters of a package tree, runtime images from the local
// Docker daemon, and a package directory written as a package file.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/parser/stream.h"
#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/scratch.h"
#include "platform/kube/object.h"
#include "platform/log/logger.h"
#include "platform/oci/digest.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"

namespace velmora::internal::vpkg {

// The filters of a package tree: no directories, only ".yaml" and ".yml", no
// empty files, and none that a glob of `ignore` joined to `root` matches.
std::vector<velmora::vpkg::parser::FilterFn> build_filters(const std::string& root,
                                                           const std::vector<std::string>& ignore);

// A filter that skips `root` and every path below it, by whole path
// components: a sibling such as "<root>-old" is kept.
velmora::vpkg::parser::FilterFn skip_below(std::string root);

// The run's Docker client, asked for when first needed (a failure is the
// client's own: "failed to create docker client").
using DockerSource = std::function<Result<::velmora::docker::Client*>()>;

// Reads an image from the local Docker daemon's image store (nothing is pulled),
// through its archive saved in the directory `scratch`, which must stay until the
// image is dropped.
Result<oci::ImagePtr> daemon_image(const Ctx& ctx, const DockerSource& daemon,
                                   const oci::Reference& ref, const fs::Scratch& scratch);

// The builder of the package tree under `root` (build_filters, the examples
// root skipped) and of the examples under `examples_dir`, both read through
// `fs`, which must outlive the builder.
Result<std::unique_ptr<velmora::vpkg::PackageBuilder>> new_package_builder(
    const fs::FileSystem& fs, const std::string& root, const std::string& examples_dir,
    const std::vector<std::string>& ignore);

// One package build: `builder`'s package, on the runtime image of
// `embed_runtime_image` (the local Docker daemon's) or of the tarball
// `embed_runtime_image_tarball` when one is set, written to `package_file`, or
// to a name made from the package's name and digest in `root`.
struct PackageBuild {
  std::string embed_runtime_image;
  std::string embed_runtime_image_tarball;
  std::string package_file;
  std::string root;
  std::unique_ptr<velmora::vpkg::PackageBuilder> builder;
  // Holds the daemon's archive of a runtime image while the package is written.
  fs::Scratch scratch;

  Result<void> run(const Ctx& ctx, const DockerSource& daemon, log::Logger& logger);

  Result<std::vector<velmora::vpkg::BuildOpt>> get_runtime_base_image_opts(
      const Ctx& ctx, const DockerSource& daemon);
  // --package-file, else "<name>-<12 digits of the digest>.vpkg" in the root.
  Result<std::string> get_output_file_name(const kube::Object& meta,
                                           const oci::Digest& digest) const;
};

}  // namespace velmora::internal::vpkg
