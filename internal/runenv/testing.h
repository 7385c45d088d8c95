#pragma once

// Test doubles of the run environment's clients that no platform module
// ships: a clock. (The process runner's and the Docker client's doubles live
// beside their interfaces: platform/proc/fake.h, platform/docker/fake.h.)

#include <chrono>
#include <mutex>

#include "internal/runenv/environment.h"

namespace velmora::runenv::testing {

// A clock that stands still until a test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point now() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point at_;
};

}  // namespace velmora::runenv::testing
