/*
 * Provides byte streams over memory, files and other readers, and the loops that copy, collect,
 * fill from or discard them. A read may return fewer bytes than asked for, and 0 means the end, so
 * the loops go on until they see 0 or have what they need. Errors from a reader or writer are
 * passed up unchanged. Where a stream ends before the bytes a caller required, the result is
 * kDataLoss.
 */
#include "platform/io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/fs/filesystem.h"
#include "platform/fs/output.h"

namespace velmora::io {
namespace {

// Reads from a string it owns or from bytes the caller keeps alive; `view_` is what remains unread
// in both cases.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)), view_(data_) {}
  explicit StringReader(std::string_view view) : view_(view) {}
  Result<std::size_t> read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), view_.size());
    std::copy_n(view_.data(), n, buf.data());
    view_.remove_prefix(n);
    return n;
  }
  Result<void> skip(std::uint64_t n) override {
    // Tested before anything moves, so a skip that fails leaves the position as it was, unlike
    // Reader::skip, which has by then read to the end.
    if (n > view_.size()) return fail(Code::kDataLoss, "unexpected EOF");
    view_.remove_prefix(static_cast<std::size_t>(n));
    return {};
  }

 private:
  // Must stay declared before `view_`, which is built from it. A short string may keep its bytes
  // inside the object, so copying or moving a reader would leave the view pointing at the old one.
  std::string data_;
  std::string_view view_;
};

// Lets code that wants to own a reader use one that belongs to someone else: destroying this
// leaves `from_` alone, and `from_` must outlive it.
class BorrowedReader final : public Reader {
 public:
  explicit BorrowedReader(Reader& from) : from_(from) {}
  Result<std::size_t> read(std::span<char> buf) override { return from_.read(buf); }

 private:
  Reader& from_;
};

class LimitReader final : public Reader {
 public:
  LimitReader(Reader& from, std::uint64_t n) : from_(from), left_(n) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (left_ == 0) return 0;
    // Trims the request so that bytes past the limit stay in `from_` for its next user. With a
    // limit of 10 and a buffer of 4, reads from a full source give 4, 4, 2 and then 0.
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    auto n = from_.read(buf);
    if (n) left_ -= *n;
    return n;
  }

 private:
  Reader& from_;
  std::uint64_t left_;
};

// Owns the descriptor and closes it on destruction; the path is kept only for error messages.
class FileReader final : public Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }
  Result<std::size_t> read(std::span<char> buf) override {
    while (true) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal may interrupt the read before any byte arrives; that is no failure, so it tries
      // again.
      if (errno != EINTR) return std::unexpected(fs::os_error("read", path_, errno));
    }
  }
  Result<void> skip(std::uint64_t n) override {
    struct stat st {};
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    // Pipes, terminals and the like cannot seek, so their bytes are read and thrown away instead.
    if (at < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return Reader::skip(n);
    // lseek would move past the end without complaint, so the bytes left are checked first: at 40
    // in a file of 100, at most 60 can be skipped.
    if (n > static_cast<std::uint64_t>(st.st_size - at)) {
      return fail(Code::kDataLoss, "unexpected EOF");
    }
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
      return std::unexpected(fs::os_error("seek", path_, errno));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// The output-file helper as a stream: close() puts the file in place.
class OutputWriter final : public Writer {
 public:
  explicit OutputWriter(fs::OutputFile file) : file_(std::move(file)) {}
  Result<void> write(std::string_view data) override { return file_.write(data); }
  Result<void> close() override { return file_.commit(); }

 private:
  fs::OutputFile file_;
};

}  // namespace

// The fallback for readers that cannot jump. No read asks for more than `n`, so the subtraction
// cannot wrap and nothing beyond the skipped bytes is consumed.
Result<void> Reader::skip(std::uint64_t n) {
  char buf[16384];
  while (n > 0) {
    auto got = read(
        std::span<char>(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf))));
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) return fail(Code::kDataLoss, "unexpected EOF");
    n -= *got;
  }
  return {};
}

std::unique_ptr<Reader> string_reader(std::string data) {
  return std::make_unique<StringReader>(std::move(data));
}

std::unique_ptr<Reader> view_reader(std::string_view data) {
  return std::make_unique<StringReader>(data);
}

// Captures the view, not the bytes, which must outlive the opener and its readers. Each call
// starts again from the first byte.
Opener view_opener(std::string_view data) {
  return [data]() -> Result<std::unique_ptr<Reader>> { return view_reader(data); };
}

// Does not close `to`; with an output file the caller must still call close() to put it in place.
// After an error, what was already written stays written.
Result<std::uint64_t> copy(Reader& from, Writer& to) {
  std::string buf(1 << 16, '\0');
  std::uint64_t total = 0;
  while (true) {
    auto n = from.read(buf);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return total;
    if (auto w = to.write(std::string_view(buf.data(), *n)); !w) {
      return std::unexpected(std::move(w).error());
    }
    total += *n;
  }
}

Result<std::string> read_all(Reader& from, std::size_t limit) {
  std::string out;
  char buf[1 << 15];
  while (true) {
    auto n = from.read(buf);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return out;
    // Checked before appending, so `out` never exceeds the limit; a stream of exactly `limit`
    // bytes passes.
    if (out.size() + *n > limit) {
      return fail(Code::kFailedPrecondition,
                  "stream exceeds the limit of " + std::to_string(limit) + " bytes");
    }
    out.append(buf, *n);
  }
}

// An empty `buf` succeeds without a read. On failure the front of `buf` may already be
// overwritten.
Result<void> read_full(Reader& from, std::span<char> buf) {
  while (!buf.empty()) {
    auto n = from.read(buf);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return fail(Code::kDataLoss, "unexpected EOF");
    buf = buf.subspan(*n);
  }
  return {};
}

std::unique_ptr<Reader> limit_reader(Reader& from, std::uint64_t n) {
  return std::make_unique<LimitReader>(from, n);
}

std::unique_ptr<Reader> borrowed_reader(Reader& from) {
  return std::make_unique<BorrowedReader>(from);
}

Result<void> drain(Reader& from) {
  std::array<char, 32 << 10> buf;
  for (;;) {
    auto n = from.read(buf);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return {};
  }
}

Result<std::unique_ptr<Reader>> open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fs::os_error("open", path, errno));
  struct stat st {};
  // open() accepts a directory for reading and only a later read would fail, so that error is
  // reported here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fs::os_error("read", path, EISDIR));
  }
  return std::make_unique<FileReader>(fd, path);
}

// Opens the path anew on each call, so a missing file shows up then and not when the opener is
// made.
Opener file_opener(std::string path) {
  return [path = std::move(path)] { return open_file(path); };
}

Result<std::unique_ptr<Writer>> create_output_file(const std::string& path, unsigned perm) {
  auto file = fs::OutputFile::create(path, perm);
  if (!file) return std::unexpected(std::move(file).error());
  return std::make_unique<OutputWriter>(std::move(*file));
}

}  // namespace velmora::io
