/*
 * Rewrites images into a Docker-typed, annotated form, assembles them into an index, and separates
 * a project's configuration image from its function images. build_index passes each image through
 * annotate_image before it reads the media type, platform and digest, so the index entries
 * describe the rewritten images and not the inputs. sort_images is independent of that path: it
 * only groups the tagged images, and its per-repository lists have the type build_index takes. No
 * state is shared between calls.
 */
#include "internal/project/images.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "pkg/vpkg/names.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"

namespace velmora::internal::project {
namespace {

// A layer seen through its annotated manifest entry: the same bytes under the
// Docker layer media type, so that the layer and the manifest agree.
class DockerLayer final : public oci::Layer {
 public:
  // Everything but the media type is forwarded to the wrapped layer, so digests and sizes stay
  // those of the original bytes and nothing is recompressed.
  explicit DockerLayer(oci::LayerPtr inner) : inner_(std::move(inner)) {}
  Result<oci::Digest> digest() const override { return inner_->digest(); }
  Result<oci::Digest> diff_id() const override { return inner_->diff_id(); }
  Result<std::int64_t> size() const override { return inner_->size(); }
  Result<std::unique_ptr<io::Reader>> compressed() const override {
    return inner_->compressed();
  }
  Result<std::unique_ptr<io::Reader>> uncompressed() const override {
    return inner_->uncompressed();
  }
  Result<std::string> media_type() const override {
    return std::string(oci::media_type::kDockerLayer);
  }

 private:
  oci::LayerPtr inner_;
};

}  // namespace

bool TagLess::operator()(const oci::Reference& a, const oci::Reference& b) const {
  // These are named variables because std::tie binds references and cannot take the temporaries
  // that to_string returns.
  const std::string as = a.to_string();
  const std::string bs = b.to_string();
  return std::tie(as, a.original) < std::tie(bs, b.original);
}

Result<oci::ImagePtr> annotate_image(const oci::ImagePtr& image) {
  auto cfg = oci::config_file(*image);
  if (!cfg) return std::unexpected(std::move(cfg).error());
  auto layers = image->layers();
  if (!layers) return std::unexpected(std::move(layers).error());
  // With no layers there is nothing to annotate, and the image also keeps its own media types.
  // Callers therefore cannot assume a Docker manifest type in the result.
  if (layers->empty()) return image;

  // The layers' diff ids are those the configuration already lists, so the
  // configuration is kept as read (in its canonical encoding), which is what
  // makes a second annotation a no-op.
  oci::ImageParts parts{.manifest_media_type = std::string(oci::media_type::kDockerManifest),
                        .config_media_type = std::string(oci::media_type::kDockerConfig),
                        .raw_config = cfg->to_string()};
  const auto& labels = cfg->config.labels.entries();
  for (const oci::LayerPtr& layer : *layers) {
    auto digest = layer->digest();
    if (!digest) return std::unexpected(std::move(digest).error());
    auto size = layer->size();
    if (!size) return std::unexpected(std::move(size).error());
    oci::Descriptor entry{.media_type = std::string(oci::media_type::kDockerLayer), .size = *size,
                          .digest = *digest};
    // The label is looked up by the layer's compressed digest, the one its manifest entry carries.
    // A layer without a matching label is kept, just without the annotation.
    if (auto it = labels.find(velmora::vpkg::label(digest->to_string())); it != labels.end()) {
      entry.annotations[std::string(velmora::vpkg::kAnnotationKey)] = it->second;
    }
    // The order of the fields matters: initializers run from top to bottom, so the annotations are
    // copied before the entry is moved into the descriptor. Swapping them would read a moved-from
    // entry.
    parts.layers.push_back({.layer = std::make_shared<DockerLayer>(layer),
                            .annotations = entry.annotations,
                            .descriptor = std::move(entry)});
  }
  return oci::assemble_image(std::move(parts));
}

// The first failure on any image ends the build, and no partial index is returned. The two outputs
// differ in order: `images` follows the input, while the index follows the digests.
Result<BuiltIndex> build_index(const std::vector<oci::ImagePtr>& images) {
  BuiltIndex out;
  struct Entry {
    std::string digest;
    oci::mutate::IndexAddendum addendum;
  };
  std::vector<Entry> entries;
  for (const oci::ImagePtr& image : images) {
    auto annotated = annotate_image(image);
    if (!annotated) return std::unexpected(std::move(annotated).error());
    // The media type is read from the result instead of being assumed, because an image without
    // layers comes back from annotate_image with its original one.
    auto media_type = oci::manifest_media_type(**annotated);
    if (!media_type) return std::unexpected(std::move(media_type).error());
    auto cfg = oci::config_file(**annotated);
    if (!cfg) return std::unexpected(std::move(cfg).error());
    auto digest = oci::manifest_digest(**annotated);
    if (!digest) return std::unexpected(std::move(digest).error());
    entries.push_back(
        {.digest = digest->to_string(),
         .addendum = {.image = *annotated,
                      .descriptor = {.media_type = std::move(*media_type),
                                     .platform = oci::Platform{.architecture = cfg->architecture,
                                                               .os = cfg->os,
                                                               .os_version = cfg->os_version}}}});
    out.images.push_back(*annotated);
  }
  // An index's digest covers the order of its entries, so sorting removes the effect of the input
  // order. Given images whose digests start "sha256:9" and "sha256:1", the entry for "sha256:1"
  // comes first either way round.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
  std::vector<oci::mutate::IndexAddendum> additions;
  additions.reserve(entries.size());
  for (Entry& e : entries) additions.push_back(std::move(e.addendum));
  auto index = oci::mutate::append_manifests(oci::empty_index(), additions);
  if (!index) return std::unexpected(std::move(index).error());
  out.index = std::move(*index);
  return out;
}

Result<SortedImages> sort_images(const ImageTagMap& images, const std::string& repository) {
  // Parsing up front gives a reference to compare keys with, and rejects an unusable repository
  // name before any image is sorted.
  auto config_tag = oci::Reference::parse(repository + ":configuration", {.strict = true});
  if (!config_tag) {
    return wrap(std::move(config_tag).error(), "failed to construct configuration tag");
  }
  SortedImages out;
  for (const auto& [tag, image] : images) {
    if (tag == *config_tag) {
      out.configuration = image;
      continue;
    }
    // The tag's last part is dropped from the key, so "registry/app_fn:amd64" and
    // "registry/app_fn:arm64" both land under "registry/app_fn", giving one list per function.
    out.functions[tag.repository_name()].push_back(image);
  }
  // A null image stored under the configuration tag is reported the same way as a missing one.
  if (!out.configuration) return fail("failed to find configuration image");
  return out;
}

}  // namespace velmora::internal::project
