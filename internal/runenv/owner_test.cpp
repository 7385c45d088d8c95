#include "internal/runenv/owner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <sstream>
#include <thread>

#include "platform/term/signals.h"

namespace velmora::runenv {
namespace {

using namespace std::chrono_literals;

// The first signal cancels the run whether or not the command took the run's
// context yet: contexts taken before and after it end alike.
TEST(Owner, TheFirstSignalCancelsTheRun) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    Owner owner;
    const Ctx before = owner.ctx();
    EXPECT_FALSE(before.cancelled());
    EXPECT_EQ(owner.signal(), 0);
    owner.on_signal(signo);
    EXPECT_TRUE(before.cancelled()) << "a context taken before the signal ends too";
    EXPECT_TRUE(owner.ctx().cancelled());
    EXPECT_EQ(owner.signal(), signo);
  }
  Owner untouched;
  untouched.on_signal(SIGTERM);
  EXPECT_TRUE(untouched.ctx().cancelled()) << "a command that takes the context late sees it ended";
}

TEST(Owner, EveryContextDerivesFromTheRunsDeadline) {
  Owner owner;
  EXPECT_FALSE(owner.ctx().deadline);
  owner.set_timeout(50ms);
  const Ctx ctx = owner.ctx();
  ASSERT_TRUE(ctx.deadline);
  const Ctx longer = owner.with_timeout(1h);
  EXPECT_EQ(longer.deadline, ctx.deadline) << "a step cannot outlast the run";
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(owner.ctx().expired());
  owner.set_timeout(0ns);
  EXPECT_FALSE(owner.ctx().deadline);
}

TEST(Owner, CleanUpRunsLastFirstOnceWithAContextOfItsOwn) {
  Owner owner;
  std::vector<std::string> ran;
  owner.add("first", [&](const Ctx& c) {
    EXPECT_FALSE(c.cancelled());
    EXPECT_TRUE(c.deadline);
    ran.push_back("first");
  });
  const auto gone = owner.add("gone", [&](const Ctx&) { ran.push_back("gone"); });
  const auto second = owner.add("second", [&](const Ctx&) { ran.push_back("second"); });
  owner.describe(second, "second, renamed");
  owner.done(gone);
  EXPECT_EQ(owner.pending(), (std::vector<std::string>{"first", "second, renamed"}));
  owner.on_signal(SIGINT);
  owner.clean_up();
  owner.clean_up();
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(owner.pending().empty());
}

TEST(Owner, DestructionCleansUp) {
  bool ran = false;
  {
    Owner owner;
    owner.add("x", [&](const Ctx&) { ran = true; });
  }
  EXPECT_TRUE(ran);
}

class OwnerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A second signal ends the process at once and names what was left; off a
// console the process dies of the signal.
TEST_F(OwnerDeathTest, ASecondSignalEndsAtOnceAndSaysWhatItLeft) {
  EXPECT_EXIT(
      {
        Owner owner({.watch_signals = true, .report = &std::cerr});
        owner.add("container 0123abcd", [](const Ctx&) {});
        ::raise(SIGINT);
        std::this_thread::sleep_for(200ms);
        if (!owner.ctx().cancelled()) std::_Exit(3);
        ::raise(SIGINT);
        std::this_thread::sleep_for(5s);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGINT),
      "velmora: interrupted again; left behind: container 0123abcd\n");
}

// How an interrupted run ends: after its clean-up, with status 130 while a
// console line was shown (SIGINT and SIGTERM alike), otherwise by the signal
// itself; the same whether the command came back (and the tool ended the run)
// or the grace period ran out with the command still at work, having taken
// the run's context or not.
TEST_F(OwnerDeathTest, AnInterruptedRunEndsAfterItsCleanUpByTheOneRule) {
  struct Case {
    const char* name;
    int signo;
    bool console_line;
    bool comes_back;
  };
  const Case cases[] = {
      {"interrupt, plain, the command comes back", SIGINT, false, true},
      {"termination, plain, the command comes back", SIGTERM, false, true},
      {"interrupt, plain, the command never comes back", SIGINT, false, false},
      {"termination, plain, the command never comes back", SIGTERM, false, false},
      {"interrupt under a console line", SIGINT, true, true},
      {"termination under a console line", SIGTERM, true, true},
      {"termination under a console line, the command never comes back", SIGTERM, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&c] {
      std::optional<term::ConsoleLine> line;
      if (c.console_line) line.emplace();
      Owner owner({.watch_signals = true, .report = &std::cerr, .grace = 300ms});
      owner.add("container 0123abcd", [](const Ctx&) { std::cerr << "cleaned\n"; });
      ::raise(c.signo);
      if (!c.comes_back) {
        std::this_thread::sleep_for(10s);  // a command that ignores its context
        std::_Exit(4);
      }
      for (int i = 0; i < 200 && !owner.ctx().cancelled(); ++i) std::this_thread::sleep_for(10ms);
      line.reset();  // the command's spinner ends as it winds down
      owner.returned();
      if (owner.signal() != c.signo) std::_Exit(3);
      owner.end_interrupted();
    };
    if (c.console_line) {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(130), "^cleaned\n$");
    } else {
      EXPECT_EXIT(run(), ::testing::KilledBySignal(c.signo), "^cleaned\n$");
    }
  }
}

}  // namespace
}  // namespace velmora::runenv
