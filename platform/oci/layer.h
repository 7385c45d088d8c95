#pragma once

// Making layers: from an uncompressed tar written into a LayerWriter, or from
// blobs that a source opens again for every read.

#include <memory>
#include <optional>
#include <string>

#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/oci/image.h"
#include "platform/oci/media_type.h"
#include "platform/tar/gzip.h"

namespace velmora::oci {

// Takes an uncompressed tar stream and compresses it with gzip as it comes,
// hashing both forms on the way; only the compressed bytes are kept (in memory).
class LayerWriter : public io::Writer {
 public:
  // Ends the stream and returns the layer; the writer cannot be used afterwards.
  virtual Result<LayerPtr> finish() = 0;
};

struct LayerOptions {
  int level = tar::kBestSpeed;
  std::string media_type{media_type::kDockerLayer};
};

std::unique_ptr<LayerWriter> new_layer_writer(const LayerOptions& options = {});

// A layer over a compressed (gzip) blob. Its digest and size are computed by
// reading the blob once, on first use, unless `known` gives them; the diff id is
// `diff_id` when given, else computed by decompressing. A blob that is not gzip
// fails its accessors with kInvalidArgument.
LayerPtr compressed_layer(io::Opener open, std::string media_type,
                          std::optional<Digest> diff_id = {},
                          std::optional<std::pair<Digest, std::int64_t>> known = {});

// A layer over an uncompressed tar: compressed() compresses it as it is read,
// and the digest is found by compressing it once, without keeping the result.
LayerPtr uncompressed_layer(io::Opener open, const LayerOptions& options = {});

}  // namespace velmora::oci
