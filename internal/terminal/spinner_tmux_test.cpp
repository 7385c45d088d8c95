// Drives the spinner demo in a real terminal: a detached tmux session of fixed size on a
// private server (its own socket file), read back with capture-pane. Every wait is bounded; the server is
// killed at the end of each test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/proc/proc.h"

namespace {

using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class Tmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (velmora::proc::find_program("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    socket_ = ::testing::TempDir() + "velmora-spinner-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // An empty configuration, so that no file of the user's is read.
    if (FILE* f = std::fopen((socket_ + ".conf").c_str(), "w")) std::fclose(f);
  }
  void TearDown() override {
    if (!socket_.empty()) {
      run(tmux() + " kill-server");
      std::remove(socket_.c_str());
      std::remove((socket_ + ".conf").c_str());
    }
    if (!script_.empty()) std::remove(script_.c_str());
    std::error_code ec;
    if (!socket_.empty()) std::filesystem::remove_all(socket_ + ".scratch", ec);
  }

  // A private server on a socket of our own, without the user's configuration.
  std::string tmux() const { return "tmux -S '" + socket_ + "' -f '" + socket_ + ".conf'"; }

  // Starts a session of 80x24 that runs `line` in a bash script, prints its exit status
  // and stays open. bash, unlike dash, goes on after a child that handled the interrupt.
  void start(const std::string& line) {
    script_ = socket_ + ".sh";
    if (FILE* f = std::fopen(script_.c_str(), "w")) {
      std::fputs((line + "\necho \"status=$?\"\nsleep 30\n").c_str(), f);
      std::fclose(f);
    }
    run(tmux() + " new-session -d -s t -x 80 -y 24 'bash " + script_ + "'");
  }
  std::string capture() const { return run(tmux() + " capture-pane -p -t t"); }

  // Polls the pane until `pred` holds or `limit` passed; the last capture either way.
  template <class Pred>
  std::optional<std::string> wait_for(Pred pred, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = capture();
      if (pred(screen)) return screen;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string socket_;
  std::string script_;
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::optional<std::string> frame_in(const std::string& screen) {
  for (const char* f : {"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"}) {
    if (has(screen, std::string(f) + "  Building the thing")) return f;
  }
  return std::nullopt;
}

TEST_F(Tmux, SpinnerAnimatesThenLeavesTheMark) {
  start(VELMORA_SPINNER_DEMO " one 1500");
  auto first = wait_for([](const std::string& s) { return frame_in(s).has_value(); }, 5000ms);
  ASSERT_TRUE(first) << capture();
  const std::string first_frame = *frame_in(*first);
  auto later = wait_for(
      [&](const std::string& s) { return frame_in(s) && *frame_in(s) != first_frame; }, 3000ms);
  EXPECT_TRUE(later) << "the frames should change: " << capture();

  auto done = wait_for([](const std::string& s) { return has(s, "status="); }, 8000ms);
  ASSERT_TRUE(done) << capture();
  EXPECT_TRUE(has(*done, "✓ Building the thing\n")) << *done;
  EXPECT_FALSE(frame_in(*done)) << *done;
  EXPECT_TRUE(has(*done, "result=ok\nstatus=0")) << *done;
  EXPECT_FALSE(has(*done, "rgb:")) << "the background query's answer must not leak: " << *done;
  // One line for the step, nothing left of the animation.
  EXPECT_EQ(done->find("Building"), done->rfind("Building")) << *done;
}

TEST_F(Tmux, AsyncStepsEachLeaveOneLine) {
  start(VELMORA_SPINNER_DEMO " many 300");
  auto done = wait_for([](const std::string& s) { return has(s, "status="); }, 8000ms);
  ASSERT_TRUE(done) << capture();
  EXPECT_TRUE(has(*done, "✓ Fetching\n✓ Building\n✗ Pushing\n")) << *done;
  EXPECT_TRUE(has(*done, "result=push refused\nstatus=1")) << *done;
}

TEST_F(Tmux, InterruptRestoresTheTerminalAndExits130) {
  const std::string scratch = socket_ + ".scratch";
  start("SCRATCH='" + scratch + "' " VELMORA_SPINNER_DEMO " one 20000");
  ASSERT_TRUE(wait_for([](const std::string& s) { return frame_in(s).has_value(); }, 5000ms))
      << capture();
  EXPECT_TRUE(std::filesystem::exists(scratch + "/inside"));
  run(tmux() + " send-keys -t t C-c");
  auto done = wait_for([](const std::string& s) { return has(s, "status="); }, 5000ms);
  ASSERT_TRUE(done) << capture();
  // bash prints a status only after a child that exited by itself: one killed by the
  // signal would have ended the script too.
  EXPECT_TRUE(has(*done, "status=130")) << *done;
  EXPECT_FALSE(has(*done, "Building the thing")) << "the line is cleared: " << *done;
  EXPECT_FALSE(has(*done, "result=")) << *done;
  EXPECT_FALSE(std::filesystem::exists(scratch)) << "the scratch directory is removed";
  // The cursor is visible again (tmux reports cursor_flag 1 once ?25h was written).
  EXPECT_EQ(run(tmux() + " display-message -p -t t '#{cursor_flag}'"), "1\n");
}

}  // namespace
