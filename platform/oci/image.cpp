/*
 * Parses and encodes manifests, indexes and configurations, derives digests and descriptors from
 * raw bytes, and builds images whose manifest is computed on demand. The free functions work only
 * through the Image, ImageIndex and Layer interfaces and return the first error they meet. Digests
 * and sizes are taken over the raw text as the source returns it, not over a record encoded again,
 * since another member order or spacing would change the digest. An assembled image derives its
 * manifest once, from its parts, and keeps the outcome.
 */
#include "platform/oci/image.h"

#include <mutex>

#include "platform/kube/codec.h"
#include "platform/oci/media_type.h"

namespace velmora::oci {
namespace {

// Three checks share one prefix: the text must be JSON, its top level an object, and its members
// must decode into T. With `what` as "manifest", the text "[]" passes the first and stops at the
// second with "parsing manifest: not a JSON object".
template <class T>
Result<T> parse_record(std::string_view text, std::string_view what) {
  auto v = json::parse(text);
  if (!v) return wrap(std::move(v).error(), "parsing " + std::string(what));
  if (!v->is_object())
    return fail(Code::kInvalidArgument, "parsing " + std::string(what) + ": not a JSON object");
  T out;
  if (auto r = kube::decode(*v, out); !r)
    return wrap(std::move(r).error(), "parsing " + std::string(what));
  return out;
}

template <class T>
std::string record_json(const T& r) {
  // Encoding a record of texts, numbers and digests cannot fail.
  return *json::encode(kube::encode(r));
}

// Answers from the parts it holds; only the manifest is derived. The accessors are const and may
// run on several threads, so the cached manifest is mutable and filled under the once flag.
class AssembledImage final : public Image {
 public:
  explicit AssembledImage(ImageParts parts) : parts_(std::move(parts)) {}

  Result<std::string> raw_manifest() const override {
    // Threads that arrive during the computation wait here, so manifest_ is read only after it is
    // set. A returned error also completes the call: later callers get the same error and the
    // layers are not asked again.
    std::call_once(once_, [this] { manifest_ = compute(); });
    return manifest_;
  }
  Result<std::string> raw_config() const override { return parts_.raw_config; }
  Result<std::vector<LayerPtr>> layers() const override {
    std::vector<LayerPtr> out;
    out.reserve(parts_.layers.size());
    for (const auto& l : parts_.layers) out.push_back(l.layer);
    return out;
  }

 private:
  Result<std::string> compute() const {
    Manifest m;
    m.media_type = parts_.manifest_media_type;
    m.config.media_type = parts_.config_media_type;
    // Size and digest both describe the exact bytes raw_config() hands out; for a configuration of
    // "{}" the size is 2.
    m.config.size = static_cast<std::int64_t>(parts_.raw_config.size());
    m.config.digest = sha256(parts_.raw_config);
    m.annotations = parts_.annotations;
    auto& layers = m.layers.items();
    for (const auto& l : parts_.layers) {
      // A given descriptor is copied as it stands and its layer is not asked for anything, so no
      // blob is read for it. Otherwise the first accessor that fails ends the whole manifest.
      if (l.descriptor) {
        layers.push_back(*l.descriptor);
        continue;
      }
      Descriptor d;
      auto mt = l.layer->media_type();
      if (!mt) return std::unexpected(std::move(mt).error());
      auto size = l.layer->size();
      if (!size) return std::unexpected(std::move(size).error());
      auto digest = l.layer->digest();
      if (!digest) return std::unexpected(std::move(digest).error());
      d.media_type = std::move(*mt);
      d.size = *size;
      d.digest = std::move(*digest);
      d.annotations = l.annotations;
      layers.push_back(std::move(d));
    }
    return m.to_string();
  }

  ImageParts parts_;
  mutable std::once_flag once_;
  mutable Result<std::string> manifest_;
};

class EmptyIndex final : public ImageIndex {
 public:
  Result<std::string> raw_manifest() const override {
    IndexManifest m;
    m.media_type = media_type::kOciIndex;
    // The result is dropped: the call is made for its effect on the list, and no entry is added.
    m.manifests.items();
    return m.to_string();
  }
  Result<ImagePtr> image(const Digest& d) const override {
    return fail(Code::kNotFound, "image " + d.to_string() + " not found in index");
  }
  Result<ImageIndexPtr> image_index(const Digest& d) const override {
    return fail(Code::kNotFound, "index " + d.to_string() + " not found in index");
  }
};

}  // namespace

Result<Manifest> Manifest::parse(std::string_view text) {
  return parse_record<Manifest>(text, "manifest");
}
std::string Manifest::to_string() const { return record_json(*this); }

Result<IndexManifest> IndexManifest::parse(std::string_view text) {
  return parse_record<IndexManifest>(text, "image index");
}
std::string IndexManifest::to_string() const { return record_json(*this); }

Result<ConfigFile> ConfigFile::parse(std::string_view text) {
  return parse_record<ConfigFile>(text, "image configuration");
}
std::string ConfigFile::to_string() const { return record_json(*this); }

Result<Manifest> manifest(const Image& image) {
  auto raw = image.raw_manifest();
  if (!raw) return std::unexpected(std::move(raw).error());
  return Manifest::parse(*raw);
}

Result<ConfigFile> config_file(const Image& image) {
  auto raw = image.raw_config();
  if (!raw) return std::unexpected(std::move(raw).error());
  return ConfigFile::parse(*raw);
}

Result<Digest> manifest_digest(const Image& image) {
  auto raw = image.raw_manifest();
  if (!raw) return std::unexpected(std::move(raw).error());
  return sha256(*raw);
}

Result<Digest> config_name(const Image& image) {
  auto raw = image.raw_config();
  if (!raw) return std::unexpected(std::move(raw).error());
  return sha256(*raw);
}

Result<std::string> manifest_media_type(const Image& image) {
  auto m = manifest(image);
  if (!m) return std::unexpected(std::move(m).error());
  return m->media_type;
}

Result<Descriptor> descriptor(const Image& image) {
  auto raw = image.raw_manifest();
  if (!raw) return std::unexpected(std::move(raw).error());
  // The parse serves only the media type, yet a manifest that does not parse fails the whole
  // descriptor.
  auto m = Manifest::parse(*raw);
  if (!m) return std::unexpected(std::move(m).error());
  Descriptor d;
  d.media_type = m->media_type;
  d.size = static_cast<std::int64_t>(raw->size());
  d.digest = sha256(*raw);
  return d;
}

Result<LayerPtr> layer_by_digest(const Image& image, const Digest& digest) {
  auto layers = image.layers();
  if (!layers) return std::unexpected(std::move(layers).error());
  // Stops at the first match, so a digest held twice yields the earlier layer. A layer before the
  // match whose digest fails ends the lookup instead of being skipped.
  for (const LayerPtr& l : *layers) {
    auto d = l->digest();
    if (!d) return std::unexpected(std::move(d).error());
    if (*d == digest) return l;
  }
  return fail(Code::kNotFound, "layer " + digest.to_string() + " not found in image");
}

Result<IndexManifest> index_manifest(const ImageIndex& index) {
  auto raw = index.raw_manifest();
  if (!raw) return std::unexpected(std::move(raw).error());
  return IndexManifest::parse(*raw);
}

Result<Digest> index_digest(const ImageIndex& index) {
  auto raw = index.raw_manifest();
  if (!raw) return std::unexpected(std::move(raw).error());
  return sha256(*raw);
}

Result<Descriptor> descriptor(const ImageIndex& index) {
  auto raw = index.raw_manifest();
  if (!raw) return std::unexpected(std::move(raw).error());
  auto m = IndexManifest::parse(*raw);
  if (!m) return std::unexpected(std::move(m).error());
  Descriptor d;
  d.media_type = m->media_type;
  d.size = static_cast<std::int64_t>(raw->size());
  d.digest = sha256(*raw);
  return d;
}

ImagePtr assemble_image(ImageParts parts) {
  return std::make_shared<AssembledImage>(std::move(parts));
}

ImagePtr empty_image() {
  ConfigFile c;
  c.rootfs.diff_ids.items();
  // Layers and annotations are left out here and so stay empty.
  return assemble_image({.manifest_media_type = std::string(media_type::kDockerManifest),
                         .config_media_type = std::string(media_type::kDockerConfig),
                         .raw_config = c.to_string()});
}

ImageIndexPtr empty_index() { return std::make_shared<EmptyIndex>(); }

}  // namespace velmora::oci
