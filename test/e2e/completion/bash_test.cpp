// Completion through a real bash: the script `velmora completions` prints is
// sourced in an interactive bash under tmux, and the tab key is pressed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/proc/proc.h"
#include "test/e2e/binary.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;

TEST(Completions, BashGetsOneLineNamingTheBinary) {
  Binary bin;
  bin.setenv("SHELL", "/bin/bash");
  auto r = bin.run({"completions"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "complete -C " + std::filesystem::canonical(VELMORA_BINARY).string() + " velmora\n");
  EXPECT_EQ(r.err, "");
}

class Bash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VELMORA_TMUX).empty()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/completion-bash-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A path with a blank and a quote, which the script must quote for bash.
    std::filesystem::create_directories(dir_ + "/odd dir's");
    bin_ = dir_ + "/odd dir's/velmora";
    std::filesystem::copy_file(VELMORA_BINARY, bin_);
    socket_ = dir_ + "/tmux.sock";
    tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "40", "env", "-i", "HOME=" + dir_,
          "PATH=/usr/bin:/bin", "TERM=xterm", "PS1=$ ", "bash", "--norc", "--noprofile"});
    type("source <(SHELL=/bin/bash '" + dir_ + "/odd dir'\\''s/velmora' completions)\n");
    type("export PATH=\"" + dir_ + "/odd dir's:$PATH\"\n");
  }
  void TearDown() override {
    if (!socket_.empty()) tmux({"kill-server"});
    // The shell may still be writing its history as it goes; try for a while.
    std::error_code ec;
    for (int i = 0; i < 20 && !dir_.empty(); ++i) {
      if (std::filesystem::remove_all(dir_, ec) != static_cast<std::uintmax_t>(-1) && !ec) break;
      std::this_thread::sleep_for(50ms);
    }
  }

  Result<proc::Output> tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket_});
    return runner_->run(Ctx{}.with_timeout(10s), {.program = VELMORA_TMUX, .args = args});
  }
  void type(const std::string& text) {
    // Literal keys; "\n" and "\t" become Enter and Tab.
    std::string chunk;
    auto flush = [&] {
      if (!chunk.empty()) tmux({"send-keys", "-t", "t", "-l", chunk});
      chunk.clear();
    };
    for (char c : text) {
      if (c == '\n' || c == '\t') {
        flush();
        tmux({"send-keys", "-t", "t", c == '\n' ? "Enter" : "Tab"});
        std::this_thread::sleep_for(150ms);
      } else {
        chunk += c;
      }
    }
    flush();
  }
  // The screen's last non-empty line once it has settled on `want` (or after 5 s).
  std::string last_line(const std::string& want) {
    std::string line;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      auto screen = tmux({"capture-pane", "-p", "-t", "t"});
      if (screen) {
        std::string text = screen->out;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        line = text.substr(text.rfind('\n') + 1);
        if (line == want) break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return line;
  }

  std::string dir_, bin_, socket_;
  std::unique_ptr<proc::Runner> runner_ = proc::new_os_runner();
};

TEST_F(Bash, TabCompletesCommandsAndFlags) {
  struct Case {
    std::string typed, want;
  };
  const Case cases[] = {
      {"velmora vp\t", "$ velmora vpkg"},
      {"velmora con\t", "$ velmora config"},
      {"velmora vpkg ins\t", "$ velmora vpkg install"},
      {"velmora op\t", "$ velmora operation"},       // alpha, offered though not enabled
      {"velmora ren\t", "$ velmora ren"},            // hidden: not offered
      {"velmora config view --verb\t", "$ velmora config view --verbose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    type(c.typed);
    EXPECT_EQ(last_line(c.want), c.want);
    tmux({"send-keys", "-t", "t", "C-c"});
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace
}  // namespace velmora::e2e
