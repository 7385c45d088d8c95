#pragma once

// Capturing a stream into memory under a bound: the whole stream up to a
// size (what a caller parses), or only its last bytes (what a report quotes).

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::io {

// Appends `data` to `to`, which is never to hold more than `max` bytes (0: no
// bound). Returns false when `data` did not fit; what fit was appended. Its
// capacity never passes the bound: a capture that grows past a megabyte takes
// the bound as its capacity at once (address space that becomes memory only
// as the bytes arrive), so that it is not copied again at each doubling nor
// grows to twice the bound.
bool append_bounded(std::string& to, std::string_view data, std::size_t max);

// Keeps in `to` the last `keep` bytes of what is appended (0: all of it),
// holding at most twice that in between, and counts what it dropped.
class Tail {
 public:
  Tail(std::string& to, std::size_t keep) : to_(to), keep_(keep) {}
  void append(std::string_view data);
  // Cuts what is held to the last `keep` bytes; then `to` is the tail.
  void finish();
  // The bytes before the tail that are not kept.
  std::size_t dropped() const { return dropped_; }

 private:
  void drop(std::size_t n);

  std::string& to_;
  std::size_t keep_;
  std::size_t dropped_ = 0;
};

}  // namespace velmora::io
