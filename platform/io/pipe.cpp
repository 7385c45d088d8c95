/*
 * Connects one writer and one reader through a shared state guarded by a mutex and a single
 * condition variable. With a capacity, bytes are copied into a buffer and out again; without one,
 * the reader copies straight from the writer's memory while the writer waits. Each change that
 * could free the other end is followed by a notify, and both ends recheck their condition on
 * waking.
 */
#include "platform/io/pipe.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::io {
namespace {

struct PipeState {
  explicit PipeState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  const std::size_t capacity;
  // Unbuffered: what the writer offers and the reader has not taken yet.
  std::string_view pending;
  // Buffered: what was written and not read yet, at most `capacity` bytes.
  std::string buffer;
  // Index of the first unread byte in `buffer`; bytes before it are already taken and are dropped
  // once the reader has caught up.
  std::size_t offset = 0;
  bool writer_closed = false;
  std::optional<Error> writer_error;
  bool reader_closed = false;

  std::size_t available() const { return capacity ? buffer.size() - offset : pending.size(); }
};

Error closed_pipe() { return Error(Code::kFailedPrecondition, "write on closed pipe"); }

class StateReader final : public PipeReader {
 public:
  explicit StateReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~StateReader() override { close(); }
  Result<std::size_t> read(std::span<char> buf) override {
    std::unique_lock lock(s_->mu);
    if (s_->reader_closed) return fail(Code::kFailedPrecondition, "read on closed pipe");
    if (buf.empty()) return 0;
    s_->cv.wait(lock, [&] { return s_->available() > 0 || s_->writer_closed; });
    // Checked before the data, so a failure overtakes bytes that are still unread.
    if (s_->writer_error) return std::unexpected(*s_->writer_error);
    const std::size_t n = std::min(buf.size(), s_->available());
    // The wait ended with nothing available, so the writer has closed cleanly and this is the end
    // of the stream.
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
  void close() override {
    std::lock_guard lock(s_->mu);
    s_->reader_closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class StateWriter final : public PipeWriter {
 public:
  explicit StateWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~StateWriter() override {
    // Does nothing after close() or an earlier failure, as the first ending stands.
    close_with_error(Error(Code::kDataLoss, "stream closed before its end"));
  }
  Result<void> write(std::string_view data) override {
    std::unique_lock lock(s_->mu);
    while (!data.empty()) {
      if (s_->reader_closed || s_->writer_closed) return std::unexpected(closed_pipe());
      if (s_->capacity == 0) {
        // Only a view of the caller's bytes is shared. That holds because write() does not return
        // until the reader has emptied the view or it is withdrawn below.
        s_->pending = data;
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return s_->pending.empty() || s_->reader_closed; });
        // A reader that took everything and then closed still counts as a successful write.
        if (!s_->pending.empty()) {
          s_->pending = {};  // the reader went away before taking everything
          return std::unexpected(closed_pipe());
        }
        return {};
      }
      s_->cv.wait(lock, [&] { return s_->available() < s_->capacity || s_->reader_closed; });
      if (s_->reader_closed) return std::unexpected(closed_pipe());
      // Fills whatever room there is and loops for the rest: with capacity 7 and an empty buffer,
      // a 10-byte write appends 7, waits for a read, then goes on with the other 3.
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

}  // namespace

Pipe new_pipe(std::size_t capacity) {
  // Both ends share ownership, so either may be destroyed first while the other still reads the
  // closed flags.
  auto state = std::make_shared<PipeState>(capacity);
  return {std::make_unique<StateReader>(state), std::make_unique<StateWriter>(state)};
}

}  // namespace velmora::io
