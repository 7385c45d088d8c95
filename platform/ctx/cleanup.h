#pragma once

// The context clean-up runs under.

#include <chrono>

#include "platform/ctx/ctx.h"

namespace velmora {

// The context for undoing what work under `run` made (removing a container it
// created): `run`'s stop or deadline may be what ended the work, so neither
// ends the undo, which has a deadline `d` from now instead.
inline Ctx cleanup_ctx(const Ctx& /*run*/, std::chrono::steady_clock::duration d) {
  return Ctx{.deadline = std::chrono::steady_clock::now() + d, .stop = {}};
}

}  // namespace velmora
