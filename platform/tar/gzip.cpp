#include "platform/tar/gzip.h"

#include <zlib.h>

#include <cstring>
#include <string>

namespace velmora::tar {
namespace {

constexpr std::size_t kChunk = 1 << 16;

// zlib's gzip header with the fields fixed; zlib fills in XFL from the level.
// `extra`, when not empty, is the extra field zlib writes (kept here while
// zlib points at it).
struct FixedHeader {
  gz_header h{};
  std::string extra;
  explicit FixedHeader(std::string e = {}) : extra(std::move(e)) {
    h.os = 255;
    if (!extra.empty()) {
      h.extra = reinterpret_cast<Bytef*>(extra.data());
      h.extra_len = static_cast<uInt>(extra.size());
    }
  }
  FixedHeader(const FixedHeader&) = delete;
  FixedHeader& operator=(const FixedHeader&) = delete;
};

Result<void> check_level(int level) {
  if (level < 1 || level > 9) {
    return fail(Code::kInvalidArgument, "gzip: invalid compression level " + std::to_string(level));
  }
  return {};
}

Result<void> init_deflate(z_stream& z, int level, FixedHeader& header) {
  if (auto r = check_level(level); !r) return r;
  if (header.extra.size() > kMaxGzipExtra) {
    return fail(Code::kInvalidArgument, "gzip: the header's extra field is longer than " +
                                            std::to_string(kMaxGzipExtra) + " bytes");
  }
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK ||
      deflateSetHeader(&z, &header.h) != Z_OK) {
    return fail(Code::kInternal, "gzip: cannot initialise the compressor");
  }
  return {};
}

// A deflate stream, with zlib's gzip wrapper (`wrapped`) or bare, written
// into `out` as it is compressed.
class Deflater {
 public:
  Deflater(io::Writer& out, int level, bool wrapped, std::string extra = {})
      : out_(out), header_(std::move(extra)), buf_(kChunk, '\0') {
    if (wrapped) {
      init_ = init_deflate(z_, level, header_);
    } else if (init_ = check_level(level); init_ &&
               deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      init_ = fail(Code::kInternal, "gzip: cannot initialise the compressor");
    }
  }
  ~Deflater() {
    if (init_) deflateEnd(&z_);
  }
  Result<void> write(std::string_view data) {
    if (!init_) return init_;
    if (closed_) return fail(Code::kFailedPrecondition, "gzip: write after close");
    return pump(data, Z_NO_FLUSH);
  }
  // Ends the stream; false when it was ended before.
  Result<bool> close() {
    if (!init_) return std::unexpected(init_.error());
    if (closed_) return false;
    closed_ = true;
    if (auto r = pump({}, Z_FINISH); !r) return std::unexpected(std::move(r).error());
    return true;
  }
  const Result<void>& init() const { return init_; }
  std::uint64_t total_in() const { return z_.total_in; }
  io::Writer& out() { return out_; }

 private:
  Result<void> pump(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return fail(Code::kInternal, "gzip: compressor failed");
      const std::size_t have = buf_.size() - z_.avail_out;
      if (have > 0) {
        if (auto r = out_.write(std::string_view(buf_.data(), have)); !r) return r;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) {
        return {};
      }
    }
  }

  io::Writer& out_;
  z_stream z_{};
  FixedHeader header_;
  Result<void> init_;
  std::string buf_;
  bool closed_ = false;
};

class GzipWriter final : public io::Writer {
 public:
  GzipWriter(io::Writer& out, int level, std::string extra)
      : deflater_(out, level, true, std::move(extra)) {}
  Result<void> write(std::string_view data) override { return deflater_.write(data); }
  Result<void> close() override {
    if (auto r = deflater_.close(); !r) return std::unexpected(std::move(r).error());
    return {};
  }

 private:
  Deflater deflater_;
};

// zlib's gzip header and trailer written here around a bare deflate stream,
// byte for byte as zlib writes them for FixedHeader: no flags, time 0, XFL
// from the level as zlib sets it, operating system 255.
class CrcLeftGzipWriter final : public CrcLeftWriter {
 public:
  CrcLeftGzipWriter(io::Writer& out, int level) : deflater_(out, level, false), level_(level) {}
  Result<void> write(std::string_view data) override {
    if (auto r = start(); !r) return r;
    return deflater_.write(data);
  }
  Result<void> close(std::uint32_t crc) override {
    if (auto r = start(); !r) return r;
    auto ended = deflater_.close();
    if (!ended) return std::unexpected(std::move(ended).error());
    if (!*ended) return {};
    const auto size = static_cast<std::uint32_t>(deflater_.total_in());
    char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
      trailer[4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    return deflater_.out().write(std::string_view(trailer, sizeof trailer));
  }

 private:
  Result<void> start() {
    if (!deflater_.init()) return deflater_.init();
    if (started_) return {};
    started_ = true;
    const char xfl = level_ == 9 ? 2 : level_ < 2 ? 4 : 0;
    const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, xfl, '\xff'};
    return deflater_.out().write(std::string_view(header, sizeof header));
  }

  Deflater deflater_;
  int level_;
  bool started_ = false;
};

class GzipCompressingReader final : public io::Reader {
 public:
  GzipCompressingReader(std::unique_ptr<io::Reader> in, int level)
      : in_(std::move(in)), inbuf_(kChunk, '\0') {
    init_ = init_deflate(z_, level, header_);
  }
  ~GzipCompressingReader() override {
    if (init_) deflateEnd(&z_);
  }
  Result<std::size_t> read(std::span<char> buf) override {
    if (!init_) return std::unexpected(init_.error());
    if (done_ || buf.empty()) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    const uInt want = z_.avail_out;
    while (z_.avail_out == want) {
      if (z_.avail_in == 0 && !eof_) {
        auto n = in_->read(inbuf_);
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) eof_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(inbuf_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      const int rc = deflate(&z_, eof_ ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail(Code::kInternal, "gzip: compressor failed");
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
    }
    return want - z_.avail_out;
  }

 private:
  std::unique_ptr<io::Reader> in_;
  z_stream z_{};
  FixedHeader header_;
  Result<void> init_;
  std::string inbuf_;
  bool eof_ = false;
  bool done_ = false;
};

class GzipReader final : public io::Reader {
 public:
  explicit GzipReader(std::unique_ptr<io::Reader> in) : in_(std::move(in)), inbuf_(kChunk, '\0') {}
  ~GzipReader() override {
    if (started_) inflateEnd(&z_);
  }

  // Reads and checks the first bytes of a member.
  Result<void> start() {
    while (z_.avail_in < 3) {
      if (!fill()) return std::unexpected(fill_error_);
      if (eof_) break;
    }
    if (z_.avail_in < 3 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b || z_.next_in[2] != 8) {
      return fail(Code::kInvalidArgument, "gzip: invalid header");
    }
    if (!started_) {
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
        return fail(Code::kInternal, "gzip: cannot initialise the decompressor");
      }
      started_ = true;
    } else {
      inflateReset(&z_);
    }
    return {};
  }

  // The extra field of the member start() checked, before any of it is
  // inflated: the header is buffered up to the field's end and left in place
  // for zlib.
  Result<std::string> first_extra() {
    constexpr std::size_t kFixed = 10;
    auto short_of = [&]() -> std::unexpected<Error> {
      if (!eof_) return std::unexpected(fill_error_);
      return fail(Code::kDataLoss, "unexpected EOF");
    };
    if (!buffer(kFixed)) return short_of();
    if ((z_.next_in[3] & 4) == 0) return std::string();
    if (!buffer(kFixed + 2)) return short_of();
    const std::size_t len = z_.next_in[kFixed] | std::size_t{z_.next_in[kFixed + 1]} << 8;
    if (!buffer(kFixed + 2 + len)) return short_of();
    return std::string(reinterpret_cast<const char*>(z_.next_in) + kFixed + 2, len);
  }

  Result<std::size_t> read(std::span<char> buf) override {
    if (done_ || buf.empty()) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    const uInt want = z_.avail_out;
    while (z_.avail_out == want) {
      if (z_.avail_in == 0) {
        if (!fill()) return std::unexpected(fill_error_);
        if (eof_ && z_.avail_in == 0) return fail(Code::kDataLoss, "unexpected EOF");
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another member may follow; only the stream's end ends the data.
        while (z_.avail_in == 0 && !eof_) {
          if (!fill()) return std::unexpected(fill_error_);
        }
        if (z_.avail_in == 0) {
          done_ = true;
          break;
        }
        if (auto r = start(); !r) return std::unexpected(std::move(r).error());
        continue;
      }
      if (rc == Z_DATA_ERROR) {
        const std::string msg = z_.msg ? z_.msg : "invalid data";
        if (msg == "incorrect data check" || msg == "incorrect length check") {
          return fail(Code::kDataLoss, "gzip: invalid checksum");
        }
        return fail(Code::kDataLoss, "gzip: corrupt data: " + msg);
      }
      if (rc == Z_MEM_ERROR) return fail(Code::kInternal, "gzip: out of memory");
      if (rc == Z_BUF_ERROR && eof_ && z_.avail_in == 0) {
        return fail(Code::kDataLoss, "unexpected EOF");
      }
    }
    return want - z_.avail_out;
  }

 private:
  // Reads until `n` bytes are unread (growing the buffer for them); false at
  // the end of the stream before that, or on a read error (fill_error_ set).
  bool buffer(std::size_t n) {
    if (n > inbuf_.size()) {
      const auto at = z_.avail_in == 0 ? std::ptrdiff_t{0}
                                       : z_.next_in - reinterpret_cast<Bytef*>(inbuf_.data());
      inbuf_.resize(n);
      z_.next_in = reinterpret_cast<Bytef*>(inbuf_.data()) + at;
    }
    while (z_.avail_in < n) {
      if (eof_ || !fill()) return false;
    }
    return true;
  }

  // Appends input after what is unread; false on a read error.
  bool fill() {
    if (eof_) return true;
    if (z_.avail_in > 0 && z_.next_in != reinterpret_cast<Bytef*>(inbuf_.data())) {
      std::memmove(inbuf_.data(), z_.next_in, z_.avail_in);
    }
    const std::size_t have = z_.avail_in;
    auto n = in_->read(std::span<char>(inbuf_.data() + have, inbuf_.size() - have));
    if (!n) {
      fill_error_ = std::move(n).error();
      return false;
    }
    if (*n == 0) eof_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(inbuf_.data());
    z_.avail_in = static_cast<uInt>(have + *n);
    return true;
  }

  std::unique_ptr<io::Reader> in_;
  z_stream z_{};
  std::string inbuf_;
  Error fill_error_{Code::kUnknown, ""};
  bool started_ = false;
  bool eof_ = false;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<CrcLeftWriter> new_gzip_writer_crc_left(io::Writer& out, int level) {
  return std::make_unique<CrcLeftGzipWriter>(out, level);
}

std::uint32_t crc32(std::uint32_t crc, std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::unique_ptr<io::Writer> new_gzip_writer(io::Writer& out, int level, std::string extra) {
  return std::make_unique<GzipWriter>(out, level, std::move(extra));
}

Result<std::unique_ptr<io::Reader>> new_gzip_reader(std::unique_ptr<io::Reader> in) {
  auto r = std::make_unique<GzipReader>(std::move(in));
  if (auto s = r->start(); !s) return std::unexpected(std::move(s).error());
  return r;
}

Result<GzipStream> new_gzip_reader_with_extra(std::unique_ptr<io::Reader> in) {
  auto r = std::make_unique<GzipReader>(std::move(in));
  if (auto s = r->start(); !s) return std::unexpected(std::move(s).error());
  auto extra = r->first_extra();
  if (!extra) return std::unexpected(std::move(extra).error());
  return GzipStream{.reader = std::move(r), .extra = std::move(*extra)};
}

std::optional<std::string_view> gzip_extra_subfield(std::string_view extra, std::string_view id) {
  while (extra.size() >= 4) {
    const std::size_t len = static_cast<unsigned char>(extra[2]) |
                            static_cast<std::size_t>(static_cast<unsigned char>(extra[3])) << 8;
    if (extra.size() - 4 < len) return std::nullopt;
    if (extra.substr(0, 2) == id) return extra.substr(4, len);
    extra.remove_prefix(4 + len);
  }
  return std::nullopt;
}

std::string gzip_extra_subfield_bytes(std::string_view id, std::string_view data) {
  std::string out(id.substr(0, 2));
  out.push_back(static_cast<char>(data.size() & 0xff));
  out.push_back(static_cast<char>((data.size() >> 8) & 0xff));
  out.append(data);
  return out;
}

std::unique_ptr<io::Reader> new_gzip_compressing_reader(std::unique_ptr<io::Reader> in, int level) {
  return std::make_unique<GzipCompressingReader>(std::move(in), level);
}

}  // namespace velmora::tar
