/*
 * Decodes and builds frames of the daemon's multiplexed format. Feeding collects a header, then
 * passes payload bytes on as they arrive, with the position kept in members so a frame may span
 * calls. The first failure in feed is stored, and later calls to feed or finish return it.
 */
#include "platform/docker/stream.h"

namespace velmora::docker {

Result<void> Demuxer::feed(std::string_view piece) {
  if (failed_) return std::unexpected(*failed_);
  auto stop = [&](Error e) -> Result<void> {
    failed_ = e;
    return std::unexpected(std::move(e));
  };
  while (!piece.empty()) {
    if (type_ < 0) {
      std::size_t take = std::min<std::size_t>(8 - header_.size(), piece.size());
      header_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (header_.size() < 8) break;
      type_ = static_cast<unsigned char>(header_[0]);
      left_ = 0;
      // High byte first: 00 01 02 03 gives 0x010203, or 66051. The cast keeps bytes above 0x7f
      // from sign-extending.
      for (int i = 4; i < 8; ++i) left_ = (left_ << 8) | static_cast<unsigned char>(header_[i]);
      header_.clear();
      if (type_ > 3)
        return stop(Error(Code::kDataLoss, "unrecognized stream type " + std::to_string(type_)));
    }
    // With length 0 this takes nothing and the frame closes in the same pass, so an empty frame
    // ending a piece is not left open for finish() to reject.
    std::size_t take = std::min<std::size_t>(left_, piece.size());
    std::string_view payload = piece.substr(0, take);
    piece.remove_prefix(take);
    left_ -= static_cast<std::uint32_t>(take);
    if (type_ == 3) {
      // The message may arrive over several pieces, so it is gathered until the frame is whole.
      error_payload_.append(payload);
    } else if (!payload.empty()) {
      auto w = (type_ == 2 ? err_ : out_).write(payload);
      if (!w) return stop(std::move(w).error());
    }
    if (left_ == 0) {
      if (type_ == 3)
        return stop(Error(Code::kInternal, "error from daemon in stream: " + error_payload_));
      type_ = -1;
    }
  }
  return {};
}

Result<void> Demuxer::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (type_ >= 0 || !header_.empty())
    return fail(Code::kDataLoss, "multiplexed stream: unexpected EOF");
  return {};
}

std::string frame(int type, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
  f.append(payload);
  return f;
}

}  // namespace velmora::docker
