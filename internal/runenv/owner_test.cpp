#include "internal/runenv/owner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

namespace velmora::runenv {
namespace {

using namespace std::chrono_literals;

TEST(Owner, TheFirstSignalCancelsTheRunAndSetsItsStatus) {
  struct Case {
    int signo;
    int status;
    const char* text;
  };
  const Case cases[] = {{SIGINT, 130, "interrupted"}, {SIGTERM, 143, "terminated"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Owner owner;
    const Ctx ctx = owner.ctx();
    EXPECT_FALSE(ctx.cancelled());
    owner.on_signal(c.signo);
    EXPECT_TRUE(ctx.cancelled()) << "a context taken before the signal ends too";
    EXPECT_TRUE(owner.ctx().cancelled());
    auto ok = owner.finish({});
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), c.text);
    EXPECT_EQ(errors::exit_status(ok.error()), c.status);
    auto failed = owner.finish(fail(Code::kCancelled, "failed to build: context canceled"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "failed to build: context canceled");
    EXPECT_EQ(errors::exit_status(failed.error()), c.status);
  }
  Owner quiet;
  auto kept = quiet.finish(fail(Code::kUnknown, "boom"));
  ASSERT_FALSE(kept);
  EXPECT_EQ(errors::exit_status(kept.error()), 1);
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

// A second signal ends the process at once and names what was left.
TEST_F(OwnerDeathTest, ASecondSignalEndsAtOnceAndSaysWhatItLeft) {
  EXPECT_EXIT(
      {
        Owner owner({.watch_signals = true, .report = &std::cerr});
        owner.add("container 0123abcd", [](const Ctx&) {});
        (void)owner.ctx();  // the command takes the run's context
        ::raise(SIGINT);
        std::this_thread::sleep_for(200ms);
        if (!owner.ctx().cancelled()) std::_Exit(3);
        ::raise(SIGINT);
        std::this_thread::sleep_for(5s);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(130), "velmora: interrupted again; left behind: container 0123abcd\n");
}

// A command that never took the run's context is ended at the first signal,
// after the clean-up.
TEST_F(OwnerDeathTest, ACommandThatTookNoContextEndsAtTheFirstSignal) {
  EXPECT_EXIT(
      {
        Owner owner({.watch_signals = true, .report = &std::cerr, .grace = 30s});
        owner.add("container 0123abcd", [](const Ctx&) { std::cerr << "cleaned\n"; });
        ::raise(SIGINT);
        std::this_thread::sleep_for(10s);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(130), "cleaned\n");
}

// A run that does not come back after the first signal is cleaned up and ended
// by the owner after the grace period.
TEST_F(OwnerDeathTest, TheFirstSignalWithoutAReturnStillEndsTheRun) {
  EXPECT_EXIT(
      {
        Owner owner({.watch_signals = true, .report = &std::cerr, .grace = 300ms});
        owner.add("container 0123abcd", [](const Ctx&) { std::cerr << "cleaned\n"; });
        (void)owner.ctx();  // the command takes the run's context
        ::raise(SIGTERM);
        std::this_thread::sleep_for(10s);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(143), "cleaned\n");
}

}  // namespace
}  // namespace velmora::runenv
