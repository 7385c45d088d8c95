#pragma once

// An image's file system as one tar stream.

#include <memory>

#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/oci/image.h"

namespace velmora::oci::mutate {

// The image's layers applied in order, as one tar stream made while it is
// read: the layers are read from the top down, each path (cleaned: "./a"
// becomes "a") is written once, from the topmost layer that holds it; a
// whiteout ".wh.NAME" hides NAME and what lies below it and is not written; a
// path that is not a directory hides what lies below it in lower layers.
// Entries keep their headers; names ustar cannot hold get a PAX record. The
// stream ends with the archive trailer. Reads fail with the layers' errors.
// The image must outlive the reader.
Result<std::unique_ptr<io::Reader>> extract(const Image& image);

}  // namespace velmora::oci::mutate
