#pragma once

// An image's file system: entry by entry, or as one tar stream.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/oci/image.h"
#include "platform/tar/tar.h"

namespace velmora::oci::mutate {

struct ExtractOptions {
  // An opaque marker ".wh..wh..opq" hides what its directory holds in the
  // layers below its own (not in its own layer); without this it is a
  // whiteout like any other.
  bool opaque_dirs = false;
  // Each layer is read with blob_tar() and to its end, so that a source that
  // checks its blobs against their digests reports a blob that does not match.
  bool whole_blobs = false;
};

// The uncompressed tar of `layer`, read from its compressed blob (the blob
// itself for the uncompressed media types), so that a source's digest check of
// the blob runs as it is read. When decompression fails, the rest of the blob is
// read first, so that a blob that does not match its digest fails as such
// rather than as the corrupt gzip data it causes. The layer must outlive the
// reader.
Result<std::unique_ptr<io::Reader>> blob_tar(const Layer& layer);

// The layers applied in order, as one file system read entry by entry: the
// layers are read from the top down and each path (cleaned: "./a" becomes "a")
// is given once, from the topmost layer that holds it; a whiteout ".wh.NAME"
// hides NAME and what lies below it and is not given; a path that is not a
// directory hides what lies below it in lower layers. The layers must outlive
// the walk; it is used by one thread at a time.
class FlattenedEntries final : public io::Reader {
 public:
  explicit FlattenedEntries(std::vector<LayerPtr> layers, ExtractOptions options = {});
  // The header of the next entry, whose content read() then gives; nullopt
  // after the last. Fails with the layers' errors.
  Result<std::optional<tar::Header>> next();
  // Reads the current entry's content.
  Result<std::size_t> read(std::span<char> buf) override;
  // Reads the rest of the current layer, discarding it; next() goes on with
  // the layer below.
  Result<void> finish_layer();

 private:
  Result<void> end_layer();
  bool in_whiteout_dir(std::string name) const;

  std::vector<LayerPtr> layers_;
  ExtractOptions options_;
  std::size_t next_layer_;
  std::unique_ptr<io::Reader> layer_;
  std::unique_ptr<tar::Reader> tar_;
  std::map<std::string, bool> seen_;  // path -> hides what lies below it
  std::vector<std::string> opaque_;   // opaque directories of the current layer
};

// The image's layers applied in order, as FlattenedEntries reads them, as one
// tar stream made while it is read. Entries keep their headers; names ustar
// cannot hold get a PAX record. The stream ends with the archive trailer.
// Reads fail with the layers' errors. The image must outlive the reader.
Result<std::unique_ptr<io::Reader>> extract(const Image& image, ExtractOptions options = {});

}  // namespace velmora::oci::mutate
