#pragma once

// The multiplexed stream the daemon sends for logs and attachments of containers
// without a terminal: frames of an 8-byte header (stream type, three zero bytes,
// payload length as 4-byte big-endian) and the payload.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/io/io.h"

namespace velmora::docker {

// Splits a multiplexed stream fed in pieces of any size: types 0 (standard
// input echoed) and 1 go to `out`, 2 to `err`. A frame of type 3 fails with the
// daemon's message in it (kInternal), any other type with kDataLoss; after a
// failure every feed fails again. Writers are borrowed.
class Demuxer {
 public:
  Demuxer(io::Writer& out, io::Writer& err) : out_(out), err_(err) {}
  Result<void> feed(std::string_view piece);
  // Ends the stream: kDataLoss when it stopped inside a frame.
  Result<void> finish();

 private:
  io::Writer& out_;
  io::Writer& err_;
  std::string header_;
  std::string error_payload_;
  std::uint32_t left_ = 0;
  int type_ = -1;  // the type of the frame being read, -1 between frames
  std::optional<Error> failed_;
};

// One frame of the multiplexed format (as the daemon writes it; for tests and fakes).
std::string frame(int type, std::string_view payload);

}  // namespace velmora::docker
