#include "platform/io/capture.h"

#include <algorithm>

namespace velmora::io {
namespace {

constexpr std::size_t kSmallCapture = std::size_t{1} << 20;

// Moves what `to` holds into a string of capacity `capacity` (made fresh, so
// that the library takes the size asked for and no more).
void regrow(std::string& to, std::size_t capacity) {
  std::string grown;
  grown.reserve(capacity);
  grown.append(to);
  to.swap(grown);
}

}  // namespace

bool append_bounded(std::string& to, std::string_view data, std::size_t max) {
  if (max == 0) {
    to.append(data);
    return true;
  }
  const std::size_t room = max - std::min(max, to.size());
  const bool fits = data.size() <= room;
  if (!fits) data = data.substr(0, room);
  const std::size_t want = to.size() + data.size();
  if (want > to.capacity()) {
    regrow(to, want > kSmallCapture ? max : std::min(max, std::max(want, 2 * to.capacity())));
  }
  to.append(data);
  return fits;
}

void Tail::drop(std::size_t n) {
  to_.erase(0, n);
  dropped_ += n;
}

void Tail::append(std::string_view data) {
  if (keep_ == 0) {
    to_.append(data);
    return;
  }
  if (data.size() >= keep_) {
    dropped_ += to_.size() + data.size() - keep_;
    to_.assign(data.substr(data.size() - keep_));
    return;
  }
  to_.append(data);
  if (to_.size() > 2 * keep_) drop(to_.size() - keep_);
}

void Tail::finish() {
  if (keep_ > 0 && to_.size() > keep_) drop(to_.size() - keep_);
}

}  // namespace velmora::io
