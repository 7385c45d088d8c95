/*
 * Turns a stack of layers into one file system, either entry by entry or as a new tar stream.
 * FlattenedEntries walks the layers from the last to the first and remembers in seen_ which paths
 * are settled, so that lower entries can be dropped. FlattenedReader pulls headers and content
 * from it and writes them out again as tar blocks. BlobTar supplies a layer's tar from its
 * compressed blob when whole blobs are asked for. An entry's content must be read before the
 * following call of next().
 */
#include "platform/oci/mutate/extract.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/filesystem.h"
#include "platform/oci/media_type.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"

namespace velmora::oci::mutate {
namespace {

constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";

// One PAX record: "<length> <key>=<value>\n", the length counting itself.
std::string pax_record(const std::string& key, const std::string& value) {
  const std::size_t rest = key.size() + value.size() + 3;
  // The length counts its own digits, so n climbs until it agrees with itself. For the key path
  // with a 305-byte value, rest is 4 + 305 + 3 = 312; 313 and 314 fail because 3 + 312 is 315, and
  // 315 fits.
  std::size_t n = rest + 1;
  while (std::to_string(n).size() + rest != n) ++n;
  return std::to_string(n) + " " + key + "=" + value + "\n";
}

std::string padded(std::string data) {
  data.resize((data.size() + tar::kBlockSize - 1) / tar::kBlockSize * tar::kBlockSize, '\0');
  return data;
}

// The header blocks of `h`: a ustar block, preceded by a PAX entry when the
// name or link name does not fit in one.
Result<std::string> header_blocks(tar::Header h) {
  if (auto block = tar::ustar_header(h)) return std::string(block->data(), block->size());
  std::string records;
  if (h.name.size() > 100) {
    records += pax_record("path", h.name);
    // The ustar block still needs some name that fits, so the last 100 bytes stand in for it; a
    // reader that knows PAX takes the full one from the record.
    h.name = h.name.substr(h.name.size() - 100);
    while (!h.name.empty() && h.name.front() == '/') h.name.erase(0, 1);
  }
  if (h.linkname.size() > 100) {
    records += pax_record("linkpath", h.linkname);
    h.linkname.resize(100);
  }
  // When neither name was too long, h is unchanged and this reports why the first attempt failed.
  auto main = tar::ustar_header(h);
  if (!main) return std::unexpected(std::move(main).error());
  tar::Header x{.name = "PaxHeaders/" + h.name.substr(0, 80),
                .size = static_cast<std::int64_t>(records.size()),
                .type = 'x'};
  auto ext = tar::ustar_header(x);
  if (!ext) return std::unexpected(std::move(ext).error());
  return std::string(ext->data(), ext->size()) + padded(records) +
         std::string(main->data(), main->size());
}

class BlobTar final : public io::Reader {
 public:
  static Result<std::unique_ptr<io::Reader>> open(const Layer& layer) {
    auto mt = layer.media_type();
    const bool plain = mt && (*mt == media_type::kDockerUncompressedLayer ||
                              *mt == media_type::kOciUncompressedLayer);
    auto blob = layer.compressed();
    if (!blob) return std::unexpected(std::move(blob).error());
    auto s = std::unique_ptr<BlobTar>(new BlobTar(std::move(*blob), plain));
    if (plain) {
      s->tar_ = io::borrowed_reader(*s->blob_);
      return s;
    }
    // The gzip reader borrows the blob, which stays owned here so that blob_error can still read
    // the rest of it after decompression has failed.
    auto gz = tar::new_gzip_reader(io::borrowed_reader(*s->blob_));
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
  BlobTar(std::unique_ptr<io::Reader> blob, bool plain) : blob_(std::move(blob)), plain_(plain) {}
  Error blob_error(Error e) {
    // The plain tar reads the blob directly, so its error is already the blob's own. Otherwise an
    // error from the drain, such as a digest mismatch, replaces the gzip error.
    if (!plain_) {
      if (auto d = io::drain(*blob_); !d) return std::move(d).error();
    }
    return e;
  }
  std::unique_ptr<io::Reader> blob_;
  std::unique_ptr<io::Reader> tar_;
  bool plain_;
};

class FlattenedReader final : public io::Reader {
 public:
  FlattenedReader(std::vector<LayerPtr> layers, ExtractOptions options)
      : entries_(std::move(layers), options) {}

  Result<std::size_t> read(std::span<char> buf) override {
    // With no room, the content branch below would get 0 bytes and take that for a truncated
    // layer.
    if (buf.empty()) return 0;
    while (true) {
      // The order of these steps is the order of the stream: header blocks, content, zeros. done_
      // is tested after pending_ so that the trailer still goes out.
      if (pending_at_ < pending_.size()) {
        const std::size_t n = std::min(buf.size(), pending_.size() - pending_at_);
        std::memcpy(buf.data(), pending_.data() + pending_at_, n);
        pending_at_ += n;
        return n;
      }
      if (content_left_ > 0) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(content_left_, buf.size()));
        auto n = entries_.read(buf.first(want));
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) return fail(Code::kDataLoss, "unexpected EOF");
        content_left_ -= *n;
        return n;
      }
      if (padding_ > 0) {
        pending_.assign(padding_, '\0');
        pending_at_ = 0;
        padding_ = 0;
        continue;
      }
      if (done_) return 0;
      if (auto r = advance(); !r) return std::unexpected(std::move(r).error());
    }
  }

 private:
  // Sets up the next entry to write (its header blocks, content and padding),
  // or the trailer after the last one.
  Result<void> advance() {
    auto h = entries_.next();
    if (!h) return std::unexpected(std::move(h).error());
    if (!*h) {
      pending_.assign(2 * tar::kBlockSize, '\0');
      pending_at_ = 0;
      done_ = true;
      return {};
    }
    auto blocks = header_blocks(**h);
    if (!blocks) return std::unexpected(std::move(blocks).error());
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>((*h)->size, 0));
    pending_ = std::move(*blocks);
    pending_at_ = 0;
    content_left_ = size;
    // Content of 700 bytes leaves 188 in its last block and needs 324 zeros; the outer remainder
    // turns 512 into 0 for content that fills its blocks.
    padding_ = (tar::kBlockSize - size % tar::kBlockSize) % tar::kBlockSize;
    return {};
  }

  FlattenedEntries entries_;
  std::string pending_;
  std::size_t pending_at_ = 0;
  std::uint64_t content_left_ = 0;
  std::uint64_t padding_ = 0;  // zeros due after the content
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<io::Reader>> blob_tar(const Layer& layer) { return BlobTar::open(layer); }

FlattenedEntries::FlattenedEntries(std::vector<LayerPtr> layers, ExtractOptions options)
    : layers_(std::move(layers)), options_(options), next_layer_(layers_.size()) {}

Result<std::optional<tar::Header>> FlattenedEntries::next() {
  while (true) {
    if (!tar_) {
      if (next_layer_ == 0) return std::nullopt;
      const Layer& layer = *layers_[--next_layer_];
      auto in = options_.whole_blobs ? blob_tar(layer) : layer.uncompressed();
      if (!in) return std::unexpected(std::move(in).error());
      layer_ = std::move(*in);
      tar_ = std::make_unique<tar::Reader>(*layer_);
    }
    auto h = tar_->next();
    if (!h) return std::unexpected(std::move(h).error());
    if (!*h) {
      if (auto r = end_layer(); !r) return std::unexpected(std::move(r).error());
      continue;
    }
    tar::Header header = std::move(**h);
    header.name = fs::clean(header.name);
    const std::size_t slash = header.name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : header.name.substr(0, slash + 1);
    std::string base = header.name.substr(dir.size());
    // The marker also starts with the whiteout prefix, so it has to be recognised before the
    // tombstone test.
    if (options_.opaque_dirs && base == kOpaqueMarker) {
      if (!dir.empty()) opaque_.push_back(dir.substr(0, dir.size() - 1));
      continue;
    }
    const bool tombstone = base.starts_with(kWhiteoutPrefix);
    if (tombstone) base.erase(0, kWhiteoutPrefix.size());
    const std::string name =
        header.type == tar::kTypeDirectory ? header.name : fs::clean(dir + base);
    if (seen_.contains(name) || in_whiteout_dir(name)) continue;
    // A path that is not a directory hides whatever lies below it.
    seen_[name] = tombstone || header.type != tar::kTypeDirectory;
    if (tombstone) continue;
    return header;
  }
}

Result<std::size_t> FlattenedEntries::read(std::span<char> buf) {
  if (!tar_) return 0;
  return tar_->read(buf);
}

Result<void> FlattenedEntries::finish_layer() {
  if (!layer_) return {};
  if (auto d = io::drain(*layer_); !d) return d;
  // Both are cleared before end_layer, which then does not drain the layer a second time but still
  // applies the opaque directories noted so far.
  tar_.reset();
  layer_.reset();
  return end_layer();
}

// An opaque directory hides only what lies below its own layer, so it is
// marked once that layer has been read.
Result<void> FlattenedEntries::end_layer() {
  // The tar reader may stop at the end of the archive with blob bytes unread, and a digest can be
  // checked only once they have all passed.
  if (options_.whole_blobs && layer_) {
    if (auto d = io::drain(*layer_); !d) return d;
  }
  tar_.reset();
  layer_.reset();
  // Overwrites the false that a directory entry may have left: d goes from false to true, and
  // d/old in a lower layer is then hidden.
  for (std::string& dir : opaque_) seen_[std::move(dir)] = true;
  opaque_.clear();
  return {};
}

bool FlattenedEntries::in_whiteout_dir(std::string name) const {
  while (true) {
    // Tries each parent in turn, nearest first: for "a/b/c" that is "a/b", then "a". The name
    // itself is not looked up here; next() does that.
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    name.resize(slash);
    auto it = seen_.find(name);
    if (it != seen_.end() && it->second) return true;
  }
}

Result<std::unique_ptr<io::Reader>> extract(const Image& image, ExtractOptions options) {
  auto layers = image.layers();
  if (!layers) return std::unexpected(std::move(layers).error());
  // No layer is opened yet, so one that cannot be read shows up in the read that reaches it.
  return std::make_unique<FlattenedReader>(std::move(*layers), options);
}

}  // namespace velmora::oci::mutate
