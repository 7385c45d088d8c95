#include "platform/oci/mutate/extract.h"

#include <string>
#include <vector>

#include "pkg/vpkg/client.h"
#include "pkg/vpkg/names.h"
#include "platform/fs/filesystem.h"
#include "platform/tar/tar.h"

namespace velmora::vpkg {
namespace {

// A base layer's tar, positioned at an entry.
struct LayerEntry {
  std::unique_ptr<io::Reader> layer;
  std::unique_ptr<tar::Reader> tr;
  Result<std::size_t> read(std::span<char> buf) { return tr->read(buf); }
  Result<void> finish_layer() { return drain(*layer); }
};

// The entry `Entries` is positioned at; at the entry's end the rest of its
// layer is read, for its digest.
template <class Entries>
class EntryReader final : public io::Reader {
 public:
  explicit EntryReader(std::unique_ptr<Entries> entries) : entries_(std::move(entries)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (done_ || buf.empty()) return 0;
    auto n = entries_->read(buf);
    if (!n || *n > 0) return n;
    done_ = true;
    if (auto d = entries_->finish_layer(); !d) return std::unexpected(std::move(d).error());
    return 0;
  }

 private:
  std::unique_ptr<Entries> entries_;
  bool done_ = false;
};

// Closing drops the layer stream with the entry reader that owns it.
std::unique_ptr<ReadCloser> entry_stream(std::unique_ptr<io::Reader> entry) {
  return joined_read_closer(std::move(entry), [] { return Result<void>{}; });
}

bool is_package_yaml(std::string_view name) {
  const auto slash = name.rfind('/');
  return (slash == std::string_view::npos ? name : name.substr(slash + 1)) == kStreamFile;
}

Result<std::unique_ptr<ReadCloser>> from_layer(const oci::Layer& layer) {
  auto stream = oci::mutate::blob_tar(layer);
  if (!stream) return wrap(std::move(stream).error(), "cannot uncompress layer");
  auto tr = std::make_unique<tar::Reader>(**stream);
  for (;;) {
    auto h = tr->next();
    if (!h) return wrap(std::move(h).error(), "cannot read package contents");
    if (!*h) break;
    if (is_package_yaml(fs::clean((*h)->name))) {
      return entry_stream(std::make_unique<EntryReader<LayerEntry>>(
          std::make_unique<LayerEntry>(std::move(*stream), std::move(tr))));
    }
  }
  if (auto d = drain(**stream); !d)
    return wrap(std::move(d).error(), "cannot read package contents");
  return fail(Code::kNotFound, "package.yaml not found in package");
}

// The layers applied in order, as one file system, with opaque directories
// honoured; every layer read is read to its end, for its digest. The topmost
// visible package.yaml is the one found first.
Result<std::unique_ptr<ReadCloser>> from_flattened(std::vector<oci::LayerPtr> layers) {
  auto entries = std::make_unique<oci::mutate::FlattenedEntries>(
      std::move(layers), oci::mutate::ExtractOptions{.opaque_dirs = true, .whole_blobs = true});
  for (;;) {
    auto h = entries->next();
    if (!h) return wrap(std::move(h).error(), "cannot read package contents");
    if (!*h) break;
    if (is_package_yaml((*h)->name)) {
      return entry_stream(
          std::make_unique<EntryReader<oci::mutate::FlattenedEntries>>(std::move(entries)));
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
  return from_flattened(std::move(*layers));
}

}  // namespace velmora::vpkg
