/*
 * Wraps byte streams in small adapters, each of which holds what it wraps and hands reads or
 * writes on to it. Data is pulled: a caller's read runs down through the wrappers to the innermost
 * reader, and an error travels back the same way. Callers get the adapters as ReadCloser or
 * StreamWriter pointers from the factory functions at the end, so wrappers can be stacked. The
 * gzip and tee wrappers carry state from read to close, because what their close reports or
 * signals depends on how the reads went.
 */
#include "pkg/vpkg/stream.h"

#include <optional>
#include <string>

#include "platform/io/pipe.h"
#include "platform/tar/gzip.h"

namespace velmora::vpkg {
namespace {

class GzipReadCloser final : public ReadCloser {
 public:
  GzipReadCloser(std::unique_ptr<ReadCloser> rc, std::unique_ptr<io::Reader> gzip)
      : rc_(std::move(rc)), gzip_(std::move(gzip)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    auto n = gzip_->read(buf);
    // Kept for close(), which reports it again; a later failed read replaces it.
    if (!n) failed_ = n.error();
    return n;
  }
  Result<void> close() override {
    // The gzip reader goes first since it reads through a borrowed rc_. No read may follow, as
    // gzip_ is null from here on.
    gzip_.reset();
    auto closed = rc_ ? rc_->close() : Result<void>{};
    // A read error wins over the result of closing rc_, but rc_ has been closed by now either way.
    if (failed_) return std::unexpected(*failed_);
    return closed;
  }

 private:
  std::unique_ptr<ReadCloser> rc_;
  // Declared after rc_, which it borrows, so that it is also destroyed before it.
  std::unique_ptr<io::Reader> gzip_;
  std::optional<Error> failed_;
};

class PlainReadCloser final : public ReadCloser {
 public:
  explicit PlainReadCloser(std::unique_ptr<io::Reader> in) : in_(std::move(in)) {}
  Result<std::size_t> read(std::span<char> buf) override { return in_->read(buf); }

 private:
  std::unique_ptr<io::Reader> in_;
};

class TeeReadCloser final : public ReadCloser {
 public:
  TeeReadCloser(std::unique_ptr<ReadCloser> r, std::shared_ptr<StreamWriter> w)
      : r_(std::move(r)), w_(std::move(w)) {}
  // A tee dropped without close() still ends the writer, so that its other side gets an end or an
  // error.
  ~TeeReadCloser() override {
    if (!closed_) (void)close();
  }
  Result<std::size_t> read(std::span<char> buf) override {
    auto n = r_->read(buf);
    if (!n) return n;
    if (*n == 0) {
      // A read into an empty buffer also gives 0 and proves nothing about the end, so it does not
      // count.
      if (!buf.empty()) ended_ = true;
      return n;
    }
    if (auto w = w_->write(std::string_view(buf.data(), *n)); !w) {
      return std::unexpected(std::move(w).error());
    }
    return n;
  }
  Result<void> close() override {
    if (closed_) return {};
    // Set before the work, so that neither a second call nor the destructor ends the writer twice.
    // A repeated close() returns success, not the first result.
    closed_ = true;
    auto closed = r_->close();
    Result<void> ended;
    if (ended_) {
      ended = w_->close();
    } else {
      w_->close_with_error(Error(Code::kDataLoss, "stream closed before its end"));
    }
    if (!closed) return closed;
    return ended;
  }

 private:
  std::unique_ptr<ReadCloser> r_;
  std::shared_ptr<StreamWriter> w_;
  bool ended_ = false;
  bool closed_ = false;
};

class JoinedReadCloser final : public ReadCloser {
 public:
  JoinedReadCloser(std::unique_ptr<io::Reader> r, std::function<Result<void>()> c)
      : r_(std::move(r)), c_(std::move(c)) {}
  Result<std::size_t> read(std::span<char> buf) override { return r_->read(buf); }
  // An empty c_ counts as success; r_ is only released with this object.
  Result<void> close() override { return c_ ? c_() : Result<void>{}; }

 private:
  std::unique_ptr<io::Reader> r_;
  std::function<Result<void>()> c_;
};

// The package streams' ends of an io pipe.
class PipeReadCloser final : public ReadCloser {
 public:
  explicit PipeReadCloser(std::unique_ptr<io::PipeReader> r) : r_(std::move(r)) {}
  Result<std::size_t> read(std::span<char> buf) override { return r_->read(buf); }
  Result<void> close() override {
    r_->close();
    return {};
  }

 private:
  std::unique_ptr<io::PipeReader> r_;
};

class PipeStreamWriter final : public StreamWriter {
 public:
  explicit PipeStreamWriter(std::unique_ptr<io::PipeWriter> w) : w_(std::move(w)) {}
  Result<void> write(std::string_view data) override { return w_->write(data); }
  Result<void> close() override { return w_->close(); }
  void close_with_error(Error e) override { w_->close_with_error(std::move(e)); }

 private:
  std::unique_ptr<io::PipeWriter> w_;
};

class CappedReadCloser final : public ReadCloser {
 public:
  CappedReadCloser(std::unique_ptr<ReadCloser> r, std::uint64_t limit)
      : r_(std::move(r)), left_(limit), limit_(limit) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // Answered without touching r_, so an empty buffer at the limit neither probes nor fails.
    if (buf.empty()) return 0;
    if (left_ == 0) {
      // At the limit: the stream must end here, or it is too large.
      char probe[1];
      // One byte tells the two apart. With a limit of 100, a stream of 100 bytes gives 0 here and
      // ends, while one of 101 gives 1 and fails.
      auto n = r_->read(probe);
      if (!n) return n;
      if (*n == 0) return 0;
      return fail(Code::kFailedPrecondition,
                  "package stream is larger than " + std::to_string(limit_) + " bytes");
    }
    // Keeps *n within left_, so the subtraction cannot wrap: with 30 left and a buffer of 4096, at
    // most 30 bytes are asked for.
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    auto n = r_->read(buf);
    if (n) left_ -= *n;
    return n;
  }
  Result<void> close() override { return r_->close(); }
  std::optional<std::string> annotate() const override { return r_->annotate(); }

 private:
  std::unique_ptr<ReadCloser> r_;
  std::uint64_t left_;
  std::uint64_t limit_;
};

}  // namespace

Result<std::unique_ptr<ReadCloser>> gzip_read_closer(std::unique_ptr<ReadCloser> stream) {
  // The borrowed reader refers to the stream object and not to this unique_ptr, so moving the
  // pointer below leaves it valid.
  auto gz = tar::new_gzip_reader(borrowed_reader(*stream));
  if (!gz) return std::unexpected(std::move(gz).error());
  return std::make_unique<GzipReadCloser>(std::move(stream), std::move(*gz));
}

Result<std::unique_ptr<ReadCloser>> gzip_read_closer(std::unique_ptr<io::Reader> stream) {
  std::unique_ptr<ReadCloser> rc = std::make_unique<PlainReadCloser>(std::move(stream));
  return gzip_read_closer(std::move(rc));
}

std::unique_ptr<ReadCloser> tee_read_closer(std::unique_ptr<ReadCloser> stream,
                                            std::shared_ptr<StreamWriter> writer) {
  return std::make_unique<TeeReadCloser>(std::move(stream), std::move(writer));
}

std::unique_ptr<ReadCloser> joined_read_closer(std::unique_ptr<io::Reader> reader,
                                               std::function<Result<void>()> closer) {
  return std::make_unique<JoinedReadCloser>(std::move(reader), std::move(closer));
}

Pipe new_pipe(std::size_t capacity) {
  io::Pipe p = io::new_pipe(capacity);
  return {std::make_unique<PipeReadCloser>(std::move(p.reader)),
          std::make_shared<PipeStreamWriter>(std::move(p.writer))};
}

std::unique_ptr<ReadCloser> capped_read_closer(std::unique_ptr<ReadCloser> stream,
                                               std::uint64_t limit) {
  return std::make_unique<CappedReadCloser>(std::move(stream), limit);
}

}  // namespace velmora::vpkg
