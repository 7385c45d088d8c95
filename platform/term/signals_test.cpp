/*
 * Raises real signals in the test process, or in a child where the process is expected to die, and
 * checks who sees them and what stays behind. Watches are nested to show that the handlers remain
 * until the last one ends. The death tests check the exit status or the fatal signal a parent
 * would see.
 */
#include "platform/term/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora::term {
namespace {

using namespace std::chrono_literals;

// Polls for up to about a second, since a watch's callback runs on its own thread and may come
// after raise() has returned.
bool wait_for(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 200 && v.load() != want; ++i) std::this_thread::sleep_for(5ms);
  return v.load() == want;
}

TEST(SignalWatch, EveryLiveWatchSeesTheSignalThenDefaultsReturn) {
  // Declared before the watches, so they outlive the threads that write to them.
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
  // A null new action makes sigaction() only report the current one.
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

TEST(ConsoleLine, IsShownWhileOneLives) {
  // A signal that came under a console line would also count as shown, for good; the signals
  // raised above came with none alive.
  EXPECT_FALSE(console_line_shown());
  {
    ConsoleLine a;
    {
      ConsoleLine b;
      EXPECT_TRUE(console_line_shown());
    }
    // Lines are counted, so the end of the inner one does not hide the outer one.
    EXPECT_TRUE(console_line_shown());
  }
  EXPECT_FALSE(console_line_shown());
}

// An interrupted run ends with 130 while a console line was shown, SIGINT and SIGTERM
// alike; otherwise it dies of the signal itself, also while a watch holds the signal's
// handler.
TEST(EndInterruptedDeathTest, StatusUnderAConsoleLineElseDeathBySignal) {
  // This style runs the child by starting the test binary afresh, which suits code that starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int signo;
    bool console_line;
  };
  for (const Case& c : {Case{SIGINT, true}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(c.signo);
    EXPECT_EXIT(end_interrupted(c.signo, c.console_line), ::testing::ExitedWithCode(130), "");
  }
  for (const Case& c : {Case{SIGINT, false}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(c.signo);
    EXPECT_EXIT(
        {
          SignalWatch watch([](int) {});
          end_interrupted(c.signo, c.console_line);
        },
        ::testing::KilledBySignal(c.signo), "");
  }
}

}  // namespace
}  // namespace velmora::term
