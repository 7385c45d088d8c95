#pragma once

// The clean-ups one render registers as it goes.

#include <functional>
#include <utility>
#include <vector>

namespace velmora::render {

// The clean-ups of one render, run in reverse order of registration when the
// render ends, whichever way it ends. Never fails.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { run(); }
  void add(std::function<void()> f) { steps_.push_back(std::move(f)); }
  void run() {
    while (!steps_.empty()) {
      auto f = std::move(steps_.back());
      steps_.pop_back();
      f();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace velmora::render
