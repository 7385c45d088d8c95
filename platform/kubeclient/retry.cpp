#include "platform/kubeclient/retry.h"

#include <condition_variable>
#include <mutex>
#include <random>

#include "platform/kubeclient/status.h"

namespace velmora::kubeclient {

Result<void> retry_on_conflict(const Ctx& ctx, const Backoff& backoff,
                               const std::function<Result<void>()>& step) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> extra(0, backoff.jitter);
  Result<void> last;
  for (int attempt = 1;; ++attempt) {
    last = step();
    if (last || !is_conflict(last.error()) || attempt >= backoff.steps) return last;
    auto pause = backoff.duration;
    if (backoff.jitter > 0) {
      pause += std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<double>(backoff.duration.count()) * extra(rng)));
    }
    auto until = std::chrono::steady_clock::now() + pause;
    if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, ctx.stop, until, [] { return false; });
    if (ctx.expired() || ctx.cancelled()) return last;
  }
}

}  // namespace velmora::kubeclient
