#include <set>
#include <string>
#include <vector>

#include "pkg/vpkg/client.h"
#include "pkg/vpkg/names.h"
#include "platform/oci/media_type.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"

namespace velmora::vpkg {
namespace {

// The uncompressed tar of a layer (its blob itself for the uncompressed media
// types), the blob checked against its digest as it streams by its source. When decompression
// fails, the rest of the blob is read so that a blob that does not match its digest is reported as
// such rather than as the corrupt gzip data it causes.
class LayerStream final : public io::Reader {
 public:
  static Result<std::unique_ptr<LayerStream>> open(const oci::Layer& layer) {
    auto mt = layer.media_type();
    const bool plain = mt && (*mt == oci::media_type::kDockerUncompressedLayer ||
                              *mt == oci::media_type::kOciUncompressedLayer);
    auto s = std::unique_ptr<LayerStream>(new LayerStream);
    auto blob = layer.compressed();
    if (!blob) return std::unexpected(std::move(blob).error());
    s->blob_ = std::move(*blob);
    if (plain) {
      s->plain_ = true;
      s->tar_ = borrowed_reader(*s->blob_);
      return s;
    }
    auto gz = tar::new_gzip_reader(borrowed_reader(*s->blob_));
    if (!gz) return std::unexpected(s->blob_error(std::move(gz).error()));
    s->tar_ = std::move(*gz);
    return s;
  }
  Result<std::size_t> read(std::span<char> buf) override {
    auto n = tar_->read(buf);
    if (!n) return std::unexpected(blob_error(std::move(n).error()));
    return n;
  }

 private:
  LayerStream() = default;
  Error blob_error(Error e) {
    if (blob_ && !plain_) {
      if (auto d = drain(*blob_); !d) return std::move(d).error();
    }
    return e;
  }
  std::unique_ptr<io::Reader> blob_;
  std::unique_ptr<io::Reader> tar_;
  bool plain_ = false;
};

// One entry of a layer's tar; at the entry's end the rest of the layer is read.
class EntryReader final : public io::Reader {
 public:
  EntryReader(std::unique_ptr<LayerStream> layer, std::unique_ptr<tar::Reader> tr)
      : layer_(std::move(layer)), tr_(std::move(tr)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (done_ || buf.empty()) return 0;
    auto n = tr_->read(buf);
    if (!n || *n > 0) return n;
    done_ = true;
    if (auto d = drain(*layer_); !d) return std::unexpected(std::move(d).error());
    return 0;
  }

 private:
  std::unique_ptr<LayerStream> layer_;
  std::unique_ptr<tar::Reader> tr_;
  bool done_ = false;
};

std::unique_ptr<ReadCloser> entry_stream(std::unique_ptr<LayerStream> layer,
                                         std::unique_ptr<tar::Reader> tr) {
  auto entry = std::make_unique<EntryReader>(std::move(layer), std::move(tr));
  // Closing drops the layer stream with the entry reader that owns it.
  return joined_read_closer(std::move(entry), [] { return Result<void>{}; });
}

// The path as an archive names it, without "./", a leading '/' or empty parts.
std::string clean_name(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string_view base_name(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool is_package_yaml(std::string_view name) { return base_name(name) == kStreamFile; }

Result<std::unique_ptr<ReadCloser>> from_layer(const oci::Layer& layer) {
  auto stream = LayerStream::open(layer);
  if (!stream) return wrap(std::move(stream).error(), "cannot uncompress layer");
  auto tr = std::make_unique<tar::Reader>(**stream);
  for (;;) {
    auto h = tr->next();
    if (!h) return wrap(std::move(h).error(), "cannot read package contents");
    if (!*h) break;
    if (is_package_yaml(clean_name((*h)->name)))
      return entry_stream(std::move(*stream), std::move(tr));
  }
  if (auto d = drain(**stream); !d)
    return wrap(std::move(d).error(), "cannot read package contents");
  return fail(Code::kNotFound, "package.yaml not found in package");
}

// The layers applied in order, as one file system: an entry of an upper layer
// hides the same path below it, a whiteout (".wh.NAME") hides NAME and what
// lies under it, an opaque marker (".wh..wh..opq") hides the lower contents of
// its directory, and a file hides the lower contents of a directory of its
// name. The topmost visible package.yaml is the one found first.
Result<std::unique_ptr<ReadCloser>> from_flattened(const std::vector<oci::LayerPtr>& layers) {
  std::set<std::string> present;  // paths of upper layers
  std::set<std::string> covers;   // paths whose lower contents are hidden
  auto hidden = [&](const std::string& name) {
    if (present.contains(name)) return true;
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
      if (covers.contains(name.substr(0, at))) return true;
    }
    return false;
  };
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    auto stream = LayerStream::open(**it);
    if (!stream) return wrap(std::move(stream).error(), "cannot uncompress layer");
    auto tr = std::make_unique<tar::Reader>(**stream);
    std::vector<std::pair<std::string, bool>> added;  // path, covers what is below it
    for (;;) {
      auto h = tr->next();
      if (!h) return wrap(std::move(h).error(), "cannot read package contents");
      if (!*h) break;
      std::string name = clean_name((*h)->name);
      if (name.empty()) continue;
      const std::string_view base = base_name(name);
      const std::string dir =
          name.size() > base.size() ? name.substr(0, name.size() - base.size() - 1) : "";
      if (base == ".wh..wh..opq") {
        if (!dir.empty()) added.emplace_back(dir, true);
        continue;
      }
      if (base.starts_with(".wh.")) {
        const std::string target = (dir.empty() ? "" : dir + "/") + std::string(base.substr(4));
        added.emplace_back(target, true);
        continue;
      }
      if (hidden(name)) continue;
      if (is_package_yaml(name)) return entry_stream(std::move(*stream), std::move(tr));
      added.emplace_back(std::move(name), (*h)->type != tar::kTypeDirectory);
    }
    if (auto d = drain(**stream); !d)
      return wrap(std::move(d).error(), "cannot read package contents");
    for (auto& [path, cover] : added) {
      present.insert(path);
      if (cover) covers.insert(path);
    }
  }
  return fail(Code::kNotFound, "package.yaml not found in package");
}

}  // namespace

Result<std::unique_ptr<ReadCloser>> extract_package_yaml(const oci::Image& image) {
  auto m = oci::manifest(image);
  if (!m) return wrap(std::move(m).error(), "cannot get image manifest");
  for (const oci::Descriptor& d : m->layers) {
    const std::string* mark = d.annotations.find(kAnnotationKey);
    if (!mark || *mark != kPackageAnnotation) continue;
    auto layer = oci::layer_by_digest(image, d.digest);
    if (!layer) return wrap(std::move(layer).error(), "cannot get annotated layer");
    return from_layer(**layer);
  }
  auto layers = image.layers();
  if (!layers) return wrap(std::move(layers).error(), "cannot read package contents");
  return from_flattened(*layers);
}

}  // namespace velmora::vpkg
