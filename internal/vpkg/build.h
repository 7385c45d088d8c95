#pragma once

// What package builds read: the filters of a package tree and runtime images
// from the local Docker daemon.

#include <string>
#include <vector>

#include "pkg/vpkg/parser/stream.h"
#include "platform/ctx/ctx.h"
#include "platform/fs/scratch.h"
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

// Reads an image from the local Docker daemon's image store (nothing is pulled),
// through its archive saved in the directory `scratch`, which must stay until the
// image is dropped.
Result<oci::ImagePtr> daemon_image(const Ctx& ctx, const oci::Reference& ref,
                                   const fs::Scratch& scratch);

}  // namespace velmora::internal::vpkg
