/*
 * Runs the printer over string streams in its plain and its animated mode. Plain output is
 * compared byte for byte, while animated output is replayed by screen_lines first, because the
 * number of frames drawn depends on timing and only the final screen is fixed. reporting turns a
 * list of events into the function to wrap, and expect_same_error checks that its error comes back
 * whole. The last tests cover what follows the wrapped function's return: late events are dropped
 * and no thread is left running.
 */
#include "internal/terminal/spinner_printer.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "internal/terminal/screen_emulator.h"

namespace velmora::terminal {
namespace {

using namespace std::chrono_literals;
using async::Event;
using async::EventChannel;
using async::EventStatus;
using async::kEventStatusFailure;
using async::kEventStatusStarted;
using async::kEventStatusSuccess;
using ::testing::ElementsAre;

// A wrapped error, so that a printer which rebuilt or rewrapped it would change its text or lose
// the cause.
const Error kBoom = Error::wrap(Error(Code::kNotFound, "no such image"), "pulling");

void expect_same_error(const Result<void>& got) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), kBoom.code());
  EXPECT_EQ(got.error().text(), kBoom.text());
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->text(), "no such image");
}

std::function<Result<void>(EventChannel)> reporting(std::vector<Event> events,
                                                    Result<void> result = {}) {
  // Captures by value, since the returned function outlives the parameters of this call.
  return [=](EventChannel ch) {
    for (const Event& e : events) ch.send(e);
    return result;
  };
}

TEST(SpinnerPrinterPlain, OneStepWritesTitleThenMark) {
  std::ostringstream out;
  auto printer = new_spinner_printer(out, false);
  EXPECT_TRUE(printer->wrap_with_success_spinner("Building", [] { return Result<void>{}; }));
  expect_same_error(printer->wrap_with_success_spinner(
      "Pushing", [] { return Result<void>(std::unexpected(kBoom)); }));
  EXPECT_EQ(out.str(), "Building...\n✓ Building\nPushing...\n✗ Pushing\n");
}

TEST(SpinnerPrinterPlain, OneLinePerDistinctStartAndMark) {
  const Event start_a{"A", kEventStatusStarted}, ok_a{"A", kEventStatusSuccess};
  const Event fail_a{"A", kEventStatusFailure}, ok_b{"B", kEventStatusSuccess};
  // A status other than the three the printer knows; it must print nothing and must not count as a
  // start or as the last result.
  const Event odd{"A", EventStatus{"pending"}};
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string want;
  };
  // Traced for the restart case: the start prints, the failure prints its mark, the second start
  // is a repeat and prints nothing, and success differs from the last result, so it prints too.
  const Case cases[] = {
      {"repeated start and success", {start_a, start_a, ok_a, ok_a}, "A...\n✓ A\n"},
      {"success without start", {ok_b}, "✓ B\n"},
      {"restart after failure", {start_a, fail_a, start_a, ok_a}, "A...\n✗ A\n✓ A\n"},
      {"unknown status ignored", {odd, start_a, odd, ok_a}, "A...\n✓ A\n"},
      {"nothing reported", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    EXPECT_TRUE(new_spinner_printer(out, false)->wrap_async_with_success_spinners(reporting(c.events)));
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(SpinnerPrinterPlain, AsyncReturnsTheErrorUnchangedAfterShowingEveryEvent) {
  std::ostringstream out;
  std::vector<Event> many;
  // Thirty events are more than the channel's room of 10, so this passes only if events are taken
  // out while the function is still sending.
  for (int i = 0; i < 30; ++i) many.push_back({"step " + std::to_string(i), kEventStatusStarted});
  expect_same_error(new_spinner_printer(out, false)->wrap_async_with_success_spinners(
      reporting(many, std::unexpected(kBoom))));
  EXPECT_TRUE(out.str().ends_with("step 29...\n"));
}

TEST(SpinnerPrinterConsole, OneStepEndsWithItsMark) {
  std::ostringstream out;
  auto printer = new_spinner_printer(out, true);
  EXPECT_TRUE(printer->wrap_with_success_spinner("Building", [] {
    std::this_thread::sleep_for(150ms);
    return Result<void>{};
  }));
  expect_same_error(printer->wrap_with_success_spinner(
      "Pushing", [] { return Result<void>(std::unexpected(kBoom)); }));
  EXPECT_THAT(screen_lines(out.str()), ElementsAre("✓ Building", "✗ Pushing"));
}

TEST(SpinnerPrinterConsole, AsyncShowsOneLinePerStartedText) {
  std::ostringstream out;
  // B was never started and gets no line, the second start of A adds none, and the unknown status
  // leaves C running until its failure.
  const Result<void> r = new_spinner_printer(out, true)->wrap_async_with_success_spinners(
      reporting({{"A", kEventStatusStarted},
                 {"B", kEventStatusSuccess},
                 {"A", kEventStatusStarted},
                 {"C", kEventStatusStarted},
                 {"C", EventStatus{"pending"}},
                 {"A", kEventStatusSuccess},
                 {"C", kEventStatusFailure}},
                std::unexpected(kBoom)));
  expect_same_error(r);
  EXPECT_THAT(screen_lines(out.str()), ElementsAre("✓ A", "✗ C"));
}

TEST(SpinnerPrinterConsole, NothingReportedDrawsOnlyAnEmptyLine) {
  std::ostringstream out;
  expect_same_error(new_spinner_printer(out, true)->wrap_async_with_success_spinners(
      reporting({}, std::unexpected(kBoom))));
  EXPECT_THAT(screen_lines(out.str()), ElementsAre());
  // The emulator drops empty lines at the end, so the raw bytes must show that a line break was
  // drawn.
  EXPECT_NE(out.str().find("\r\n"), std::string::npos);
}

TEST(SpinnerPrinter, EventSentAfterTheFunctionReturnedIsDropped) {
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    std::ostringstream out;
    std::thread late;
    EXPECT_TRUE(new_spinner_printer(out, pretty)->wrap_async_with_success_spinners(
        [&](EventChannel ch) {
          late = std::thread([ch] {
            std::this_thread::sleep_for(50ms);
            // Twenty sends exceed the channel's room of 10; if they were queued with no receiver
            // left, the join below would hang.
            for (int i = 0; i < 20; ++i) ch.send_event("late", kEventStatusStarted);
          });
          return Result<void>{};
        }));
    late.join();  // returns: the sends were dropped, none waited for room
    EXPECT_EQ(out.str().find("late"), std::string::npos);
  }
}

int thread_count() {
  int n = 0;
  // Counts one entry per thread of this process, skipping the names that begin with a dot; if the
  // directory cannot be opened the result is 0, which the test's check for a positive count
  // catches.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(SpinnerPrinter, NoTaskOutlivesItsCall) {
  const int before = thread_count();
  ASSERT_GT(before, 0);
  for (bool pretty : {false, true}) {
    std::ostringstream out;
    auto printer = new_spinner_printer(out, pretty);
    for (int i = 0; i < 20; ++i) {
      (void)printer->wrap_with_success_spinner("one", [] { return Result<void>{}; });
      (void)printer->wrap_async_with_success_spinners(reporting(
          {{"a", kEventStatusStarted}, {"a", kEventStatusSuccess}}, std::unexpected(kBoom)));
      auto spinner = printer->new_success_spinner("manual");
      spinner->start();
      if (i % 2) spinner->fail();  // the others end with the spinner's destruction
    }
  }
  // A joined thread may stay listed under /proc/self/task for a moment while
  // the kernel reaps it; a thread that is still running stays listed.
  int after = thread_count();
  // Polls for at most 200 times 10 ms, about 2 seconds, and stops as soon as the counts match.
  for (int i = 0; i < 200 && after != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = thread_count();
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velmora::terminal
