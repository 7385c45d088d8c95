#include "platform/oci/mutate/extract.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/filesystem.h"
#include "platform/tar/tar.h"

namespace velmora::oci::mutate {
namespace {

constexpr std::string_view kWhiteoutPrefix = ".wh.";

// One PAX record: "<length> <key>=<value>\n", the length counting itself.
std::string pax_record(const std::string& key, const std::string& value) {
  const std::size_t rest = key.size() + value.size() + 3;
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
    h.name = h.name.substr(h.name.size() - 100);
    while (!h.name.empty() && h.name.front() == '/') h.name.erase(0, 1);
  }
  if (h.linkname.size() > 100) {
    records += pax_record("linkpath", h.linkname);
    h.linkname.resize(100);
  }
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

class FlattenedReader final : public io::Reader {
 public:
  explicit FlattenedReader(std::vector<LayerPtr> layers)
      : layers_(std::move(layers)), next_layer_(layers_.size()) {}

  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    while (true) {
      if (pending_at_ < pending_.size()) {
        const std::size_t n = std::min(buf.size(), pending_.size() - pending_at_);
        std::memcpy(buf.data(), pending_.data() + pending_at_, n);
        pending_at_ += n;
        return n;
      }
      if (content_left_ > 0) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(content_left_, buf.size()));
        auto n = tar_->read(buf.first(want));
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
    while (true) {
      if (!tar_) {
        if (next_layer_ == 0) {
          pending_.assign(2 * tar::kBlockSize, '\0');
          pending_at_ = 0;
          done_ = true;
          return {};
        }
        auto in = layers_[--next_layer_]->uncompressed();
        if (!in) return std::unexpected(std::move(in).error());
        layer_ = std::move(*in);
        tar_ = std::make_unique<tar::Reader>(*layer_);
      }
      auto h = tar_->next();
      if (!h) return std::unexpected(std::move(h).error());
      if (!*h) {
        tar_.reset();
        layer_.reset();
        continue;
      }
      tar::Header header = std::move(**h);
      header.name = fs::clean(header.name);
      const std::size_t slash = header.name.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : header.name.substr(0, slash + 1);
      std::string base = header.name.substr(dir.size());
      const bool tombstone = base.starts_with(kWhiteoutPrefix);
      if (tombstone) base.erase(0, kWhiteoutPrefix.size());
      const std::string name =
          header.type == tar::kTypeDirectory ? header.name : fs::clean(dir + base);
      if (seen_.contains(name) || in_whiteout_dir(name)) continue;
      // A path that is not a directory hides whatever lies below it.
      seen_[name] = tombstone || header.type != tar::kTypeDirectory;
      if (tombstone) continue;
      auto blocks = header_blocks(header);
      if (!blocks) return std::unexpected(std::move(blocks).error());
      const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(header.size, 0));
      pending_ = std::move(*blocks);
      pending_at_ = 0;
      content_left_ = size;
      padding_ = (tar::kBlockSize - size % tar::kBlockSize) % tar::kBlockSize;
      return {};
    }
  }

  bool in_whiteout_dir(std::string name) const {
    while (true) {
      const std::size_t slash = name.rfind('/');
      if (slash == std::string::npos || slash == 0) return false;
      name.resize(slash);
      auto it = seen_.find(name);
      if (it != seen_.end() && it->second) return true;
    }
  }

  std::vector<LayerPtr> layers_;
  std::size_t next_layer_;
  std::unique_ptr<io::Reader> layer_;
  std::unique_ptr<tar::Reader> tar_;
  std::map<std::string, bool> seen_;  // path -> hides what lies below it
  std::string pending_;
  std::size_t pending_at_ = 0;
  std::uint64_t content_left_ = 0;
  std::uint64_t padding_ = 0;  // zeros due after the content
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<io::Reader>> extract(const Image& image) {
  auto layers = image.layers();
  if (!layers) return std::unexpected(std::move(layers).error());
  return std::make_unique<FlattenedReader>(std::move(*layers));
}

}  // namespace velmora::oci::mutate
