#pragma once

// The schema documents of a fetched package image: the objects of its base
// layer's package.yaml, or, for an image without a base layer, the CRD files
// found in all its layers.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/oci/image.h"

namespace velmora::internal::validate {

struct PackageContent {
  std::vector<std::string> objects;  // the package's objects, each ending in a newline
  std::string meta;                  // the metadata object's YAML
};

// The package.yaml of a base layer, found by reading the layer's tar: its first
// document is `meta`, the others are `objects`. The layer is read to its end,
// so that a blob that does not match its digest fails, but no further than its
// package.yaml (at most 200 MiB) and 1 MiB of tar besides. Failures: "cannot get
// uncompressed layer", "cannot read from layer" (an unreadable or oversized
// layer, no package.yaml, or a package.yaml without documents).
Result<PackageContent> extract_package_content(const oci::Layer& layer);

// Bounds on what one image may make the extraction read and write.
struct ExtractLimits {
  // Bytes kept of one file; the rest of a longer one is dropped.
  std::uint64_t file = 209715200;
  // Bytes written for the whole image.
  std::uint64_t written = std::uint64_t{1} << 30;
  // Uncompressed bytes read from all the image's layers, skipped ones
  // included, so that a layer that inflates without end is refused.
  std::uint64_t read = std::uint64_t{8} << 30;
};

// Whether an entry, by its cleaned relative path, is unpacked.
using EntryFilter = std::function<bool(std::string_view path)>;

// What extraction has used of its limits so far; one per image.
struct ExtractBudget {
  ExtractLimits limits;
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

// Unpacks one layer's tar into the directory `dir` (absolute, cleaned): regular
// files (parents made with mode 0750, the file created or truncated with mode
// 0666, its first `limits.file` bytes) and directories (mode 0750). Links and
// other entries are skipped. With `keep`, only the regular files it accepts are
// unpacked and directory entries are skipped. An entry whose path leaves `dir`
// refuses the whole layer with "invalid file path: <path>"; going past the
// budget's read or written limit fails with kFailedPrecondition. Other failures:
// "cannot create directory: <dir>", "cannot create file: <path>", "cannot
// decompress file: <path>", and the layer's own errors as they are. A file that
// cannot be closed is reported on standard error ("Failed to close file: ...").
Result<void> extract_layer(const oci::Layer& layer, const std::string& dir, ExtractBudget& budget,
                           const EntryFilter& keep = {});

// Whether a relative path names a CRD file: a ".yaml" file below a directory
// named "crds".
bool is_crd_file(std::string_view path);

// The CRD files of the image's layers applied in order, each file's whole
// content one document, in byte order of their paths. The layers are unpacked
// into a fresh private directory under the system's temporary directory
// ("image-extract" and a random suffix), removed afterwards whatever the
// outcome ("Failed to remove temporary directory: ..." on standard error when
// that fails). Failures: "failed to create temporary directory", "failed to
// extract layer", "failed to walk through extracted files", "failed to read
// file: <path>".
Result<std::vector<std::string>> extract_package_crds(const std::vector<oci::LayerPtr>& layers,
                                                      const ExtractLimits& limits = {});

}  // namespace velmora::internal::validate
