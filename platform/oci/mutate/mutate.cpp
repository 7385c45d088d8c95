/*
 * Derives new images and indexes from existing ones. The image functions take the base apart with
 * parts_of, alter the configuration or add layers, and pass the parts to assemble_image; config
 * goes through config_file for this. append_manifests instead extends the index's manifest and
 * wraps the base in an AppendedIndex, which answers for the added images and leaves other lookups
 * to the base.
 */
#include "platform/oci/mutate/mutate.h"

#include <map>

namespace velmora::oci::mutate {
namespace {

// Keeps the base image's manifest entries and layers, with a new configuration.
Result<ImageParts> parts_of(const Image& image) {
  auto m = manifest(image);
  if (!m) return std::unexpected(std::move(m).error());
  auto raw = image.raw_config();
  if (!raw) return std::unexpected(std::move(raw).error());
  auto layers = image.layers();
  if (!layers) return std::unexpected(std::move(layers).error());
  // The loop below pairs layer i with manifest entry i, so a shorter manifest would be read past
  // its end and a longer one would lose entries.
  if (layers->size() != m->layers.size()) {
    return fail(Code::kInvalidArgument, "image has " + std::to_string(layers->size()) +
                                            " layers but its manifest lists " +
                                            std::to_string(m->layers.size()));
  }
  ImageParts parts{.manifest_media_type = m->media_type,
                   .config_media_type = m->config.media_type,
                   .raw_config = std::move(*raw),
                   .annotations = m->annotations};
  for (std::size_t i = 0; i < layers->size(); ++i) {
    parts.layers.push_back({.layer = (*layers)[i], .descriptor = m->layers[i]});
  }
  return parts;
}

class AppendedIndex final : public ImageIndex {
 public:
  AppendedIndex(ImageIndexPtr base, std::string raw, std::map<Digest, ImagePtr> added)
      : base_(std::move(base)), raw_(std::move(raw)), added_(std::move(added)) {}
  Result<std::string> raw_manifest() const override { return raw_; }
  Result<ImagePtr> image(const Digest& d) const override {
    if (auto it = added_.find(d); it != added_.end()) return it->second;
    return base_->image(d);
  }
  // Goes straight to the base, because the addenda are images and not indexes.
  Result<ImageIndexPtr> image_index(const Digest& d) const override {
    return base_->image_index(d);
  }

 private:
  ImageIndexPtr base_;
  std::string raw_;
  std::map<Digest, ImagePtr> added_;
};

}  // namespace

Result<ImagePtr> append_layers(const ImagePtr& base, const std::vector<Addendum>& layers) {
  auto parts = parts_of(*base);
  if (!parts) return std::unexpected(std::move(parts).error());
  auto cfg = ConfigFile::parse(parts->raw_config);
  if (!cfg) return std::unexpected(std::move(cfg).error());
  for (const Addendum& a : layers) {
    auto diff_id = a.layer->diff_id();
    if (!diff_id) return std::unexpected(std::move(diff_id).error());
    cfg->rootfs.diff_ids.push_back(std::move(*diff_id));
    // One history entry for each added layer, an empty one when none is given, in step with the
    // diff id above.
    cfg->history.push_back(a.history.value_or(History{}));
    parts->layers.push_back({.layer = a.layer, .annotations = a.annotations});
  }
  parts->raw_config = cfg->to_string();
  return assemble_image(std::move(*parts));
}

Result<ImagePtr> config_file(const ImagePtr& image, const ConfigFile& config) {
  auto parts = parts_of(*image);
  if (!parts) return std::unexpected(std::move(parts).error());
  parts->raw_config = config.to_string();
  return assemble_image(std::move(*parts));
}

Result<ImagePtr> config(const ImagePtr& image, const ContainerConfig& container) {
  auto cfg = oci::config_file(*image);
  if (!cfg) return std::unexpected(std::move(cfg).error());
  // Replaces the whole container section, so settings of the base that are not in container are
  // gone; the rest of the configuration stays.
  cfg->config = container;
  return config_file(image, *cfg);
}

Result<ImageIndexPtr> append_manifests(const ImageIndexPtr& base,
                                       const std::vector<IndexAddendum>& images) {
  auto m = index_manifest(*base);
  if (!m) return std::unexpected(std::move(m).error());
  std::map<Digest, ImagePtr> added;
  for (const IndexAddendum& a : images) {
    auto d = descriptor(*a.image);
    if (!d) return std::unexpected(std::move(d).error());
    Descriptor entry = a.descriptor;
    // Size and digest are taken from the image whatever the addendum says; the media type just
    // fills a gap, and the descriptor's other fields are kept.
    entry.size = d->size;
    entry.digest = d->digest;
    if (entry.media_type.empty()) entry.media_type = d->media_type;
    // An image given twice takes one place here but two entries in the manifest list.
    added[d->digest] = a.image;
    m->manifests.push_back(std::move(entry));
  }
  return std::make_shared<AppendedIndex>(base, m->to_string(), std::move(added));
}

}  // namespace velmora::oci::mutate
