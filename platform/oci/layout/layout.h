#pragma once
// OCI image layouts on disk: the "oci-layout" marker, "index.json" and the
// content-addressed blobs under "blobs/ALGORITHM/HEX". Blobs are written beside
// their place and renamed, and one already present is not written again, so a
// layout is never left with a half-written blob; index.json is replaced whole.
#include <string>

#include "platform/errors/error.h"
#include "platform/kube/field.h"
#include "platform/oci/image.h"

namespace velmora::oci::layout {

// Makes the layout at `dir` (and `dir` when missing) with `index` as its
// index.json and the blobs of everything the index names; an index that was
// there before is replaced, the blobs stay.
Result<void> write(const std::string& dir, const ImageIndex& index);

// Writes the image's blobs (configuration, layers, manifest) into the layout
// and appends its descriptor with `annotations` to index.json.
Result<void> append_image(const std::string& dir, const Image& image,
                          const kube::Map<std::string>& annotations = {});

// Writes the index's blobs (every image and index below it, then its own
// manifest) and appends its descriptor with `annotations` to index.json.
Result<void> append_index(const std::string& dir, const ImageIndex& index,
                          const kube::Map<std::string>& annotations = {});

// The index.json of the layout.
Result<IndexManifest> read_index(const std::string& dir);

}  // namespace velmora::oci::layout
