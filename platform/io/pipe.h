#pragma once

// An in-memory pipe between two tasks: one writes, the other reads. Without a
// capacity each write waits until the reader has taken all of it; with one, a
// write waits only while `capacity` bytes are unread.

#include <cstddef>
#include <memory>

#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::io {

class PipeReader : public Reader {
 public:
  // Stops reading: the writer's next write fails with kFailedPrecondition
  // "write on closed pipe", and so does a read after it. Destroying the reader
  // closes it.
  virtual void close() = 0;
};

class PipeWriter : public Writer {
 public:
  // Ends the stream in failure: the reader's next read fails with `e`, at once,
  // whatever is still buffered. Destroying a writer that was not closed ends
  // the stream with kDataLoss "stream closed before its end", so the reader
  // never takes a stream cut short for a whole one.
  virtual void close_with_error(Error e) = 0;
};

// The two ends. After close() of the writer the reader gets what is left, then
// the end of the stream. Each end is used by one task at a time.
struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};
Pipe new_pipe(std::size_t capacity = 0);

}  // namespace velmora::io
