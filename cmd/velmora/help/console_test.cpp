// Help pages on a real console: the demo program runs in a tmux pane of a given
// width, the bytes it writes are taken from the pane, and the text without its
// escape sequences is compared with the expected page.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "cmd/velmora/help/golden.h"
#include "platform/proc/proc.h"

#ifndef VELMORA_HELP_DEMO
#error "VELMORA_HELP_DEMO is set by the build"
#endif

namespace velmora::cmd::help {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

bool have_tmux() { return !proc::find_program("tmux").empty(); }

// Runs `command` and answers whether it exited with status 0.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

bool wait_for(const std::function<bool()>& ready, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return ready();
}

// A tmux server on a socket of its own, killed when the test ends.
class Console {
 public:
  Console() {
    char tmpl[] = "/tmp/velmora-help-console-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Console() {
    sh("tmux -S " + path("sock") + " kill-server >" + path("kill-server.log") + " 2>&1");
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  // The bytes the demo writes for `args` in a pane `width` columns wide, with the
  // pty's "\r" removed. Empty when the run did not finish in time.
  std::string run(int width, const std::string& args) {
    std::ofstream(path("tmux.conf")).flush();  // no configuration of the user's
    const std::string tmux = "tmux -S " + path("sock") + " -f " + path("tmux.conf");
    // The program waits for the pane's output to be recorded before it starts.
    const std::string script = "while [ ! -e " + path("go") + " ]; do sleep 0.02; done; " +
                               "env -u NO_COLOR COLORFGBG='15;0' COLORTERM=truecolor " +
                               VELMORA_HELP_DEMO + " " + args + "; touch " + path("done") +
                               "; sleep 30";
    if (!sh(tmux + " new-session -d -s help -x " + std::to_string(width) + " -y 60 \"sh -c \\\"" +
            script + "\\\"\"")) {
      return "";
    }
    if (!sh(tmux + " pipe-pane -o -t help 'cat > " + path("raw") + "'")) return "";
    sh("touch " + path("go"));
    if (!wait_for([&] { return stdfs::exists(path("done")); }, milliseconds(10000))) return "";
    // The pipe may lag behind the pane a little: wait until the recording stops growing.
    std::uintmax_t last = 0;
    int stable = 0;
    wait_for(
        [&] {
          std::error_code ec;
          const auto size = stdfs::file_size(path("raw"), ec);
          stable = (!ec && size == last && size > 0) ? stable + 1 : 0;
          last = ec ? 0 : size;
          return stable >= 10;
        },
        milliseconds(3000));
    std::string raw = testing::read_file(path("raw"));
    std::erase(raw, '\r');
    return raw;
  }

 private:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

std::string without_escapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(ConsoleHelp, PagesAtTheConsoleWidth) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    int width;
    std::string args, golden;
  };
  const Case cases[] = {
      {80, "--help", "console_app_80.txt"},
      {120, "--help", "console_app_120.txt"},
      // Wider than the cap: the page is laid out at 120 columns.
      {200, "--help", "console_app_120.txt"},
      {120, "package --help", "console_group_120.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden + " at " + std::to_string(c.width));
    Console console;
    const std::string raw = console.run(c.width, c.args);
    ASSERT_FALSE(raw.empty()) << "the demo did not finish in its pane";
    EXPECT_NE(raw.find("\x1b["), std::string::npos) << "no colour on a console";
    const std::string want = testing::read_file("testdata/" + c.golden);
    EXPECT_EQ(without_escapes(raw), want);
  }
}

TEST(ConsoleHelp, ColouredBytesMatchTheRecording) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Console console;
  const std::string raw = console.run(80, "package --help");
  ASSERT_FALSE(raw.empty()) << "the demo did not finish in its pane";
  testing::expect_golden("console_group_80.ansi", raw);
}

}  // namespace
}  // namespace velmora::cmd::help
