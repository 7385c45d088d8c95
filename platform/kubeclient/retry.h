#pragma once

// Retrying a read-modify-write when the object changed between the read and
// the write: the server refuses the write with a conflict, and the step is run
// again from its read.

#include <chrono>
#include <functional>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"

namespace velmora::kubeclient {

struct Backoff {
  int steps = 5;  // attempts in all
  std::chrono::nanoseconds duration = std::chrono::milliseconds(10);  // each pause
  double jitter = 0.1;  // a random extra of up to this fraction of a pause
};

// Runs `step` until it succeeds, fails with anything but a conflict
// (is_conflict), or has run backoff.steps times; returns its last result. No
// pause follows the last attempt; an ended `ctx` ends the pauses early and
// returns the last conflict.
Result<void> retry_on_conflict(const Ctx& ctx, const Backoff& backoff,
                               const std::function<Result<void>()>& step);

}  // namespace velmora::kubeclient
