#include "internal/runenv/owner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <sstream>
#include <thread>

#include "internal/runenv/docker.h"
#include "platform/docker/fake.h"
#include "platform/proc/proc.h"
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
  owner.add("first", [&](const Ctx& c) -> Result<void> {
    EXPECT_FALSE(c.cancelled());
    EXPECT_TRUE(c.deadline);
    ran.push_back("first");
    return {};
  });
  const auto gone = owner.add("gone", [&](const Ctx&) -> Result<void> {
    ran.push_back("gone");
    return {};
  });
  const auto second = owner.add("second", [&](const Ctx&) -> Result<void> {
    ran.push_back("second");
    return {};
  });
  owner.describe(second, "second, renamed");
  owner.done(gone);
  EXPECT_EQ(owner.pending(), (std::vector<std::string>{"first", "second, renamed"}));
  owner.on_signal(SIGINT);
  owner.clean_up();
  owner.clean_up();
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(owner.pending().empty());
}

// The whole list runs under one clean-up context, so a daemon that stopped
// answering holds the run's end for one clean-up timeout however many steps
// wait on it; what a step could not undo is said, each on a line of its own.
TEST(Owner, TheListSharesOneDeadlineAndSaysWhatItCouldNotUndo) {
  std::ostringstream report;
  Owner owner({.report = &report});
  std::vector<Ctx> seen;
  for (const char* what : {"network n1", "container c1", "container c2"}) {
    owner.add(what, [&seen, what](const Ctx& c) -> Result<void> {
      seen.push_back(c);
      if (std::string_view(what) == "container c1") return {};
      return fail(Code::kDeadlineExceeded, "context deadline exceeded");
    });
  }
  owner.clean_up();
  ASSERT_EQ(seen.size(), 3u);
  for (const Ctx& c : seen) {
    ASSERT_TRUE(c.deadline);
    EXPECT_EQ(c.deadline, seen.front().deadline);
    EXPECT_LE(*c.deadline - std::chrono::steady_clock::now(), kCleanupTimeout);
    EXPECT_FALSE(c.cancelled());
  }
  EXPECT_EQ(report.str(),
            "velmora: cannot remove container c2: context deadline exceeded\n"
            "velmora: cannot remove network n1: context deadline exceeded\n");
}

// What a clean-up stops gets no grace period once the run was interrupted or
// ran out of time.
TEST(Owner, CleanUpAfterAnInterruptOrTheDeadlineGivesNoGrace) {
  Owner live;
  EXPECT_FALSE(live.cleanup_ctx().no_grace);
  EXPECT_FALSE(cleanup_ctx(live.ctx()).no_grace);
  Owner interrupted;
  interrupted.on_signal(SIGINT);
  EXPECT_TRUE(interrupted.cleanup_ctx().no_grace);
  EXPECT_TRUE(cleanup_ctx(interrupted.ctx()).no_grace);
  Owner expired;
  expired.set_timeout(1ns);
  std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(expired.cleanup_ctx().no_grace);
  EXPECT_TRUE(cleanup_ctx(expired.ctx()).no_grace);
  EXPECT_TRUE(cleanup_ctx(cleanup_ctx(expired.ctx())).no_grace) << "a clean-up of a clean-up";
}

// A scope's steps are on the run's list while it holds them, and go when it
// ends, last added first; kept ones stay; steps the run's end undid first are
// not undone again.
TEST(Owner, AScopeUndoesItsStepsWhenItEnds) {
  Owner owner;
  std::vector<std::string> ran;
  auto step = [&ran](std::string what) {
    return [&ran, what](const Ctx&) -> Result<void> {
      ran.push_back(what);
      return {};
    };
  };
  owner.add("the run's", step("the run's"));
  {
    Owner::Scope scope(owner);
    scope.add("runtimes", step("runtimes"));
    scope.add("network", step("network"));
    EXPECT_EQ(owner.pending(), (std::vector<std::string>{"the run's", "runtimes", "network"}));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"network", "runtimes"}));
  EXPECT_EQ(owner.pending(), std::vector<std::string>{"the run's"});
  ran.clear();
  {
    Owner::Scope kept(owner);
    kept.add("node", step("node"));
    kept.keep();
  }
  EXPECT_EQ(ran, std::vector<std::string>{});
  EXPECT_EQ(owner.pending(), std::vector<std::string>{"the run's"});
  {
    Owner::Scope outlived(owner);
    outlived.add("container", step("container"));
    owner.clean_up();  // the run ends first
    EXPECT_EQ(ran, (std::vector<std::string>{"container", "the run's"}));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"container", "the run's"}));
}

TEST(Owner, DestructionCleansUp) {
  bool ran = false;
  {
    Owner owner;
    owner.add("x", [&](const Ctx&) -> Result<void> {
      ran = true;
      return {};
    });
  }
  EXPECT_TRUE(ran);
}

class OwnerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Interrupts the run twice, as a user who presses Ctrl-C again: the second
// signal is to end the process; an owner that does not, ends it with 3 or 4.
[[noreturn]] void interrupt_twice(const Owner& owner) {
  ::raise(SIGINT);
  std::this_thread::sleep_for(200ms);
  if (!owner.ctx().cancelled()) std::_Exit(3);
  ::raise(SIGINT);
  std::this_thread::sleep_for(5s);
  std::_Exit(4);
}

// A second signal ends the process at once and names what was left; off a
// console the process dies of the signal.
TEST_F(OwnerDeathTest, ASecondSignalEndsAtOnceAndSaysWhatItLeft) {
  EXPECT_EXIT(
      {
        Owner owner({.watch_signals = true, .report = &std::cerr});
        owner.add("container 0123abcd", [](const Ctx&) -> Result<void> { return {}; });
        owner.add(
            "runtimes", [](const Ctx&) -> Result<void> { return {}; }, Owner::Remains::kNothing);
        interrupt_twice(owner);
      },
      ::testing::KilledBySignal(SIGINT),
      "velmora: interrupted again; left behind: container 0123abcd\n");
}

// The second signal's line says what the guard removes once the process has
// gone (what carries the run's label, when the guard covers the daemon), and
// names as left behind only what nothing removes.
TEST_F(OwnerDeathTest, TheSecondSignalSaysWhatTheGuardRemoves) {
  struct Case {
    const char* name;
    bool guarded;
    const char* line;
  };
  const Case cases[] = {
      {"guarded", true,
       "velmora: interrupted again; removing after exit: containers and networks labelled "
       "io.velmora.run=r1, container gen; left behind: file kept\n"},
      {"not guarded", false,
       "velmora: interrupted again; left behind: containers and networks labelled "
       "io.velmora.run=r1, container gen, file kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          // A guard that leaves at once: only its start matters here.
          Owner owner({.run_id = "r1",
                       .watch_signals = true,
                       .report = &std::cerr,
                       .guard = proc::find_program("true")});
          docker::FakeDocker daemon;
          auto client = track_run(owner, daemon, c.guarded);
          if (!client->container_create(owner.ctx(), {.name = "gen", .config = {.image = "g"}})) {
            std::_Exit(2);
          }
          owner.add("file kept", [](const Ctx&) -> Result<void> { return {}; });
          interrupt_twice(owner);
        },
        ::testing::KilledBySignal(SIGINT), std::string("^") + c.line + "$");
  }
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
      owner.add("container 0123abcd", [](const Ctx&) -> Result<void> {
        std::cerr << "cleaned\n";
        return {};
      });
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
