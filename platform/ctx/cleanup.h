#pragma once

// The context clean-up runs under.

#include <chrono>

#include "platform/ctx/ctx.h"

namespace velmora {

// How long undoing what a piece of work made (removing a container it
// created) may take once the work is over: one clean-up, or a run's whole
// clean-up list.
inline constexpr std::chrono::seconds kCleanupTimeout{5};

// The context for undoing what work under `run` made: `run`'s stop or deadline
// may be what ended the work, so neither ends the undo, which has
// kCleanupTimeout from now instead. When `run` has ended, what the undo stops
// gets no grace period (no_grace).
inline Ctx cleanup_ctx(const Ctx& run) {
  return Ctx{.deadline = std::chrono::steady_clock::now() + kCleanupTimeout,
             .stop = {},
             .no_grace = run.no_grace || run.cancelled() || run.expired()};
}

}  // namespace velmora
