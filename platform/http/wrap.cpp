/*
 * Puts one behaviour in front of another transport: a token bucket that delays requests, or a
 * debug line with the outcome and time of each call. Both wrappers own the transport they are
 * given and hand it the context and request unchanged, so they can be stacked in either order.
 * With logging outermost, the logged duration includes the wait for a token.
 */
#include "platform/http/wrap.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace velmora::http {
namespace {

using Clock = std::chrono::steady_clock;

class RateLimited final : public Transport {
 public:
  // The bucket starts full, so a first burst goes without waiting. A burst below 1 counts as 1
  // here and in reserve().
  RateLimited(std::unique_ptr<Transport> next, RateLimit limit)
      : next_(std::move(next)), limit_(limit), tokens_(std::max(1, limit.burst)),
        last_(Clock::now()) {}

  Result<Response> round_trip(const Ctx& ctx, const Request& request) override {
    // Skipping the bucket for a rate of zero or less also keeps reserve() from dividing by zero.
    if (limit_.qps > 0) {
      auto ready = reserve();
      if (ctx.deadline && ready > *ctx.deadline) {
        return fail(Code::kDeadlineExceeded,
                    request.method + " " + shown_url(request.url) +
                        ": client rate limiter Wait returned an error: rate: Wait(n=1) would "
                        "exceed context deadline");
      }
      // Sleeps at most 50 ms at a time so that a cancellation is noticed soon. If `ready` passes
      // between the test and the sleep, the duration is negative and sleep_for returns at once.
      while (Clock::now() < ready) {
        if (ctx.cancelled()) return fail(Code::kCancelled, "context canceled");
        std::this_thread::sleep_for(std::min<Clock::duration>(ready - Clock::now(),
                                                              std::chrono::milliseconds(50)));
      }
    }
    return next_->round_trip(ctx, request);
  }

 private:
  // Takes a token and answers when it may be used.
  Clock::time_point reserve() {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    double burst = std::max(1, limit_.burst);
    tokens_ = std::min(burst, tokens_ + std::chrono::duration<double>(now - last_).count() *
                                            static_cast<double>(limit_.qps));
    last_ = now;
    // The count may go below zero, and that debt is the queue: at 5 a second, a caller that leaves
    // -1 waits 0.2 s and the next, leaving -2, waits 0.4 s. The lock covers only this arithmetic,
    // not the sleep.
    tokens_ -= 1;
    if (tokens_ >= 0) return now;
    return now + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(-tokens_ / static_cast<double>(limit_.qps)));
  }

  std::unique_ptr<Transport> next_;
  RateLimit limit_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

class Logging final : public Transport {
 public:
  Logging(std::unique_ptr<Transport> next, std::shared_ptr<log::Logger> logger)
      : next_(std::move(next)), logger_(std::move(logger)) {}

  Result<Response> round_trip(const Ctx& ctx, const Request& request) override {
    auto start = Clock::now();
    auto response = next_->round_trip(ctx, request);
    // Cuts the time to whole milliseconds, so 12.7 ms is logged as 12 ms.
    auto took = log::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)));
    if (response) {
      logger_->debug("HTTP request", {{"method", request.method},
                                      {"url", shown_url(request.url)},
                                      {"status", response->status},
                                      {"duration", took}});
    } else {
      logger_->debug("HTTP request failed", {{"method", request.method},
                                             {"url", shown_url(request.url)},
                                             {"error", response.error().text()},
                                             {"duration", took}});
    }
    return response;
  }

 private:
  std::unique_ptr<Transport> next_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace

std::unique_ptr<Transport> new_rate_limited(std::unique_ptr<Transport> next, RateLimit limit) {
  return std::make_unique<RateLimited>(std::move(next), limit);
}

std::unique_ptr<Transport> new_logging(std::unique_ptr<Transport> next,
                                       std::shared_ptr<log::Logger> logger) {
  return std::make_unique<Logging>(std::move(next), std::move(logger));
}

}  // namespace velmora::http
