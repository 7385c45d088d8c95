// A run killed outright (SIGKILL) has no clean-up of its own: its guard ends
// the process groups of its children, with whatever they started, and
// removes its scratch directories.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test/e2e/binary.h"
#include "test/peers/silent.h"
#include "test/tempdir/tempdir.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kExample = VELMORA_EXAMPLES;

// Waits up to `timeout` for what `fd` reads: a line, or the end once every
// writer has gone. True when that came; `got` holds what was read.
bool read_until(int fd, std::string& got, bool end, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  pollfd p{fd, POLLIN, 0};
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n == 0 && end) return true;
    if (!end && got.find('\n') != std::string::npos) return true;
    if (n == 0) std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    // No Docker daemon is needed, and none is reached.
    bin_.setenv("DOCKER_HOST", "unix://" + bin_.home() + "/no-docker.sock");
  }
  Binary bin_;
  test::TempDir dir_{"velmora-guard-e2e"};
};

// The core engine of a render started a process of its own; the tool is
// killed. The engine ends with the tool, and the process it started goes with
// its group.
TEST_F(Guard, AKilledRunsChildrenGoWithTheirGroups) {
  const std::string fifo = dir_.path + "/held", started = dir_.path + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both the engine and the process it starts hold the FIFO open: the test
  // reads its end once neither is left.
  const std::string engine = dir_.path + "/core";
  std::ofstream(engine) << "#!/bin/sh\n"
                        << "exec 3>" << fifo << "\n"
                        << "sleep 600 &\n"
                        << "echo $! > " << started << "\n"
                        << "echo ready >&3\n"
                        << "exec sleep 600\n";
  ::chmod(engine.c_str(), 0755);
  const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string got;
  bool ready = false;
  const Outcome o =
      bin_.run({"composition", "render", kExample + "/vr.yaml", kExample + "/composition.yaml",
                kExample + "/functions.yaml", "--velmora-binary=" + engine, "-a",
                "render.velmora.io/runtime=Development", "-a",
                "render.velmora.io/runtime-development-target=127.0.0.1:1"},
               "", [&](int pid) {
                 ready = read_until(held, got, false, 30s);
                 ::kill(pid, SIGKILL);
               });
  ASSERT_TRUE(ready) << o.err;
  EXPECT_EQ(o.signal, SIGKILL) << o.err;
  const bool gone = read_until(held, got, true, 10s);
  EXPECT_TRUE(gone) << "a process the engine started outlived the killed run";
  if (!gone) {
    std::ifstream in(started);
    int pid = 0;
    if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
  }
  ::close(held);
}

// A clone into a scratch directory waits on a server that never answers; the
// tool is killed. The scratch directory goes.
TEST_F(Guard, AKilledRunsScratchDirectoriesGo) {
  auto silent = test::peers::SilentPeer::tcp();
  ASSERT_TRUE(silent) << silent.error().text();
  const test::TempDir tmp("velmora-guard-tmp");
  bin_.setenv("TMPDIR", tmp.path);
  const test::EntryWatch watch(tmp.path);
  bool made = false;
  const Outcome o = bin_.run(
      {"vpkg", "init", "pkg", "http://" + (*silent)->host() + "/t.git", "-d", dir_.path + "/pkg"},
      "", [&](int pid) {
        made = !watch.wait("velmora-git-", 30000).empty();
        ::kill(pid, SIGKILL);
      });
  ASSERT_TRUE(made) << o.err;
  EXPECT_EQ(o.signal, SIGKILL) << o.err;
  std::vector<std::string> left = tmp.entries();
  for (int i = 0; i < 1000 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = tmp.entries();
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::e2e
