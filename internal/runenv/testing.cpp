/*
 * Moves a test clock by hand; one mutex guards the time, so threads may read it during an advance.
 */
#include "internal/runenv/testing.h"

namespace velmora::runenv::testing {

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return at_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  at_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace velmora::runenv::testing
