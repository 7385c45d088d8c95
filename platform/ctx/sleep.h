#pragma once

// Waiting that a context can cut short.

#include <chrono>

#include "platform/ctx/ctx.h"

namespace velmora {

// Waits for `d`, or until the context's deadline passes or its stop token
// fires, whichever comes first. True when the whole wait passed and the
// context has not ended.
bool sleep_for(const Ctx& ctx, std::chrono::nanoseconds d);

}  // namespace velmora
