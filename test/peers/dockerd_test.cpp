#include "test/peers/dockerd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/docker/client.h"
#include "platform/proc/proc.h"
#include "test/images/images.h"

namespace velmora::test::peers {
namespace {

using namespace std::chrono_literals;

// The docker CLI's answer against `d`, without its last newline; a failure
// fails the test.
std::string docker(const Dockerd& d, std::vector<std::string> args) {
  auto out = proc::new_os_runner()->run(
      Ctx{}.with_timeout(60s),
      {.program = "docker", .args = std::move(args), .env = {{"DOCKER_HOST", d.host()}}});
  EXPECT_TRUE(out) << out.error().text();
  std::string s = out ? out->out : "";
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What a test may leave in a daemon: an image, a container of it, a network
// and a volume.
void leave_everything_behind(const Dockerd& d) {
  ::setenv("DOCKER_HOST", d.host().c_str(), 1);
  auto client = docker::new_client();
  ASSERT_TRUE(client) << client.error().text();
  auto image = images::build(Ctx{}.with_timeout(60s), **client, images::busybox());
  ASSERT_TRUE(image) << image.error().text();
  docker(d, {"create", "--name", "left-behind", images::kBusybox, "sh"});
  docker(d, {"network", "create", "left-behind"});
  docker(d, {"volume", "create", "left-behind"});
  ASSERT_NE(docker(d, {"images", "-q"}), "");
  ASSERT_NE(docker(d, {"ps", "-aq"}), "");
}

// The run's shared daemon (ctest starts it for every test that takes the
// dockerd lock) reaches each test as a fresh one would.
TEST(SharedDockerd, EachBorrowerFindsTheDaemonEmptyAndAScratchDirectoryOfItsOwn) {
  if (!std::getenv("TEST_DOCKERD_STATE")) GTEST_SKIP() << "run by ctest, beside the shared daemon";
  auto first = Dockerd::start();
  ASSERT_TRUE(first) << first.error().text();
  const std::string socket = (*first)->socket(), scratch = (*first)->dir();
  leave_everything_behind(**first);
  first->reset();

  auto next = Dockerd::start();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)->socket(), socket) << "the same daemon, not a new one";
  EXPECT_NE((*next)->dir(), scratch);
  EXPECT_FALSE(std::filesystem::exists(scratch)) << "the first borrower's scratch directory is gone";
  EXPECT_EQ(docker(**next, {"images", "-qa"}), "");
  EXPECT_EQ(docker(**next, {"ps", "-aq"}), "");
  EXPECT_EQ(docker(**next, {"network", "ls", "-q", "--filter", "type=custom"}), "");
  EXPECT_EQ(docker(**next, {"volume", "ls", "-q"}), "");
  EXPECT_EQ((*next)->tcp_host(), "") << "the TLS side is shown only to who asks for it";
}

TEST(SharedDockerd, ItsTlsSideVerifiesTheClientsItsCertificatesMake) {
  if (!std::getenv("TEST_DOCKERD_STATE")) GTEST_SKIP() << "run by ctest, beside the shared daemon";
  auto d = Dockerd::start({.tls = true});
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_NE((*d)->tcp_host(), "");
  const std::string certs = (*d)->cert_path();
  auto tls = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--host", (*d)->tcp_host(), "--tlscacert", certs + "/ca.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"version", "--format", "{{.Server.APIVersion}}"});
    return proc::new_os_runner()->run(Ctx{}.with_timeout(60s), {.program = "docker", .args = args});
  };
  auto verified = tls({"--tlsverify", "--tlscert", certs + "/cert.pem", "--tlskey", certs + "/key.pem"});
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_NE(verified->out, "");
  EXPECT_FALSE(tls({"--tlsverify"})) << "a client without a certificate is refused";
}

}  // namespace
}  // namespace velmora::test::peers
