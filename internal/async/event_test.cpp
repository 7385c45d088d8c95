/*
 * Checks the channel's blocking rules from the outside: what an absent handle does, the order of
 * events, a full queue and closing. The two blocking cases run a second thread as the sender while
 * the test thread reads or closes. Each joins its sender before the final checks, so a sender that
 * is not woken shows as a hang.
 */
#include "internal/async/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::async {
namespace {

using namespace std::chrono_literals;

TEST(EventChannel, AbsentChannelIgnoresSendsAtOnce) {
  EventChannel none;
  EXPECT_FALSE(none);
  // Nobody reads here, so a handle that queued with the usual room of 10 would block on the 11th
  // send.
  for (int i = 0; i < 100; ++i) none.send_event("x", kEventStatusStarted);
  EXPECT_EQ(none.receive(), std::nullopt);
  none.close();
}

TEST(EventChannel, KeepsOrderAndDrainsAfterClose) {
  EventChannel ch(kEventChannelCapacity);
  ch.send_event("a", kEventStatusStarted);
  ch.send_event("a", kEventStatusSuccess);
  ch.close();
  EXPECT_EQ(ch.receive(), (Event{"a", kEventStatusStarted}));
  EXPECT_EQ(ch.receive(), (Event{"a", kEventStatusSuccess}));
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(EventChannel, SenderWaitsWhileFull) {
  EventChannel ch(kEventChannelCapacity);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 11; ++i) {
      ch.send_event(std::to_string(i), kEventStatusStarted);
      ++sent;
    }
  });
  // Room for 10, however slowly this machine schedules the sender; the 11th
  // still waits a while later.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (sent.load() < 10 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 10);
  EXPECT_EQ(ch.receive()->text, "0");
  sender.join();
  EXPECT_EQ(sent.load(), 11);
}

TEST(EventChannel, SendAfterCloseIsDroppedAndWakesAWaitingSender) {
  EventChannel ch(1);
  ch.send_event("kept", kEventStatusStarted);
  std::thread blocked([&] { ch.send_event("dropped", kEventStatusStarted); });
  // Gives the thread time to block on the full queue; if it is slower, its send finds the channel
  // closed and the results are the same.
  std::this_thread::sleep_for(20ms);
  ch.close();
  blocked.join();
  ch.send_event("late", kEventStatusSuccess);
  EXPECT_EQ(ch.receive()->text, "kept");
  EXPECT_EQ(ch.receive(), std::nullopt);
}

}  // namespace
}  // namespace velmora::async
