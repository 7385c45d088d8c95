/*
 * Waits on a condition variable local to the call, which nothing notifies, so time or the stop
 * token ends the wait.
 */
#include "platform/ctx/sleep.h"

#include <condition_variable>
#include <mutex>

namespace velmora {

bool sleep_for(const Ctx& ctx, std::chrono::nanoseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The constant false predicate sends a spurious wake-up back to waiting.
  cv.wait_until(lock, ctx.stop, until, [] { return false; });
  return !ctx.cancelled() && !ctx.expired();
}

}  // namespace velmora
