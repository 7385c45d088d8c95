#pragma once

// The operating system the tool is built for. The few behaviours that belong
// to one system ask this query, and only this query, so that they can be found
// in one place and tested on any machine: a test of a behaviour of another
// system makes the query answer that system for its duration.

namespace velmora::target {

enum class System { kLinux, kWindows };

// The system this build targets, unless a ForcedSystem says otherwise.
// Thread-safe.
System system();

// Makes system() answer `forced` until it goes, then what it answered before.
// For tests; one at a time.
class ForcedSystem {
 public:
  explicit ForcedSystem(System forced);
  ~ForcedSystem();
  ForcedSystem(const ForcedSystem&) = delete;
  ForcedSystem& operator=(const ForcedSystem&) = delete;

 private:
  int previous_;
};

}  // namespace velmora::target
