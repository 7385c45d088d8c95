/*
 * Builds images inside a Docker daemon started for a suite and compares container and network ids
 * around each test to catch leftovers. Setup errors are stored in a static string instead of being
 * asserted, so SetUp can report them in every test. The daemon and that string are static raw
 * pointers, owned here from start_daemon until TearDownTestSuite.
 */
#include "test/functions/daemon.h"

#include <chrono>

#include "platform/docker/client.h"
#include "platform/proc/proc.h"

namespace velmora::test::functions {

using namespace std::chrono_literals;

images::Spec function_image(std::string ref, std::string program, std::string entrypoint) {
  return {.ref = std::move(ref),
          .applets = {},
          .files = {{.path = "bin/function", .host_path = std::move(program), .mode = 0755}},
          .changes = {R"(ENTRYPOINT [")" + entrypoint + R"("])", "EXPOSE 9443/tcp"}};
}

images::Spec engine_image(std::string ref, std::string program, std::string fault) {
  images::Spec s{.ref = std::move(ref),
                 .applets = {},
                 .files = {{.path = "bin/velmora", .host_path = std::move(program), .mode = 0755}},
                 .changes = {R"(ENTRYPOINT ["/bin/velmora"])"}};
  if (!fault.empty()) s.changes.push_back("ENV STANDIN_ENGINE_FAULT=" + fault);
  return s;
}

void DaemonSuite::start_daemon(const std::vector<images::Spec>& images) {
  auto d = peers::Dockerd::start();
  if (!d) {
    failure_ = new std::string(d.error().text());
    return;
  }
  daemon_ = d->release();
  // Must precede new_client, which is given no address.
  daemon_->export_environment();
  auto client = docker::new_client();
  if (!client) {
    failure_ = new std::string(client.error().text());
    return;
  }
  for (const auto& s : images) {
    if (auto built = images::build(Ctx{}.with_timeout(120s), **client, s); !built) {
      failure_ = new std::string(built.error().text());
      return;
    }
  }
}

void DaemonSuite::TearDownTestSuite() {
  delete daemon_;
  delete failure_;
  // Every derived suite shares these statics; a stale failure_ would fail the next suite's tests.
  daemon_ = nullptr;
  failure_ = nullptr;
}

void DaemonSuite::SetUp() {
  ASSERT_EQ(failure_, nullptr) << *failure_;
  // Taken per test, so one test's leftovers don't fail the next.
  before_ = {docker({"ps", "-aq"}), docker({"network", "ls", "-q"})};
}

void DaemonSuite::TearDown() {
  // GoogleTest runs TearDown even after a fatal failure in SetUp; daemon_ may then be null, and
  // docker() dereferences it.
  if (failure_) return;
  EXPECT_EQ(docker({"ps", "-aq"}), before_.first) << "a container was left behind";
  EXPECT_EQ(docker({"network", "ls", "-q"}), before_.second) << "a network was left behind";
}

std::string DaemonSuite::docker(std::vector<std::string> args) {
  auto out = proc::new_os_runner()->run(
      Ctx{}.with_timeout(60s),
      {.program = "docker", .args = std::move(args), .env = {{"DOCKER_HOST", daemon_->host()}}});
  EXPECT_TRUE(out) << out.error().text();
  std::string s = out ? out->out : "";
  // Drops one newline only: "a\nb\n" becomes "a\nb".
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace velmora::test::functions
