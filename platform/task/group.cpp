#include "platform/task/group.h"

#include <utility>

namespace velmora::task {

Group::Group(const Ctx& ctx, int limit)
    : ctx_(ctx), limit_(limit < 1 ? 1 : limit), parent_stop_(ctx.stop) {
  ctx_.stop = source_.get_token();
  if (ctx.stop.stop_possible())
    parent_.emplace(ctx.stop, std::function<void()>([this] { source_.request_stop(); }));
}

Group::~Group() {
  {
    // Only tasks still running are stopped: the context of a task that ended
    // stays as it was, since what the task made may keep it for later reads.
    std::lock_guard lock(mu_);
    if (running_ > 0) source_.request_stop();
  }
  (void)wait();
  parent_.reset();
}

void Group::go(std::function<Result<void>(const Ctx&)> fn) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ < limit_ || source_.stop_requested(); });
  if (source_.stop_requested()) return;
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    Result<void> r = fn(ctx_);
    std::lock_guard done(mu_);
    if (!r && !first_) {
      first_ = std::move(r).error();
      source_.request_stop();
    }
    --running_;
    cv_.notify_all();
  });
}

Result<void> Group::wait() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  if (first_) return std::unexpected(*first_);
  if (parent_stop_.stop_requested()) return fail(Code::kCancelled, "cancelled");
  return {};
}

}  // namespace velmora::task
