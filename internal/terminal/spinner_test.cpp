/*
 * Tests the spinners in two ways: ticks fed straight into the model with view() compared after
 * each step, and the real loop run into a stream whose bytes screen_lines() turns back into
 * visible lines. The first way needs neither thread nor clock. Signal handling is tested in child
 * processes, because there the spinner's process itself ends.
 */
#include "internal/terminal/spinner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "internal/terminal/screen_emulator.h"

namespace velmora::terminal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const term::Renderer kPlain(term::ColorProfile::kAscii, true);

std::string frame(std::size_t i) { return std::string(kSpinnerFrames[i % 8]); }

void tick(term::Model& m) { m.update(TickMsg{std::chrono::system_clock::now()}); }

// Tick 8 shows frame 0 again and tick 9 shows index 9 % 8 = 1. A message of another type must
// leave the frame where it is.
TEST(SuccessSpinner, FramesAdvancePerTickAndWrapAfterTheEighth) {
  std::ostringstream out;
  SuccessSpinner s(out, "Building", kPlain);
  EXPECT_EQ(s.view(), frame(0) + " Building");  // the frame's blank, then this blank
  for (std::size_t i = 1; i <= 9; ++i) {
    tick(s);
    EXPECT_EQ(s.view(), frame(i) + " Building") << i;
  }
  s.update(std::string("not a tick"));
  EXPECT_EQ(s.view(), frame(9) + " Building");
}

TEST(SuccessSpinner, MarksTitleAndLogLines) {
  std::ostringstream out;
  SuccessSpinner ok(out, "a", kPlain);
  ok.update_text("b");
  ok.logf("pulled {} layers", 3);
  ok.logf("done");
  ok.success();  // never started: only records
  EXPECT_EQ(ok.view(), "✓ b\nℹ️ pulled 3 layers\nℹ️ done\n");
  SuccessSpinner bad(out, "c", kPlain);
  bad.fail();
  EXPECT_EQ(bad.view(), "✗ c");
  EXPECT_EQ(out.str(), "");
}

// The escape encloses the frame or mark alone, so the title keeps the terminal's own colour. The
// renderer's second argument selects between the two colours expected here.
TEST(SuccessSpinner, FramesAndMarksInTheBrandColour) {
  std::ostringstream out;
  SuccessSpinner dark(out, "t", term::Renderer(term::ColorProfile::kTrueColor, true));
  EXPECT_EQ(dark.view(), "\x1b[38;2;53;208;186m" + frame(0) + "\x1b[0m t");
  SuccessSpinner light(out, "t", term::Renderer(term::ColorProfile::kTrueColor, false));
  light.success();
  EXPECT_EQ(light.view(), "\x1b[38;2;24;61;84m✓\x1b[0m t");
}

TEST(SuccessSpinner, StartedThenSucceededLeavesExactlyOneLine) {
  std::ostringstream out;
  SuccessSpinner s(out, "Pushing", kPlain);
  s.start();
  // Two ticks drawn, however slowly this machine schedules the loop.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (s.view() == frame(0) + " Pushing" || s.view() == frame(1) + " Pushing") {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the spinner never ticked twice";
    std::this_thread::sleep_for(10ms);
  }
  s.success();
  // Read after success(), since a running spinner may still write to the stream. The raw bytes
  // keep overdrawn frames that the replayed screen no longer shows.
  const std::string bytes = out.str();
  EXPECT_THAT(screen_lines(bytes), ElementsAre("✓ Pushing"));
  EXPECT_NE(bytes.find(frame(1) + " Pushing"), std::string::npos) << "frames advanced";
  EXPECT_NE(bytes.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
}

TEST(MultiSpinner, OneLinePerTitleAndMarksOnlyKnownTitles) {
  std::ostringstream out;
  MultiSpinner m(out, kPlain);
  EXPECT_EQ(m.view(), "\n");
  m.add("a");
  // Adding a title twice still gives one line.
  m.add("a");
  m.add("b");
  m.success("never added");
  m.fail("b");
  tick(m);
  EXPECT_EQ(m.view(), frame(1) + " a\n✗ b\n");
  m.success("a");
  EXPECT_EQ(m.view(), "✓ a\n✗ b\n");
}

TEST(MultiSpinner, StopLeavesTheLastDrawnState) {
  std::ostringstream out;
  MultiSpinner m(out, kPlain);
  m.start();
  m.add("first");
  m.add("second");
  std::this_thread::sleep_for(250ms);
  m.fail("second");
  m.stop();
  const auto lines = screen_lines(out.str());
  ASSERT_EQ(lines.size(), 2u) << out.str();
  EXPECT_TRUE(lines[0].ends_with("  first")) << lines[0];  // still animating
  // The check mark takes three bytes in UTF-8, hence the length.
  EXPECT_NE(lines[0].substr(0, 3), "✓");
  EXPECT_EQ(lines[1], "✗ second");
}

class SpinnerDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary anew for the child instead of going on from a bare
  // fork, which matters once threads are involved.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SpinnerDeathTest, InterruptWhileRunningRestoresTheTerminalAndExits130) {
  for (int signo : {SIGINT, SIGTERM}) {
    // EXPECT_EXIT matches the child's stderr, so the spinner draws to std::cerr. The lone dot in
    // the pattern matches the escape byte: line erased, cursor shown, nothing after.
    EXPECT_EXIT(
        {
          SuccessSpinner s(std::cerr, "waiting", kPlain);
          s.start();
          std::this_thread::sleep_for(150ms);
          ::raise(signo);
          std::this_thread::sleep_for(5s);
        },
        ::testing::ExitedWithCode(130), "\\[2K.\\[\\?25h$");
  }
}

TEST_F(SpinnerDeathTest, AfterTheLoopEndedAnInterruptHasItsDefaultEffect) {
  // KilledBySignal holds when the signal itself ends the child; a handler that exits with a status
  // would fail it.
  EXPECT_EXIT(
      {
        std::ostringstream out;
        SuccessSpinner s(out, "done", kPlain);
        s.start();
        s.success();
        ::raise(SIGINT);
        std::this_thread::sleep_for(5s);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace velmora::terminal
