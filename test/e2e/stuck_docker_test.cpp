// A Docker daemon that takes connections and never answers: whatever it does,
// the run's deadline and a signal end a render within a few seconds, and the
// clean-up, under a short deadline of its own, says what it could not remove.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "test/e2e/binary.h"
#include "test/peers/silent.h"

namespace velmora::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kExample = VELMORA_EXAMPLES;

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class StuckDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto daemon = test::peers::SilentPeer::unix_socket(bin_.home() + "/docker.sock");
    ASSERT_TRUE(daemon) << daemon.error().text();
    daemon_ = std::move(*daemon);
    bin_.setenv("DOCKER_HOST", daemon_->host());
  }

  std::vector<std::string> render(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"composition", "render", kExample + "/vr.yaml",
                                     kExample + "/composition.yaml", kExample + "/functions.yaml"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Waits until the run asked the daemon something.
  bool reached() const {
    for (int i = 0; i < 3000 && daemon_->connections() == 0; ++i) std::this_thread::sleep_for(10ms);
    return daemon_->connections() > 0;
  }

  Binary bin_;
  std::unique_ptr<test::peers::SilentPeer> daemon_;
};

TEST_F(StuckDocker, TheDeadlineEndsTheRenderAndTheCleanUpSaysWhatItLeft) {
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = bin_.run(render({"--timeout", "2s"}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("velmora: error: ")) << o.err;
  EXPECT_TRUE(has(o.err, "context deadline exceeded")) << o.err;
  // The clean-up could reach nothing, and says so after the report.
  EXPECT_TRUE(
      has(o.err, "\nvelmora: cannot remove containers and networks labelled io.velmora.run="))
      << o.err;
  // Two seconds, then a create's moment and the clean-up's own short
  // deadline; a daemon that never answers held such a render for 90 s.
  EXPECT_LT(took, 30s) << o.err;
}

TEST_F(StuckDocker, ASignalEndsTheRenderWithinSeconds) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    std::chrono::steady_clock::time_point sent;
    const Outcome o = bin_.run(render(), "", [&](int pid) {
      if (!reached()) return;
      std::this_thread::sleep_for(200ms);
      sent = std::chrono::steady_clock::now();
      ::kill(pid, signo);
    });
    ASSERT_NE(sent.time_since_epoch().count(), 0) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s) << o.err;
    EXPECT_EQ(o.signal, signo) << o.status << " " << o.err;
    EXPECT_FALSE(has(o.err, "velmora: error")) << o.err;
  }
}

// A second interrupt ends the run at once, whatever its clean-up waits on.
TEST_F(StuckDocker, ASecondInterruptEndsTheRenderAtOnce) {
  std::chrono::steady_clock::time_point second;
  const Outcome o = bin_.run(render(), "", [&](int pid) {
    if (!reached()) return;
    std::this_thread::sleep_for(200ms);
    ::kill(pid, SIGINT);
    std::this_thread::sleep_for(300ms);
    second = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
  });
  ASSERT_NE(second.time_since_epoch().count(), 0) << o.err;
  EXPECT_LT(std::chrono::steady_clock::now() - second, 5s) << o.err;
  EXPECT_EQ(o.signal, SIGINT) << o.status << " " << o.err;
  EXPECT_TRUE(has(o.err, "velmora: interrupted again; ")) << o.err;
  // What carries the run's label, its guard removes once the process is gone.
  EXPECT_TRUE(has(o.err, "; removing after exit: containers and networks labelled io.velmora.run="))
      << o.err;
  EXPECT_FALSE(has(o.err, "left behind")) << o.err;
}

}  // namespace
}  // namespace velmora::e2e
