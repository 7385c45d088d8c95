#pragma once

// New images and indexes made from existing ones. The results share the
// layers and images they were made from; nothing is read until it is asked for,
// except the base's manifest and configuration.

#include <optional>
#include <vector>

#include "platform/oci/image.h"

namespace velmora::oci::mutate {

struct Addendum {
  LayerPtr layer;
  kube::Map<std::string> annotations;  // on the layer's manifest entry
  std::optional<History> history;      // a history entry with Go's zero time when unset
};

// `base` with `layers` appended in order: the manifest keeps the base's form
// (media types, annotations, the base layers' entries), the configuration gets
// each layer's diff id and a history entry. Fails with the error of a base or
// layer accessor.
Result<ImagePtr> append_layers(const ImagePtr& base, const std::vector<Addendum>& layers);

// `image` with its configuration replaced by `config`.
Result<ImagePtr> config_file(const ImagePtr& image, const ConfigFile& config);
// `image` with the container configuration inside its configuration replaced.
Result<ImagePtr> config(const ImagePtr& image, const ContainerConfig& container);

struct IndexAddendum {
  ImagePtr image;
  Descriptor descriptor;  // media type, platform, annotations of the entry
};

// `base` with entries for `images` appended in order; each entry's size and
// digest are taken from its image.
Result<ImageIndexPtr> append_manifests(const ImageIndexPtr& base,
                                       const std::vector<IndexAddendum>& images);

}  // namespace velmora::oci::mutate
