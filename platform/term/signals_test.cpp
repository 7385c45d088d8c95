#include "platform/term/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::term {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 200 && v.load() != want; ++i) std::this_thread::sleep_for(5ms);
  return v.load() == want;
}

TEST(SignalWatch, EveryLiveWatchSeesTheSignalThenDefaultsReturn) {
  std::atomic<int> first{0}, second{0};
  {
    SignalWatch a([&](int s) { first = s; });
    {
      SignalWatch b([&](int s) { second = s; });
      ::raise(SIGTERM);
      EXPECT_TRUE(wait_for(first, SIGTERM));
      EXPECT_TRUE(wait_for(second, SIGTERM));
    }
    ::raise(SIGINT);  // still watched by `a`
    EXPECT_TRUE(wait_for(first, SIGINT));
  }
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalWatchDeathTest, SignalAfterTheWatchHasItsDefaultEffect) {
  EXPECT_EXIT(
      {
        { SignalWatch w([](int) {}); }
        ::raise(SIGINT);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace velmora::term
