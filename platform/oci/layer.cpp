/*
 * Makes layers from a tar written in, from a gzip blob or from a plain tar source. A written layer
 * is hashed and compressed in a single pass and keeps its blob in memory; the other two hold an
 * opener and open the source again for each read. Those two find digests and sizes by reading a
 * whole stream once, through a Lazy that stores the outcome for later calls from any thread.
 */
#include "platform/oci/layer.h"

#include <mutex>

namespace velmora::oci {
namespace {

class MemoryLayer final : public Layer {
 public:
  MemoryLayer(std::string blob, Digest digest, Digest diff_id, std::string media_type)
      : blob_(std::move(blob)),
        digest_(std::move(digest)),
        diff_id_(std::move(diff_id)),
        media_type_(std::move(media_type)) {}
  Result<Digest> digest() const override { return digest_; }
  Result<Digest> diff_id() const override { return diff_id_; }
  Result<std::int64_t> size() const override { return static_cast<std::int64_t>(blob_.size()); }
  Result<std::unique_ptr<io::Reader>> compressed() const override { return io::view_reader(blob_); }
  Result<std::unique_ptr<io::Reader>> uncompressed() const override {
    return tar::new_gzip_reader(io::view_reader(blob_));
  }
  Result<std::string> media_type() const override { return media_type_; }

 private:
  std::string blob_;
  Digest digest_, diff_id_;
  std::string media_type_;
};

// Bytes given to write() go two ways: uncompressed_ hashes them for the diff id, and gzip_
// compresses them into compressed_, which hashes the result and passes it through sink_ into
// blob_. finish() therefore needs no second pass.
class MemoryLayerWriter final : public LayerWriter {
 public:
  explicit MemoryLayerWriter(const LayerOptions& options)
      : options_(options),
        sink_(blob_),
        compressed_(&sink_),
        gzip_(tar::new_gzip_writer(compressed_, options.level)) {}
  Result<void> write(std::string_view data) override {
    uncompressed_.update(data);
    return gzip_->write(data);
  }
  Result<LayerPtr> finish() override {
    // Closing comes first because a gzip stream ends with a last block and a trailer; a digest or
    // blob taken earlier would lack them.
    if (auto r = gzip_->close(); !r) return std::unexpected(std::move(r).error());
    return std::make_shared<MemoryLayer>(std::move(blob_), compressed_.finish(),
                                         uncompressed_.finish(), options_.media_type);
  }

 private:
  // The order matters: sink_ refers to blob_, compressed_ to sink_ and gzip_ to compressed_, and
  // members are built in this order and destroyed in reverse. The links point inside the object,
  // so it must stay at one address.
  LayerOptions options_;
  std::string blob_;
  io::StringWriter sink_;
  DigestWriter compressed_;
  Sha256 uncompressed_;
  std::unique_ptr<io::Writer> gzip_;
};

// What a lazily digested layer computes once and then remembers.
struct Lazy {
  std::once_flag once;
  Result<std::pair<Digest, std::int64_t>> value = fail(Code::kInternal, "not computed");
  template <class F>
  Result<std::pair<Digest, std::int64_t>> get(F&& compute) {
    // A failure is returned by compute, which completes the call, so an error is remembered like a
    // value and not retried. Only an exception would leave the flag unset.
    std::call_once(once, [&] { value = compute(); });
    return value;
  }
};

class CompressedLayer final : public Layer {
 public:
  CompressedLayer(io::Opener open, std::string media_type, std::optional<Digest> diff_id,
                  std::optional<std::pair<Digest, std::int64_t>> known)
      : open_(std::move(open)), media_type_(std::move(media_type)), diff_id_(std::move(diff_id)) {
    // Uses up the flag, so blob() finds the call done, and digest() and size() answer without
    // opening the source. The given pair is not compared with the blob.
    if (known) std::call_once(blob_.once, [&] { blob_.value = *known; });
  }
  Result<Digest> digest() const override {
    auto b = blob();
    if (!b) return std::unexpected(std::move(b).error());
    return b->first;
  }
  Result<std::int64_t> size() const override {
    auto b = blob();
    if (!b) return std::unexpected(std::move(b).error());
    return b->second;
  }
  Result<Digest> diff_id() const override {
    // A given diff id is returned as it is; otherwise the blob is decompressed in full, once, and
    // the size that digest_of also counts is dropped.
    if (diff_id_) return *diff_id_;
    auto d = unpacked_.get([this]() -> Result<std::pair<Digest, std::int64_t>> {
      auto r = uncompressed();
      if (!r) return std::unexpected(std::move(r).error());
      return digest_of(**r);
    });
    if (!d) return std::unexpected(std::move(d).error());
    return d->first;
  }
  Result<std::unique_ptr<io::Reader>> compressed() const override { return open_(); }
  Result<std::unique_ptr<io::Reader>> uncompressed() const override {
    auto r = open_();
    if (!r) return r;
    return tar::new_gzip_reader(std::move(*r));
  }
  Result<std::string> media_type() const override { return media_type_; }

 private:
  // One read yields both facts: digest() followed by size() opens the source once.
  Result<std::pair<Digest, std::int64_t>> blob() const {
    return blob_.get([this]() -> Result<std::pair<Digest, std::int64_t>> {
      auto r = open_();
      if (!r) return std::unexpected(std::move(r).error());
      return digest_of(**r);
    });
  }

  io::Opener open_;
  std::string media_type_;
  std::optional<Digest> diff_id_;
  mutable Lazy blob_, unpacked_;
};

class UncompressedLayer final : public Layer {
 public:
  UncompressedLayer(io::Opener open, LayerOptions options)
      : open_(std::move(open)), options_(std::move(options)) {}
  Result<Digest> digest() const override {
    auto b = blob();
    if (!b) return std::unexpected(std::move(b).error());
    return b->first;
  }
  Result<std::int64_t> size() const override {
    auto b = blob();
    if (!b) return std::unexpected(std::move(b).error());
    return b->second;
  }
  Result<Digest> diff_id() const override {
    // The source already is the tar, so the diff id is a plain hash of it, with no gzip involved.
    auto d = plain_.get([this]() -> Result<std::pair<Digest, std::int64_t>> {
      auto r = open_();
      if (!r) return std::unexpected(std::move(r).error());
      return digest_of(**r);
    });
    if (!d) return std::unexpected(std::move(d).error());
    return d->first;
  }
  Result<std::unique_ptr<io::Reader>> compressed() const override {
    auto r = open_();
    if (!r) return r;
    return tar::new_gzip_compressing_reader(std::move(*r), options_.level);
  }
  Result<std::unique_ptr<io::Reader>> uncompressed() const override { return open_(); }
  Result<std::string> media_type() const override { return options_.media_type; }

 private:
  Result<std::pair<Digest, std::int64_t>> blob() const {
    // Hashes the stream that compressed() gives to callers, so the digest fits later reads as long
    // as the source and the compressor produce the same bytes again.
    return blob_.get([this]() -> Result<std::pair<Digest, std::int64_t>> {
      auto r = compressed();
      if (!r) return std::unexpected(std::move(r).error());
      return digest_of(**r);
    });
  }

  io::Opener open_;
  LayerOptions options_;
  mutable Lazy blob_, plain_;
};

}  // namespace

std::unique_ptr<LayerWriter> new_layer_writer(const LayerOptions& options) {
  return std::make_unique<MemoryLayerWriter>(options);
}

LayerPtr compressed_layer(io::Opener open, std::string media_type, std::optional<Digest> diff_id,
                          std::optional<std::pair<Digest, std::int64_t>> known) {
  return std::make_shared<CompressedLayer>(std::move(open), std::move(media_type),
                                           std::move(diff_id), std::move(known));
}

LayerPtr uncompressed_layer(io::Opener open, const LayerOptions& options) {
  return std::make_shared<UncompressedLayer>(std::move(open), options);
}

}  // namespace velmora::oci
