#pragma once

// What every blocking operation is given: an optional deadline and a stop token,
// so a caller can bound or cancel it without a second variant of each function.

#include <chrono>
#include <optional>
#include <stop_token>

namespace velmora {

struct Ctx {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;
  // Set on the context of a clean-up whose work was interrupted or ran out of
  // time (cleanup_ctx): what it stops is ended at once, without a grace period.
  bool no_grace = false;

  // A context whose deadline is `d` from now (or the parent's, when earlier).
  Ctx with_timeout(std::chrono::steady_clock::duration d) const {
    Ctx c = *this;
    auto at = std::chrono::steady_clock::now() + d;
    if (!c.deadline || at < *c.deadline) c.deadline = at;
    return c;
  }
  bool expired() const {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
  }
  bool cancelled() const { return stop.stop_requested(); }
};

}  // namespace velmora
