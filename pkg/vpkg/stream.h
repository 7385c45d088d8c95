#pragma once

// Stream wrappers of the package cache and the package client: gzip reading,
// a tee into a second stream, a reader joined with another closer, an
// unbuffered in-memory pipe, and a size cap that refuses what lies beyond it.
// Each stream is used by one task at a time; the two ends of a pipe by two.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "pkg/vpkg/parser/stream.h"
#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::vpkg {

using parser::ReadCloser;

// The writing end of a stream whose reader must tell a stream that ended from
// one that was cut short.
class StreamWriter : public io::Writer {
 public:
  // Ends the stream in failure: the reader's next read fails with `e`.
  virtual void close_with_error(Error e) = 0;
};

// The decompressed bytes of `stream` (owned). The gzip header is read at once:
// a stream that is not gzip fails here with the gzip reader's error. Several
// members read as one stream; a damaged or truncated member fails the read.
// close() closes `stream`.
Result<std::unique_ptr<ReadCloser>> gzip_read_closer(std::unique_ptr<ReadCloser> stream);
// The same over a plain reader, which close() drops.
Result<std::unique_ptr<ReadCloser>> gzip_read_closer(std::unique_ptr<io::Reader> stream);

// Every byte read from `stream` is first written to `writer`; a failed write
// fails the read. close() closes `stream`, then ends `writer`: with close()
// when a read of `stream` reached its end, else with close_with_error, so the
// other side never takes a stream cut short for a whole one. The error of
// closing `stream` wins over the writer's.
std::unique_ptr<ReadCloser> tee_read_closer(std::unique_ptr<ReadCloser> stream,
                                            std::shared_ptr<StreamWriter> writer);

// Reads from `reader`; close() calls `closer` and returns its result.
std::unique_ptr<ReadCloser> joined_read_closer(std::unique_ptr<io::Reader> reader,
                                               std::function<Result<void>()> closer);

// An in-memory pipe. Without a capacity each write waits until the reader has
// taken all of it; with one, a write waits only while `capacity` bytes are
// unread. Reading after the writer closed gives what is left, then the end;
// after close_with_error, that error at once. Writing after the reader closed
// fails with kFailedPrecondition "write on closed pipe"; reading after close
// fails too.
struct Pipe {
  std::unique_ptr<ReadCloser> reader;
  std::shared_ptr<StreamWriter> writer;
};
Pipe new_pipe(std::size_t capacity = 0);

// The largest package stream the client reads: 200 MiB.
inline constexpr std::uint64_t kMaxPackageSize = 209'715'200;

// At most `limit` bytes of `stream` (owned). A stream with more fails the
// read that would pass the limit with kFailedPrecondition "package stream is
// larger than N bytes", so an oversized stream is never taken for a shorter
// one. close() closes `stream`.
std::unique_ptr<ReadCloser> capped_read_closer(std::unique_ptr<ReadCloser> stream,
                                               std::uint64_t limit);

using io::borrowed_reader;
using io::drain;

}  // namespace velmora::vpkg
