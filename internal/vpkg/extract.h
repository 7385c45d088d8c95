#pragma once

// The package stream of a package image: found in its base layer or its
// flattened file system, and written out gzip-compressed.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/oci/image.h"
#include "platform/tar/tar.h"

namespace velmora::internal::vpkg {

// The package.yaml entry of an image, open for reading: `tar` stands at the
// entry, whose content is `size` bytes.
struct PackageStream {
  std::unique_ptr<io::Reader> source;  // what `tar` reads
  std::unique_ptr<tar::Reader> tar;
  std::int64_t size = 0;
  bool from_base_layer = false;  // else from the flattened file system
};

// The first entry named exactly "package.yaml" in the layer annotated
// io.velmora.vpkg=base, or, when no layer is, in the image's flattened file
// system. Two annotated layers make the package invalid.
Result<PackageStream> open_package_stream(const oci::Image& image);

// Writes the entry's content gzip-compressed (level 1) to `path`: beside it
// first, renamed over it only once written and closed, so a failure leaves
// `path` as it was. The rest of a base layer is read too, so that a blob that
// does not match its digest fails the extraction.
Result<void> write_package_stream(PackageStream& stream, const std::string& path);

// "--output" cleaned, with its extension replaced by ".gz".
std::string extract_output_path(const std::string& output);

}  // namespace velmora::internal::vpkg
