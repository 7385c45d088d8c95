#include "pkg/vpkg/stream.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/tar/gzip.h"

namespace velmora::vpkg {
namespace {

class GzipReadCloser final : public ReadCloser {
 public:
  GzipReadCloser(std::unique_ptr<ReadCloser> rc, std::unique_ptr<io::Reader> gzip)
      : rc_(std::move(rc)), gzip_(std::move(gzip)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    auto n = gzip_->read(buf);
    if (!n) failed_ = n.error();
    return n;
  }
  Result<void> close() override {
    gzip_.reset();
    auto closed = rc_ ? rc_->close() : Result<void>{};
    if (failed_) return std::unexpected(*failed_);
    return closed;
  }

 private:
  std::unique_ptr<ReadCloser> rc_;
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
  ~TeeReadCloser() override {
    if (!closed_) (void)close();
  }
  Result<std::size_t> read(std::span<char> buf) override {
    auto n = r_->read(buf);
    if (!n) return n;
    if (*n == 0) {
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
  Result<void> close() override { return c_ ? c_() : Result<void>{}; }

 private:
  std::unique_ptr<io::Reader> r_;
  std::function<Result<void>()> c_;
};

struct PipeState {
  explicit PipeState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  const std::size_t capacity;
  // Unbuffered: what the writer offers and the reader has not taken yet.
  std::string_view pending;
  // Buffered: what was written and not read yet, at most `capacity` bytes.
  std::string buffer;
  std::size_t offset = 0;
  bool writer_closed = false;
  std::optional<Error> writer_error;
  bool reader_closed = false;

  std::size_t available() const { return capacity ? buffer.size() - offset : pending.size(); }
};

Error closed_pipe() { return Error(Code::kFailedPrecondition, "write on closed pipe"); }

class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override { (void)close(); }
  Result<std::size_t> read(std::span<char> buf) override {
    std::unique_lock lock(s_->mu);
    if (s_->reader_closed) return fail(Code::kFailedPrecondition, "read on closed pipe");
    if (buf.empty()) return 0;
    s_->cv.wait(lock, [&] { return s_->available() > 0 || s_->writer_closed; });
    // A writer that failed ends the stream at once, whatever is still buffered.
    if (s_->writer_error) return std::unexpected(*s_->writer_error);
    const std::size_t n = std::min(buf.size(), s_->available());
    if (n == 0) return 0;
    if (s_->capacity) {
      std::memcpy(buf.data(), s_->buffer.data() + s_->offset, n);
      s_->offset += n;
      if (s_->offset == s_->buffer.size()) {
        s_->buffer.clear();
        s_->offset = 0;
      }
    } else {
      std::memcpy(buf.data(), s_->pending.data(), n);
      s_->pending.remove_prefix(n);
    }
    s_->cv.notify_all();
    return n;
  }
  Result<void> close() override {
    std::lock_guard lock(s_->mu);
    s_->reader_closed = true;
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeWriter final : public StreamWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override {
    close_with_error(Error(Code::kDataLoss, "stream closed before its end"));
  }
  Result<void> write(std::string_view data) override {
    std::unique_lock lock(s_->mu);
    while (!data.empty()) {
      if (s_->reader_closed || s_->writer_closed) return std::unexpected(closed_pipe());
      if (s_->capacity == 0) {
        s_->pending = data;
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->reader_closed; });
        if (!s_->pending.empty()) {
          s_->pending = {};  // the reader went away before taking everything
          return std::unexpected(closed_pipe());
        }
        return {};
      }
      s_->cv.wait(lock, [&] { return s_->available() < s_->capacity || s_->reader_closed; });
      if (s_->reader_closed) return std::unexpected(closed_pipe());
      const std::size_t n = std::min(data.size(), s_->capacity - s_->available());
      s_->buffer.append(data.substr(0, n));
      data.remove_prefix(n);
      s_->cv.notify_all();
    }
    return {};
  }
  Result<void> close() override {
    std::lock_guard lock(s_->mu);
    s_->writer_closed = true;
    s_->cv.notify_all();
    return {};
  }
  void close_with_error(Error e) override {
    std::lock_guard lock(s_->mu);
    if (s_->writer_closed) return;
    s_->writer_closed = true;
    s_->writer_error = std::move(e);
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class CappedReadCloser final : public ReadCloser {
 public:
  CappedReadCloser(std::unique_ptr<ReadCloser> r, std::uint64_t limit)
      : r_(std::move(r)), left_(limit), limit_(limit) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (left_ == 0) {
      // At the limit: the stream must end here, or it is too large.
      char probe[1];
      auto n = r_->read(probe);
      if (!n) return n;
      if (*n == 0) return 0;
      return fail(Code::kFailedPrecondition,
                  "package stream is larger than " + std::to_string(limit_) + " bytes");
    }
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
  auto s = std::make_shared<PipeState>(capacity);
  return {std::make_unique<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

std::unique_ptr<ReadCloser> capped_read_closer(std::unique_ptr<ReadCloser> stream,
                                               std::uint64_t limit) {
  return std::make_unique<CappedReadCloser>(std::move(stream), limit);
}

}  // namespace velmora::vpkg
