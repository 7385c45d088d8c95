#pragma once

// The image model: a Layer, an Image and an ImageIndex are small interfaces,
// whatever holds the bytes (a registry, a tar archive, memory). Every accessor
// may fail. Implementations are safe to use from several threads at once.
// Derived facts (digests, parsed manifests, lookups) are free functions below,
// written once for every source.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/oci/config.h"
#include "platform/oci/descriptor.h"
#include "platform/oci/digest.h"
#include "platform/oci/manifest.h"

namespace velmora::oci {

class Layer {
 public:
  virtual ~Layer() = default;
  // SHA-256 of the compressed blob.
  virtual Result<Digest> digest() const = 0;
  // SHA-256 of the uncompressed tar.
  virtual Result<Digest> diff_id() const = 0;
  // Size of the compressed blob.
  virtual Result<std::int64_t> size() const = 0;
  virtual Result<std::unique_ptr<io::Reader>> compressed() const = 0;
  virtual Result<std::unique_ptr<io::Reader>> uncompressed() const = 0;
  virtual Result<std::string> media_type() const = 0;
};

using LayerPtr = std::shared_ptr<const Layer>;

class Image {
 public:
  virtual ~Image() = default;
  // The manifest's exact bytes; the image's digest is over these.
  virtual Result<std::string> raw_manifest() const = 0;
  virtual Result<std::string> raw_config() const = 0;
  // The layers in manifest order.
  virtual Result<std::vector<LayerPtr>> layers() const = 0;
};

using ImagePtr = std::shared_ptr<const Image>;

class ImageIndex;
using ImageIndexPtr = std::shared_ptr<const ImageIndex>;

class ImageIndex {
 public:
  virtual ~ImageIndex() = default;
  virtual Result<std::string> raw_manifest() const = 0;
  // The image or the index an entry of this index points to; kNotFound for a
  // digest the index does not hold.
  virtual Result<ImagePtr> image(const Digest& digest) const = 0;
  virtual Result<ImageIndexPtr> image_index(const Digest& digest) const = 0;
};

Result<Manifest> manifest(const Image& image);
Result<ConfigFile> config_file(const Image& image);
// SHA-256 of the manifest's bytes: the image's digest.
Result<Digest> manifest_digest(const Image& image);
// SHA-256 of the configuration's bytes.
Result<Digest> config_name(const Image& image);
// The manifest's media type.
Result<std::string> manifest_media_type(const Image& image);
// {media type, size, digest} of the image's manifest, as an index entry names it.
Result<Descriptor> descriptor(const Image& image);
// The layer whose compressed digest is `digest`; kNotFound when there is none.
Result<LayerPtr> layer_by_digest(const Image& image, const Digest& digest);

Result<IndexManifest> index_manifest(const ImageIndex& index);
Result<Digest> index_digest(const ImageIndex& index);
Result<Descriptor> descriptor(const ImageIndex& index);

// One layer of an assembled image: its descriptor is `descriptor` when given
// (kept as a source wrote it), else made from the layer with `annotations`.
struct ImageLayer {
  LayerPtr layer;
  kube::Map<std::string> annotations;
  std::optional<Descriptor> descriptor;
};

// What an image is made of when its manifest is derived rather than stored.
struct ImageParts {
  std::string manifest_media_type;
  std::string config_media_type;
  std::string raw_config;
  std::vector<ImageLayer> layers;
  kube::Map<std::string> annotations;
};

// The image of `parts`; its manifest (compact JSON in declared member order) is
// computed on first use, which reads the digest and size of every layer.
ImagePtr assemble_image(ImageParts parts);

// The image with no layers: a Docker schema 2 manifest, a Docker configuration
// whose root file system type is "layers" and whose lists are empty.
ImagePtr empty_image();
// The OCI image index with no entries.
ImageIndexPtr empty_index();

}  // namespace velmora::oci
