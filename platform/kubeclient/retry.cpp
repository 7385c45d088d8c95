/*
 * A bounded retry loop around a step that must do its own read each time, since only a fresh read
 * can clear the conflict.
 */
#include "platform/kubeclient/retry.h"

#include <random>

#include "platform/ctx/sleep.h"
#include "platform/kubeclient/status.h"

namespace velmora::kubeclient {

Result<void> retry_on_conflict(const Ctx& ctx, const Backoff& backoff,
                               const std::function<Result<void>()>& step) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> extra(0, backoff.jitter);
  Result<void> last;
  for (int attempt = 1;; ++attempt) {
    last = step();
    // The step runs before this test, so it runs once even when steps is 0.
    if (last || !is_conflict(last.error()) || attempt >= backoff.steps) return last;
    // The base never grows: 10 ms with a draw of 0.05 pauses 10.5 ms.
    auto pause = backoff.duration;
    if (backoff.jitter > 0) {
      pause += std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<double>(backoff.duration.count()) * extra(rng)));
    }
    if (!sleep_for(ctx, pause)) return last;
  }
}

}  // namespace velmora::kubeclient
