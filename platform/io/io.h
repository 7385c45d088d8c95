#pragma once

// Byte streams: the pull side (Reader) and the push side (Writer), so that
// archives, compressors and digests can be chained without holding a whole
// stream in memory. Streams are used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `buf.size()` bytes into `buf`. Returns 0 only at the end of the
  // stream (or for an empty `buf`); fewer bytes than asked is no sign of the end.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Skips `n` bytes; fails with kDataLoss when the stream ends first. Readers
  // that can seek override it.
  virtual Result<void> skip(std::uint64_t n);
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Result<void> write(std::string_view data) = 0;
  // Ends the stream: flushes what is buffered and writes any trailer. No write
  // may follow. The default does nothing.
  virtual Result<void> close() { return {}; }
};

// Opens a fresh reader over the same bytes each time it is called, for sources
// that are read more than once (a layer is digested, then copied).
using Opener = std::function<Result<std::unique_ptr<Reader>>()>;

// A reader over `data`, which it owns.
std::unique_ptr<Reader> string_reader(std::string data);
// A reader over bytes the caller keeps alive for the reader's lifetime.
std::unique_ptr<Reader> view_reader(std::string_view data);
// An opener of view readers over `data`, which must outlive every reader.
Opener view_opener(std::string_view data);

// Appends everything written to `out`.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Result<void> write(std::string_view data) override {
    out_.append(data);
    return {};
  }

 private:
  std::string& out_;
};

// Copies `from` to its end into `to` (without closing `to`); returns the count.
Result<std::uint64_t> copy(Reader& from, Writer& to);
// Reads `from` to its end. Fails with kFailedPrecondition when more than `limit`
// bytes come, so that no stream can take unbounded memory.
Result<std::string> read_all(Reader& from, std::size_t limit);
// Reads exactly `buf.size()` bytes; kDataLoss "unexpected EOF" when the stream ends first.
Result<void> read_full(Reader& from, std::span<char> buf);

// A reader that yields at most `n` bytes of `from` (borrowed), then the end.
std::unique_ptr<Reader> limit_reader(Reader& from, std::uint64_t n);
// A reader of `from` (borrowed), for owners that hold a unique_ptr while
// `from` stays with its own owner.
std::unique_ptr<Reader> borrowed_reader(Reader& from);
// Reads `from` to its end, discarding the bytes.
Result<void> drain(Reader& from);

// The file at `path`, read from its start. Fails with kNotFound for a missing file.
Result<std::unique_ptr<Reader>> open_file(const std::string& path);
// An opener of open_file(path).
Opener file_opener(std::string path);

// The output file at `path` as a stream, written as fs::OutputFile writes (see
// platform/fs/output.h); close() commits it. A writer destroyed without a successful
// close leaves no temporary and the old file untouched.
Result<std::unique_ptr<Writer>> create_output_file(const std::string& path, unsigned perm);

}  // namespace velmora::io
