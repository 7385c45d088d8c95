#pragma once

// The images of a built project, keyed by tag, and the operations that turn
// one function's per-architecture images into a publishable index.
//
// A project build yields one configuration package image, tagged
// "<repository>:configuration", and for every embedded function one image per
// architecture, tagged "<repository>_<function>:<architecture>". Consumers
// rebuild each function's index from its images with build_index, which gives
// the same digest whatever order the images come in.

#include <map>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"

namespace velmora::internal::project {

// Orders tags by their normalised text, then by the text they were parsed
// from, so that two spellings of one tag are two keys and iteration is
// deterministic.
struct TagLess {
  bool operator()(const oci::Reference& a, const oci::Reference& b) const;
};

using ImageTagMap = std::map<oci::Reference, oci::ImagePtr, TagLess>;

// Rebuilds `image` with every layer's package label (the configuration label
// "io.velmora.vpkg:<layer digest>", which the package builder records) as the
// layer's `io.velmora.vpkg` annotation and with Docker media types for
// the manifest, the configuration and the layers. An image without layers is
// returned unchanged. Annotating an annotated image gives the same digest.
// Failures of the image's accessors are returned unchanged.
Result<oci::ImagePtr> annotate_image(const oci::ImagePtr& image);

struct BuiltIndex {
  oci::ImageIndexPtr index;
  // The annotated images, in the order they were given.
  std::vector<oci::ImagePtr> images;
};

// The OCI index of the annotated `images`: one entry per image with its
// manifest media type and the platform {architecture, os, os.version} of its
// configuration, entries ordered by the text of their digests.
Result<BuiltIndex> build_index(const std::vector<oci::ImagePtr>& images);

struct SortedImages {
  oci::ImagePtr configuration;
  // Function images by repository name ("registry/repository"), in no fixed
  // order within a repository.
  std::map<std::string, std::vector<oci::ImagePtr>> functions;
};

// Splits `images` into the configuration image, the one whose tag equals
// "<repository>:configuration" parsed strictly (registry, repository, tag and
// the text it was made from), and the other images by the repository of their
// tags. Fails with "failed to construct configuration tag" when that tag does
// not parse strictly (a repository without a registry), and with "failed to
// find configuration image" when no entry carries it.
Result<SortedImages> sort_images(const ImageTagMap& images, const std::string& repository);

}  // namespace velmora::internal::project
