#pragma once

// A group of tasks run on their own threads, at most `limit` at a time, where
// the first failure cancels the rest: every task gets a context whose stop
// token is requested once a task fails (or the parent context is cancelled),
// and wait() gives that first error.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"

namespace velmora::task {

class Group {
 public:
  // `limit` < 1 counts as 1. The tasks' contexts keep `ctx`'s deadline.
  Group(const Ctx& ctx, int limit);
  // Cancels the tasks still running and waits for them. When every task has
  // ended, their context is left uncancelled.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs `fn` on a thread of its own, first waiting while `limit` tasks run.
  // Once the group is cancelled, `fn` is not started.
  void go(std::function<Result<void>(const Ctx&)> fn);
  // Waits for every task; the first error, if any.
  Result<void> wait();
  // Whether a task failed or the parent was cancelled.
  bool cancelled() const { return source_.stop_requested(); }

 private:
  Ctx ctx_;
  int limit_;
  std::stop_token parent_stop_;
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> parent_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::optional<Error> first_;
  std::vector<std::jthread> threads_;
};

}  // namespace velmora::task
