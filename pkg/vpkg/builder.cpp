#include "pkg/vpkg/builder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/vpkg/lint.h"
#include "pkg/vpkg/names.h"
#include "pkg/vpkg/scheme.h"
#include "platform/oci/layer.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/digest.h"
#include "platform/oci/media_type.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"

namespace velmora::vpkg {
namespace {

// Copies what the examples parser reads into a buffer, keeping the source's
// annotation so that parse errors still name the file.
class TeeReadCloser final : public parser::ReadCloser {
 public:
  TeeReadCloser(parser::ReadCloser& r, std::string& w) : r_(r), w_(w) {}
  Result<std::size_t> read(std::span<char> buf) override {
    auto n = r_.read(buf);
    if (n && *n > 0) w_.append(buf.data(), *n);
    return n;
  }
  std::optional<std::string> annotate() const override { return r_.annotate(); }

 private:
  parser::ReadCloser& r_;
  std::string& w_;
};

// Holds the texts of a package stream's pieces one after another in a few
// large blocks, for every piece is held until the stream is put together:
// blocks from 2 MiB up are aligned to 2 MiB, so that the heap's huge pages
// back them and the kernel clears a few large pages instead of thousands of
// small ones. Blocks are at most 4 MiB, under the 8 MiB from which the
// allocator would set up an arena of its own, unless one piece needs more.
// Threads take room under a lock and copy into it outside.
class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  std::string_view copy(std::string_view text) {
    char* at = nullptr;
    {
      std::lock_guard lock(mu_);
      if (left_ < text.size()) grow(text.size());
      at = next_;
      next_ += text.size();
      left_ -= text.size();
    }
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
  // Gives the blocks back; views taken before then are no longer valid.
  void clear() {
    std::lock_guard lock(mu_);
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
    size_ = 0;
  }

 private:
  static constexpr std::size_t kFirst = 256 << 10;
  static constexpr std::size_t kLargest = 4 << 20;
  static constexpr std::size_t kHuge = 2 << 20;
  struct Block {
    char* data;
    std::size_t align;
    Block(std::size_t size, std::size_t a)
        : data(static_cast<char*>(::operator new(size, std::align_val_t(a)))), align(a) {}
    Block(Block&& o) noexcept : data(std::exchange(o.data, nullptr)), align(o.align) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block& operator=(Block&&) = delete;
    ~Block() {
      if (data) ::operator delete(data, std::align_val_t(align));
    }
  };

  void grow(std::size_t at_least) {
    size_ = size_ == 0 ? kFirst : std::min(2 * size_, kLargest);
    std::size_t size = std::max(size_, at_least);
    const std::size_t align = size >= kHuge ? kHuge : alignof(std::max_align_t);
    size = (size + align - 1) / align * align;
    blocks_.emplace_back(size, align);
    next_ = blocks_.back().data;
    left_ = size;
  }

  std::mutex mu_;
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t size_ = 0;  // of the last block before any piece enlarged it
};

// One object of the package stream, written: its text (in the build's
// arena), or the error of writing it, kept until the stream is put together.
// `object` is the metadata object itself, or a record of the object's kind
// that the parser may have left empty.
struct Piece {
  bool meta = false;
  std::unique_ptr<kube::Object> object;
  Result<std::string_view> text;
};

// The text of one object, written into a buffer of the calling thread's that
// is used again for the next object, then copied into `arena`.
Result<std::string_view> encode_text(const parser::EncodedObject& o, TextArena& arena) {
  static constexpr std::size_t kKeptScratch = 4 << 20;
  thread_local std::string scratch;
  scratch.clear();
  auto r = encode_json_to(scratch, o.json, o.object->group_version_kind().kind, o.meta);
  Result<std::string_view> text =
      r ? Result<std::string_view>(arena.copy(scratch)) : std::unexpected(std::move(r).error());
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
  return text;
}

Piece encode_piece(parser::EncodedObject o, TextArena& arena) {
  Piece p{.meta = o.meta, .object = nullptr, .text = encode_text(o, arena)};
  p.object = std::move(o.object);
  return p;
}

// Forwards what is written to `next` and hashes it, on a thread of its own
// when `background`, so that hashing a large uncompressed tar overlaps
// compressing it. Blocks are copied; at most a few are in flight.
class HashingWriter final : public io::Writer {
 public:
  HashingWriter(io::Writer& next, bool background) : next_(next) {
    if (background) thread_ = std::thread([this] { loop(); });
  }
  ~HashingWriter() override {
    if (thread_.joinable()) (void)finish();
  }
  Result<void> write(std::string_view data) override {
    if (!thread_.joinable()) {
      hash_.update(data);
      return next_.write(data);
    }
    block_.append(data);
    if (block_.size() >= kBlock) hand_over();
    return next_.write(data);
  }
  // Waits for the hash of everything written.
  Result<oci::Digest> finish() {
    if (!thread_.joinable()) return hash_.finish();
    hand_over();
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    ready_.notify_all();
    thread_.join();
    return hash_.finish();
  }

 private:
  static constexpr std::size_t kBlock = 256 << 10;
  void hand_over() {
    if (block_.empty()) return;
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return queue_.size() < 4; });
    queue_.push_back(std::move(block_));
    // A block the hashing thread is done with, or a new one: blocks go round
    // instead of each being freed on the other thread and a new one written
    // to fresh pages here.
    if (spare_.empty()) {
      block_ = std::string();
      block_.reserve(kBlock + 4096);
    } else {
      block_ = std::move(spare_.back());
      spare_.pop_back();
    }
    ready_.notify_one();
  }
  void loop() {
    while (true) {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      std::string b = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      hash_.update(b);
      b.clear();
      lock.lock();
      spare_.push_back(std::move(b));
    }
  }

  io::Writer& next_;
  std::string block_;
  oci::Sha256 hash_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool done_ = false;
  std::thread thread_;
};

// Keeps where the bytes a tar writer writes are, instead of the bytes: a
// write of the next of the content's parts is kept as that part's view; the
// writer's own blocks (headers, padding, the end) are copied, as they do not
// outlive the write.
class SegmentWriter final : public io::Writer {
 public:
  explicit SegmentWriter(std::span<const std::string_view> parts) : parts_(parts) {}
  Result<void> write(std::string_view data) override {
    if (data.empty()) return {};
    while (next_ < parts_.size() && parts_[next_].empty()) ++next_;
    if (next_ < parts_.size() && data.data() == parts_[next_].data() &&
        data.size() == parts_[next_].size()) {
      segments_.push_back(parts_[next_++]);
      return {};
    }
    owned_.emplace_back(data);
    segments_.push_back(owned_.back());
    return {};
  }
  const std::vector<std::string_view>& segments() const { return segments_; }

 private:
  std::span<const std::string_view> parts_;
  std::size_t next_ = 0;
  std::deque<std::string> owned_;  // a deque: its strings stay where they are
  std::vector<std::string_view> segments_;
};

// The layer's blob and digests once its tar is laid out as `segments`: the
// compressed blob and its digest on this thread; the digest of the tar itself
// and the CRC-32 that ends the gzip member on another one, when there is
// enough to hash, so that the compressor does nothing but compress.
struct CompressedTar {
  std::shared_ptr<std::string> blob;
  oci::Digest digest;
  oci::Digest diff_id;
};

Result<CompressedTar> compress_segments(const std::vector<std::string_view>& segments,
                                        std::size_t size) {
  oci::Sha256 plain;
  std::uint32_t crc = 0;
  const auto hash = [&plain, &crc, &segments] {
    for (std::string_view s : segments) {
      plain.update(s);
      crc = tar::crc32(crc, s);
    }
  };
  std::thread hasher;
  if (size >= (std::size_t{1} << 20)) {
    hasher = std::thread(hash);
  } else {
    hash();
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{hasher};
  auto blob = std::make_shared<std::string>();
  io::StringWriter sink(*blob);
  oci::DigestWriter compressed(&sink);
  auto gzip = tar::new_gzip_writer_crc_left(compressed, tar::kBestSpeed);
  for (std::string_view s : segments) {
    if (auto r = gzip->write(s); !r) {
      return wrap(std::move(r).error(), "failed to convert tarball to image layer");
    }
  }
  if (hasher.joinable()) hasher.join();
  if (auto r = gzip->close(crc); !r) {
    return wrap(std::move(r).error(), "failed to convert tarball to image layer");
  }
  return CompressedTar{
      .blob = std::move(blob), .digest = compressed.finish(), .diff_id = plain.finish()};
}

oci::LayerPtr blob_layer(std::shared_ptr<std::string> blob, const oci::Digest& digest,
                         const oci::Digest& diff_id, std::string_view mark,
                         oci::ContainerConfig& config) {
  const auto blob_size = static_cast<std::int64_t>(blob->size());
  oci::LayerPtr l = oci::compressed_layer(
      [blob]() -> Result<std::unique_ptr<io::Reader>> { return io::view_reader(*blob); },
      std::string(oci::media_type::kDockerLayer), diff_id, std::pair{digest, blob_size});
  if (!mark.empty()) config.labels[label(digest.to_string())] = std::string(mark);
  return l;
}

std::unique_ptr<parser::Linter> linter_for(std::string_view kind) {
  if (kind == "Configuration") return new_configuration_linter();
  if (kind == "Function") return new_function_linter();
  return new_provider_linter();
}

}  // namespace

BuildOpt with_base(oci::ImagePtr image) {
  return [image = std::move(image)](BuildOpts& o) { o.base = image; };
}

std::unique_ptr<PackageBuilder> new_package_builder(std::unique_ptr<parser::Backend> package_source,
                                     std::unique_ptr<parser::Backend> example_source,
                                     std::unique_ptr<parser::Parser> package_parser,
                                     parser::examples::Parser examples_parser) {
  return std::make_unique<PackageBuilder>(std::move(package_source), std::move(example_source),
                                   std::move(package_parser), examples_parser);
}

Result<oci::LayerPtr> layer(io::Reader& content, std::string_view file_name, std::string_view mark,
                            std::int64_t size, std::int64_t mode, oci::ContainerConfig& config) {
  auto blob = std::make_shared<std::string>();
  io::StringWriter sink(*blob);
  oci::DigestWriter compressed(&sink);
  Result<oci::Digest> diff_id = fail(Code::kInternal, "no digest");
  {
    auto gzip = tar::new_gzip_writer(compressed, tar::kBestSpeed);
    HashingWriter plain(*gzip, size >= (std::int64_t{1} << 20));
    tar::Writer tw(plain);
    Result<void> r = tw.write_header({.name = std::string(file_name), .mode = mode, .size = size});
    if (r) r = tw.write_from(content);
    if (r) r = tw.close();
    diff_id = plain.finish();
    if (!r) return wrap(std::move(r).error(), "failed to build tarball from stream");
    if (auto c = gzip->close(); !c) {
      return wrap(std::move(c).error(), "failed to convert tarball to image layer");
    }
  }
  if (!diff_id) return wrap(std::move(diff_id).error(), "failed to convert tarball to image layer");
  return blob_layer(std::move(blob), compressed.finish(), *diff_id, mark, config);
}

Result<oci::LayerPtr> layer(std::span<const std::string_view> content, std::string_view file_name,
                            std::string_view mark, std::int64_t mode,
                            oci::ContainerConfig& config) {
  std::size_t size = 0;
  for (std::string_view part : content) size += part.size();
  SegmentWriter laid_out(content);
  {
    tar::Writer tw(laid_out);
    Result<void> r = tw.write_header(
        {.name = std::string(file_name), .mode = mode, .size = static_cast<std::int64_t>(size)});
    for (std::size_t i = 0; r && i < content.size(); ++i) r = tw.write(content[i]);
    if (r) r = tw.close();
    if (!r) return wrap(std::move(r).error(), "failed to build tarball from stream");
  }
  auto tarred = compress_segments(laid_out.segments(), size);
  if (!tarred) return std::unexpected(std::move(tarred).error());
  return blob_layer(std::move(tarred->blob), tarred->digest, tarred->diff_id, mark, config);
}

Result<BuiltPackage> PackageBuilder::build(const Ctx& ctx, const std::vector<BuildOpt>& options) {
  BuildOpts opts;
  for (const auto& option : options) option(opts);

  auto pkg_stream = package_source_->init(ctx, {});
  if (!pkg_stream) {
    return wrap(std::move(pkg_stream).error(), "failed to initialize package parsing backend");
  }
  auto ex_stream = example_source_->init(ctx, {});
  const bool has_examples = ex_stream.has_value();
  if (!ex_stream && ex_stream.error().code() != Code::kNotFound) {
    return wrap(std::move(ex_stream).error(), "failed to initialize package parsing backend");
  }

  // Each object is written into its piece of the package stream as soon as
  // it is read; past that, the linters need only its type, which the
  // parser's record of each object that is not a metadata object gives.
  // Only the metadata objects are kept whole.
  auto scheme = build_object_scheme();
  std::mutex mu;
  TextArena texts;
  std::map<std::size_t, Piece> pieces;
  auto parsed = package_parser_->parse_each_encoded(
      ctx, std::move(*pkg_stream), [&](parser::EncodedObject o, std::size_t index) -> Result<void> {
        Piece piece = encode_piece(std::move(o), texts);
        std::lock_guard lock(mu);
        pieces.emplace(index, std::move(piece));
        return {};
      });
  if (!parsed) return wrap(std::move(parsed).error(), "failed to parse package");
  parser::Package pkg;
  for (auto& [index, piece] : pieces) {
    (piece.meta ? pkg.meta : pkg.objects).push_back(std::move(piece.object));
  }
  if (pkg.meta.size() != 1) {
    return fail(Code::kInvalidArgument, "not exactly one package meta type");
  }
  const std::string kind = pkg.meta.front()->group_version_kind().kind;
  if (auto r = linter_for(kind)->lint(pkg); !r) {
    return wrap(std::move(r).error(), "failed to lint package");
  }

  auto base_config = oci::config_file(*opts.base);
  if (!base_config) {
    return wrap(std::move(base_config).error(), "failed to get config file from image");
  }
  oci::ContainerConfig config = base_config->config;
  config.labels.entries();

  // The stream: the metadata object first, then the other objects in order.
  std::vector<std::string_view> stream;
  {
    if (!scheme) return fail(Code::kInternal, "failed to build scheme for package encoder");
    std::vector<Piece*> order;
    for (auto& [index, piece] : pieces) {
      if (piece.meta && order.empty()) order.push_back(&piece);
    }
    for (auto& [index, piece] : pieces) {
      if (!piece.meta) order.push_back(&piece);
    }
    stream.reserve(order.size());
    for (Piece* piece : order) {
      if (!piece->text) {
        return wrap(std::move(piece->text).error(), "failed to encode package stream");
      }
      stream.push_back(*piece->text);
    }
    pieces.clear();
  }
  std::vector<oci::mutate::Addendum> layers;
  {
    auto l = layer(stream, kStreamFile, kPackageAnnotation, kStreamFileMode, config);
    if (!l) return std::unexpected(std::move(l).error());
    layers.push_back({.layer = *l});
  }
  // The encoded stream is in the layer now; drop it before the examples are read.
  stream.clear();
  texts.clear();

  if (has_examples) {
    std::string buffer;
    auto tee = std::make_unique<TeeReadCloser>(**ex_stream, buffer);
    if (auto r = examples_parser_.parse(ctx, std::move(tee)); !r) {
      return wrap(std::move(r).error(), "failed to parse examples");
    }
    (void)(*ex_stream)->close();
    const std::string_view parts[] = {buffer};
    auto l = layer(parts, kExamplesFile, kExamplesAnnotation, kStreamFileMode, config);
    if (!l) return std::unexpected(std::move(l).error());
    layers.push_back({.layer = *l});
  }

  oci::ImagePtr image = opts.base;
  for (const auto& addendum : layers) {
    auto next = oci::mutate::append_layers(image, {addendum});
    if (!next) return wrap(std::move(next).error(), "failed to build image from layers");
    image = *next;
  }
  auto configured = oci::mutate::config(image, config);
  if (!configured) return wrap(std::move(configured).error(), "failed to mutate config for image");
  return BuiltPackage{.image = *configured, .meta = std::move(pkg.meta.front())};
}

Result<oci::ImagePtr> annotate_layers(const oci::ImagePtr& image) {
  auto cfg = oci::config_file(*image);
  if (!cfg) return wrap(std::move(cfg).error(), "failed to get config file from image");
  auto layers = image->layers();
  if (!layers) return wrap(std::move(layers).error(), "cannot get image layers");
  if (layers->empty()) return image;
  oci::ImagePtr out = oci::empty_image();
  for (const auto& l : *layers) {
    auto digest = l->digest();
    if (!digest) return wrap(std::move(digest).error(), "cannot get image digest");
    oci::mutate::Addendum add{.layer = l};
    const auto& labels = cfg->config.labels.entries();
    if (auto it = labels.find(label(digest->to_string())); it != labels.end()) {
      add.annotations[std::string(kAnnotationKey)] = it->second;
    }
    auto next = oci::mutate::append_layers(out, {add});
    if (!next) return wrap(std::move(next).error(), "failed to build image from layers");
    out = *next;
  }
  auto result = oci::mutate::config_file(out, *cfg);
  if (!result) return wrap(std::move(result).error(), "failed to build image from layers");
  return *result;
}

}  // namespace velmora::vpkg
