#pragma once

// The Docker image archive: a tar holding image configurations, layer blobs
// and "manifest.json", a list of {Config, RepoTags, Layers} naming the entries,
// as a Docker daemon saves images. Written byte-deterministically: every entry
// a ustar regular file with mode 0644, ids 0 and time 0.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/io/io.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"

namespace velmora::oci::tarball {

struct TaggedImage {
  ImagePtr image;
  std::vector<Reference> tags;  // none: "RepoTags" is null
};

// Writes the images in order: for each, its configuration (named by its digest
// text) and then its layers' compressed blobs ("<hex>.tar.gz", each blob once
// even when several images share it), then "manifest.json". Layer blobs are
// streamed, not held in memory. `out` is not closed. A layer whose bytes do not
// match its digest fails with kDataLoss.
Result<void> write(const std::vector<TaggedImage>& images, io::Writer& out);

// Writes images known by their tags, as a build's tag map holds them: every
// distinct image (by manifest digest) once, under all the tags it carries,
// each tag in its full form. "manifest.json" lists the images sorted by their
// tags joined with commas, and the blobs follow that order, so the same map
// always gives the same bytes. Fails as `write` does.
Result<void> write_tagged(const std::vector<std::pair<Reference, ImagePtr>>& images,
                          io::Writer& out);

struct LoadedImage {
  ImagePtr image;
  std::vector<std::string> tags;  // as "RepoTags" lists them
};

// Every image of the archive that `open` opens (it is opened again for each blob
// that is read). Reads the Docker layout ("manifest.json"; layers compressed or
// plain tar files, as older daemons write them). Fails with kInvalidArgument for
// an archive without a usable manifest.json, kNotFound for an entry it names
// that is missing, and when configuration and layers disagree.
Result<std::vector<LoadedImage>> read(io::Opener open);

// The one image of the archive, or the one tagged `tag`. Without a tag the
// archive must hold exactly one image (kInvalidArgument otherwise); kNotFound
// when no image carries the tag.
Result<ImagePtr> image(io::Opener open, const std::optional<Reference>& tag = {});

}  // namespace velmora::oci::tarball
