#include "test/peers/dockerd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// Each test that takes the dockerd lock gets the daemon ctest allotted it,
// whose networks take addresses no other daemon of the run gives out.
TEST(SharedDockerd, ABorrowerGetsTheAllottedDaemonOnItsOwnBridgeAndPools) {
  if (!std::getenv("TEST_DOCKERD_STATE")) GTEST_SKIP() << "run by ctest, beside the shared daemon";
  auto index = Dockerd::allotted(std::getenv("CTEST_RESOURCE_GROUP_0_DOCKERD"));
  ASSERT_TRUE(index) << index.error().text();
  const std::string k = std::to_string(*index);
  const std::string pool = "10." + std::to_string(200 + *index) + ".";
  auto d = Dockerd::start();
  ASSERT_TRUE(d) << d.error().text();
  const std::string subnet = "{{range .IPAM.Config}}{{.Subnet}}{{end}}";
  const std::string name = "{{index .Options \"com.docker.network.bridge.name\"}}";
  const std::string bridge =
      docker(**d, {"network", "inspect", "bridge", "--format", subnet + " " + name});
  EXPECT_EQ(bridge, pool + "0.0/24 vdkbr" + k);
  EXPECT_EQ(docker(**d, {"network", "inspect", "bridge", "--format",
                         "{{range .IPAM.Config}}{{.Gateway}}{{end}}"}),
            pool + "0.1")
      << "containers reach the host at the bridge's own address";
  docker(**d, {"network", "create", "pooled"});
  const std::string pooled = docker(**d, {"network", "inspect", "pooled", "--format", subnet});
  EXPECT_TRUE(pooled.starts_with(pool) && pooled.ends_with("/24")) << pooled;
  EXPECT_FALSE(bridge.starts_with(pooled + " ")) << "a network of its own";
}

// A borrower holds its daemon's borrow lock until it gives the daemon back,
// so that a second process (a run without ctest's allotment) waits for it.
TEST(SharedDockerd, ABorrowerHoldsItsDaemonUntilItGivesItBack) {
  if (!std::getenv("TEST_DOCKERD_STATE")) GTEST_SKIP() << "run by ctest, beside the shared daemon";
  // Without an allotment other tests wait for the same daemon, and one of them
  // takes it the moment this one gives it back.
  if (!std::getenv("CTEST_RESOURCE_GROUP_0_DOCKERD"))
    GTEST_SKIP() << "run with the resource specification, on a daemon of its own";
  auto d = Dockerd::start();
  ASSERT_TRUE(d) << d.error().text();
  const std::string lock = std::filesystem::path((*d)->dir()).parent_path() / "borrow.lock";
  auto try_lock = [&] {
    auto r = proc::new_os_runner()->run(Ctx{}.with_timeout(20s),
                                        {.program = "flock", .args = {"-n", lock, "true"}});
    return r.has_value();
  };
  auto again = Dockerd::start();
  ASSERT_TRUE(again) << again.error().text() << ": a process shares its own daemon with itself";
  EXPECT_EQ((*again)->socket(), (*d)->socket());
  again->reset();
  EXPECT_FALSE(try_lock()) << "another process borrows the daemon while this one still has it";
  d->reset();
  EXPECT_TRUE(try_lock()) << "the daemon is free once given back";
}

// A test that ctest allots a daemon the run did not start fails at once,
// naming both counts, instead of waiting for a daemon of its own.
TEST(SharedDockerd, AnAllotmentBeyondTheRunsDaemonsFailsAtOnce) {
  const char* state = std::getenv("TEST_DOCKERD_STATE");
  if (!state) GTEST_SKIP() << "run by ctest, beside the shared daemon";
  const char* was = std::getenv("CTEST_RESOURCE_GROUP_0_DOCKERD");
  const std::string saved = was ? was : "";
  ::setenv("CTEST_RESOURCE_GROUP_0_DOCKERD", "id:99,slots:1", 1);
  const auto before = std::chrono::steady_clock::now();
  auto d = Dockerd::start();
  if (was) {
    ::setenv("CTEST_RESOURCE_GROUP_0_DOCKERD", saved.c_str(), 1);
  } else {
    ::unsetenv("CTEST_RESOURCE_GROUP_0_DOCKERD");
  }
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), Code::kInvalidArgument);
  EXPECT_TRUE(d.error().text().starts_with("ctest allotted shared test daemon 99 but " +
                                           std::string(state) + " lists "))
      << d.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST(DockerdAllotment, ReadsTheIdCtestWrites) {
  struct Case {
    const char* value;
    std::optional<std::size_t> want;  // none: kInvalidArgument
  };
  const Case cases[] = {
      {nullptr, 0},          {"id:0,slots:1", 0}, {"id:2,slots:1", 2}, {"id:12", 12},
      {"", std::nullopt},    {"id:,slots:1", std::nullopt}, {"slots:1,id:2", std::nullopt},
      {"id:-1,slots:1", std::nullopt}, {"id:1x,slots:1", std::nullopt},
      {"id:99999,slots:1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = Dockerd::allotted(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    }
  }
}

}  // namespace
}  // namespace velmora::test::peers
