/*
 * Runs groups of small tasks on real threads and checks the limit, the cancellation and the error
 * that wait() gives. Tasks report through atomics, and those that wait for a condition do so
 * through eventually(), which gives up after 10 seconds so that a broken group fails a test and
 * does not hang it.
 */
#include "platform/task/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::task {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Group, RunsAtMostLimitTasksAtOnce) {
  // The counters are declared before the group, so they outlive it: its destructor joins threads
  // that still use them.
  std::atomic<int> running = 0, peak = 0, done = 0;
  Group g(Ctx{}, 3);
  for (int i = 0; i < 12; ++i) {
    g.go([&](const Ctx&) -> Result<void> {
      int now = ++running;
      int p = peak.load();
      // A failed exchange loads the current peak into p, so the loop ends once this task's count
      // is stored or a higher one is there.
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      std::this_thread::sleep_for(5ms);
      --running;
      ++done;
      return {};
    });
  }
  ASSERT_TRUE(g.wait());
  EXPECT_EQ(done.load(), 12);
  EXPECT_LE(peak.load(), 3);
}

TEST(Group, TasksRunSideBySide) {
  // Three tasks that each wait for all three to have started: they finish
  // only when the group runs them at the same time.
  std::atomic<int> started = 0;
  Group g(Ctx{}, 3);
  for (int i = 0; i < 3; ++i) {
    g.go([&](const Ctx&) -> Result<void> {
      ++started;
      if (!eventually([&] { return started.load() == 3; }))
        return fail(Code::kDeadlineExceeded, "the others never started");
      return {};
    });
  }
  EXPECT_TRUE(g.wait());
}

TEST(Group, FirstErrorCancelsTheOthersAndStopsNewOnes) {
  std::atomic<int> cancelled = 0, started = 0;
  // The limit must be 3: the first two tasks end only on cancellation, so with a lower limit the
  // failing task would have to wait for them.
  Group g(Ctx{}, 3);
  for (int i = 0; i < 2; ++i) {
    g.go([&](const Ctx& ctx) -> Result<void> {
      ++started;
      if (!eventually([&] { return ctx.cancelled(); }))
        return fail(Code::kInternal, "never cancelled");
      ++cancelled;
      return fail(Code::kCancelled, "cancelled");
    });
  }
  g.go([&](const Ctx&) -> Result<void> {
    ++started;
    return fail(Code::kNotFound, "blob sha256:abc is not there");
  });
  // Without this wait the next go() could come before the failure and start its task.
  ASSERT_TRUE(eventually([&] { return g.cancelled(); }));
  g.go([&](const Ctx&) -> Result<void> {
    ++started;
    return {};
  });
  auto r = g.wait();
  ASSERT_FALSE(r);
  // The two cancelled tasks also return errors, but later; kNotFound must not be replaced by
  // theirs.
  EXPECT_EQ(r.error().code(), Code::kNotFound) << r.error().text();
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_EQ(started.load(), 3);
}

TEST(Group, ParentCancellationReachesTheTasks) {
  std::stop_source parent;
  Ctx ctx;
  ctx.stop = parent.get_token();
  std::atomic<bool> saw = false;
  Group g(ctx, 2);
  g.go([&](const Ctx& c) -> Result<void> {
    saw = eventually([&] { return c.cancelled(); });
    // The task itself succeeds, so the kCancelled from wait() can only come from the parent.
    return {};
  });
  parent.request_stop();
  auto r = g.wait();
  EXPECT_TRUE(saw.load());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kCancelled);
}

TEST(Group, LimitBelowOneRunsOneAtATime) {
  std::atomic<int> running = 0, peak = 0;
  Group g(Ctx{}, 0);
  for (int i = 0; i < 4; ++i) {
    g.go([&](const Ctx&) -> Result<void> {
      int now = ++running;
      if (now > peak) peak = now;
      std::this_thread::sleep_for(2ms);
      --running;
      return {};
    });
  }
  ASSERT_TRUE(g.wait());
  EXPECT_EQ(peak.load(), 1);
}

// What a task makes may keep its context for later reads (a remote image
// reads its layers when asked): once every task has ended, the group going
// away leaves that context alone; a task still running is stopped.
TEST(Group, EndingTheGroupStopsOnlyTasksStillRunning) {
  Ctx kept;
  {
    Group g(Ctx{}, 2);
    g.go([&](const Ctx& ctx) -> Result<void> {
      // wait() joins the thread before `kept` is read, so the plain copy needs no lock.
      kept = ctx;
      return {};
    });
    ASSERT_TRUE(g.wait());
  }
  EXPECT_FALSE(kept.cancelled());

  std::atomic<bool> stopped = false;
  std::atomic<bool> started = false;
  {
    Group g(Ctx{}, 1);
    g.go([&](const Ctx& ctx) -> Result<void> {
      started = true;
      while (!ctx.cancelled()) std::this_thread::sleep_for(1ms);
      stopped = true;
      return {};
    });
    // Makes sure the task is in its loop when the scope ends. The destructor then requests the
    // stop and joins, so `stopped` is settled when it is read.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace velmora::task
