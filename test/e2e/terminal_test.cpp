// Runs as a user meets them on a terminal and off one. An interrupted run ends
// once it has cleaned up: with status 130 while a console line is shown (SIGINT
// and SIGTERM alike), off a console by the signal itself; never with an error
// report. The run is a push that waits on a registry that never answers. A
// terminal that cannot move the cursor (TERM=dumb) gets the plain progress lines.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/proc/proc.h"
#include "test/e2e/binary.h"
#include "test/peers/silent.h"
#include "test/tempdir/tempdir.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto silent = test::peers::SilentPeer::tcp();
    ASSERT_TRUE(silent) << silent.error().text();
    silent_ = std::move(*silent);
    // No Docker daemon is needed, and none is reached.
    bin_.setenv("DOCKER_HOST", "unix://" + bin_.home() + "/no-docker.sock");
    ASSERT_EQ(bin_.run({"project", "init", "shop"}).status, 0);
    const Outcome built = bin_.run(build());
    ASSERT_EQ(built.status, 0) << built.err;
    std::ofstream(bin_.home() + "/tmux.conf").flush();  // no configuration of the user's
  }
  void TearDown() override {
    for (const std::string& socket : sockets_) (void)tmux(socket, {"kill-server"});
  }

  std::string repository() const { return silent_->host() + "/my-org/shop"; }
  std::vector<std::string> build() const {
    return {"project", "build", "-f", "shop/velmora-project.yaml", "--repository", repository()};
  }
  std::vector<std::string> push() const {
    return {"project",
            "push",
            "-f",
            "shop/velmora-project.yaml",
            "--repository",
            repository(),
            "--package-file",
            "_output/shop.vpkg",
            "-t",
            "v0.1.0"};
  }

  // Waits until the run reached the registry.
  bool reached(std::size_t before) const {
    for (int i = 0; i < 3000; ++i) {
      if (silent_->connections() > before) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Result<proc::Output> tmux(const std::string& socket, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", socket, "-f", bin_.home() + "/tmux.conf"});
    return proc::new_os_runner()->run(Ctx{}.with_timeout(30s),
                                      {.program = "tmux", .args = std::move(args)});
  }

  // Runs the tool with `args` on a terminal of 100x30 of a tmux server of its own,
  // in the home, under `env` (words of env(1)); its process id lands in
  // home/NAME.pid, and its status in home/NAME.status once it exited by itself
  // (bash records no status of a child that died of the terminal's interrupt: the
  // script ends with it). Returns the server's socket, empty when it did not start.
  std::string start(const std::string& name, const std::vector<std::string>& args,
                    const std::string& env = "") {
    const std::string dir = bin_.home(), socket = dir + "/" + name + ".sock";
    std::string line = "cd " + dir + " && env HOME=" + dir + " XDG_CONFIG_HOME=" + dir +
                       "/.config DOCKER_HOST=unix://" + dir + "/no-docker.sock " + env +
                       " bash -c 'echo $$ > " + dir + "/" + name + ".pid; exec " VELMORA_BINARY;
    for (const std::string& a : args) line += " " + a;
    line += "'; echo $? > " + dir + "/" + name + ".status; sleep 30";
    auto session = tmux(socket, {"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", line});
    EXPECT_TRUE(session) << session.error().text();
    if (!session) return "";
    sockets_.push_back(socket);
    return socket;
  }

  // The status the run `name` exited with ("" when it did not within a minute),
  // and the screen it left.
  std::pair<std::string, std::string> ended(const std::string& name, const std::string& socket) {
    const std::string status = bin_.home() + "/" + name + ".status";
    struct stat st {};
    for (int i = 0; i < 600 && ::stat(status.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(200ms);  // the status line is written whole
    auto screen = tmux(socket, {"capture-pane", "-p", "-t", "t"});
    return {slurp(status), screen ? screen->out : screen.error().text()};
  }

  Binary bin_;
  std::unique_ptr<test::peers::SilentPeer> silent_;
  std::vector<std::string> sockets_;
};

TEST_F(Terminal, OffAConsoleAnInterruptedRunDiesOfTheSignalWithoutAReport) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    const std::size_t before = silent_->connections();
    bool sent = false;
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = bin_.run(push(), "", [&](int pid) {
      if (reached(before)) sent = ::kill(pid, signo) == 0;
    });
    ASSERT_TRUE(sent) << o.err;
    EXPECT_EQ(o.signal, signo) << "status " << o.status << "; " << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(has(o.err, "error")) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }
}

// On a terminal, where progress is a console line: 130 for the terminal's
// interrupt key and for a termination signal alike, and no report.
TEST_F(Terminal, OnAConsoleAnInterruptedRunEndsWith130WithoutAReport) {
  struct Case {
    const char* name;
    int signo;
  };
  for (const Case c : {Case{"interrupt", SIGINT}, Case{"terminate", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = silent_->connections();
    const std::string socket = start(c.name, push());
    ASSERT_FALSE(socket.empty());
    ASSERT_TRUE(reached(before));
    std::this_thread::sleep_for(300ms);  // the spinner is drawn
    if (c.signo == SIGINT) {
      ASSERT_TRUE(tmux(socket, {"send-keys", "-t", "t", "C-c"}));
    } else {
      const int pid = std::atoi(slurp(bin_.home() + "/" + c.name + ".pid").c_str());
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
    const auto [status, screen] = ended(c.name, socket);
    EXPECT_EQ(status, "130\n") << screen;
    EXPECT_FALSE(has(screen, "error")) << screen;
  }
}

// A terminal that cannot move the cursor gets each step's start and end as lines
// of their own, as a file would; one that can sees only each step's last state.
TEST_F(Terminal, ADumbTerminalGetsThePlainProgressLines) {
  struct Case {
    const char* name;
    const char* term;
    bool plain;
  };
  for (const Case c : {Case{"dumb", "TERM=dumb", true}, Case{"screen", "TERM=screen", false}}) {
    SCOPED_TRACE(c.name);
    const std::string socket = start(c.name, build(), c.term);
    ASSERT_FALSE(socket.empty());
    const auto [status, screen] = ended(c.name, socket);
    EXPECT_EQ(status, "0\n") << screen;
    EXPECT_TRUE(has(screen, "✓ Building configuration package\n")) << screen;
    EXPECT_EQ(has(screen, "Building configuration package...\n"), c.plain) << screen;
  }
}

}  // namespace
}  // namespace velmora::e2e
