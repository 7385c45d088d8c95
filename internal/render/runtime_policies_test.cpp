// The Docker runtime's own decisions over the in-memory daemon: clean-up and
// pull policies, named containers found again, the container's environment,
// target overrides, and what a failed start leaves. The function's published
// port is a socket of the test that answers as a function does, so a start
// finds it serving at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/render/runtime.h"
#include "internal/render/runtimes_for_test.h"
#include "platform/docker/fake.h"
#include "platform/oci/remote/remote.h"

namespace velmora::render::policies {
namespace {

using namespace std::chrono_literals;
using testing::bounded;
using testing::function;
using testing::kMissingImage;
using testing::Recorder;

// A loopback port of the kernel's choosing where a function answers: each
// connection gets the HTTP/2 settings a gRPC server sends first. Or, with
// `answers` false, what Docker's port proxy does for a container whose
// process does not listen: it takes each connection and closes it at once.
class Listener {
 public:
  explicit Listener(bool answers = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = std::to_string(ntohs(addr.sin_port));
    server_ = std::jthread([fd = fd_, answers](std::stop_token stop) {
      static constexpr char kSettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      while (!stop.stop_requested()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        if (!answers) {
          ::close(conn);
          continue;
        }
        // The client's preface is read first: a socket closed with unread
        // input resets the connection, which could lose the answer.
        char preface[64];
        pollfd in{conn, POLLIN, 0};
        if (::poll(&in, 1, 1000) == 1) {
          [[maybe_unused]] auto got = ::recv(conn, preface, sizeof preface, 0);
        }
        [[maybe_unused]] auto n = ::send(conn, kSettings, sizeof kSettings, MSG_NOSIGNAL);
        ::close(conn);
      }
    });
  }
  ~Listener() {
    server_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
  std::jthread server_;
};

class DockerPolicies : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.published_port = listener_.port(); }

  Result<FunctionAddresses> start(const std::vector<Function>& functions) {
    return start_function_runtimes(bounded(), log_, functions,
                                   {.docker = &daemon_, .lasting = &daemon_, .keychain = keychain_.get()});
  }
  std::string state_of(const std::string& name) const {
    for (const auto& c : daemon_.containers()) {
      if (c.create.name == name || c.id == name) return c.state;
    }
    return "gone";
  }
  std::size_t requests_starting(std::string_view prefix) const {
    const auto all = daemon_.requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
  }

  Listener listener_;
  ::velmora::docker::FakeDocker daemon_;
  std::shared_ptr<const oci::remote::Keychain> keychain_ = oci::remote::static_keychain({});
  Recorder log_;
};

TEST_F(DockerPolicies, CleanupPoliciesAndNamedContainers) {
  // "Stop" leaves the named container stopped; the next start finds and
  // starts it again, creating nothing.
  const std::map<std::string, std::string> stop = {
      {"render.velmora.io/runtime-docker-name", "velmora-fn-kept"},
      {"render.velmora.io/runtime-docker-cleanup", "Stop"},
      {"render.velmora.io/runtime-docker-env", "A=1,B,,C=x=y"}};
  auto first = start({function("fn", stop)});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->addresses().at("fn"), "127.0.0.1:" + listener_.port());
  ASSERT_EQ(daemon_.containers().size(), 1u);
  EXPECT_EQ(daemon_.containers()[0].create.config.env, (std::vector<std::string>{"A=1", "C=x=y"}));
  EXPECT_NE(log_.all().find("DEBUG ignoring invalid environment variable pair=B\n"), std::string::npos);
  EXPECT_NE(log_.all().find("DEBUG ignoring invalid environment variable pair=\n"), std::string::npos);
  stop_function_runtimes(Ctx{}, log_, &*first);
  EXPECT_EQ(state_of("velmora-fn-kept"), "exited");

  log_.lines.clear();
  auto second = start({function("fn", stop, kMissingImage)});
  ASSERT_TRUE(second) << second.error().text() << " (the existing container is used as it is)";
  EXPECT_EQ(state_of("velmora-fn-kept"), "running");
  EXPECT_EQ(requests_starting("container_create"), 1u);
  EXPECT_EQ(log_.all().find("Creating Docker container"), std::string::npos) << log_.all();

  // "Orphan" leaves it running; "Remove" stops and removes the same container.
  auto orphan = stop;
  orphan["render.velmora.io/runtime-docker-cleanup"] = "Orphan";
  auto third = start({function("fn", orphan)});
  ASSERT_TRUE(third) << third.error().text();
  stop_function_runtimes(Ctx{}, log_, &*third);
  EXPECT_EQ(state_of("velmora-fn-kept"), "running");
  auto remove = stop;
  remove["render.velmora.io/runtime-docker-cleanup"] = "Remove";
  auto fourth = start({function("fn", remove)});
  ASSERT_TRUE(fourth) << fourth.error().text();
  ASSERT_TRUE(fourth->stop(bounded(30s)));
  EXPECT_TRUE(daemon_.containers().empty());
  (void)second->stop(bounded(30s));  // already gone: nothing left to stop
}

TEST_F(DockerPolicies, PullPolicyNeverTargetOverridesAndAFailedStartLeavesNothing) {
  // The daemon has no image kMissingImage: a container of it is not made
  // ("No such image") and pulling it fails.
  daemon_.before = [](const std::string& request, const Ctx&) -> std::optional<Error> {
    if (request.starts_with("image_pull ")) return Error(Code::kNotFound, "pull access denied");
    return std::nullopt;
  };
  daemon_.after = [&](const std::string& request) -> std::optional<Error> {
    if (!request.starts_with("container_create")) return std::nullopt;
    const auto made = daemon_.containers();
    if (made.empty() || made.back().create.config.image != kMissingImage) return std::nullopt;
    (void)daemon_.container_remove(Ctx{}, made.back().id, {});
    return Error(Code::kNotFound, std::string("No such image: ") + kMissingImage);
  };

  auto never = start({function("first"),
                      function("second", {{"render.velmora.io/runtime-docker-pull-policy", "Never"}},
                               kMissingImage)});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(),
            "cannot start Function \"second\": cannot create Docker container: image "
            "\"images.velmora.test/missing:1\" not found and pull policy is \"Never\"");
  EXPECT_TRUE(daemon_.containers().empty()) << "the first function's container outlived the failure";

  // The daemon creates the container but cannot start it: the container made
  // for the start goes, and so does the runtime started before it.
  auto before_broken = daemon_.before;
  daemon_.before = [&](const std::string& request, const Ctx& ctx) -> std::optional<Error> {
    // The two containers start side by side: the broken one is told by its image.
    for (const auto& c : daemon_.containers()) {
      if (request.starts_with("container_start ") && request.ends_with(c.id) &&
          c.create.config.image == "images.velmora.test/broken:1") {
        return Error(Code::kUnknown, "exec: \"/bin/missing\": no such file or directory");
      }
    }
    return before_broken(request, ctx);
  };
  auto broken = start({function("first"), function("broken", {}, "images.velmora.test/broken:1")});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with(
      "cannot start Function \"broken\": cannot start Docker container: "))
      << broken.error().text();
  EXPECT_TRUE(daemon_.containers().empty()) << "a container of the failed start was left";
  daemon_.before = before_broken;

  // A name that does not resolve: the pull fails after the creation did.
  auto missing = start({function("gone", {}, kMissingImage)});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().text().starts_with("cannot start Function \"gone\": cannot pull Docker image "
                                         "\"images.velmora.test/missing:1\": "))
      << missing.error().text();
  EXPECT_TRUE(daemon_.containers().empty());

  auto targeted = start({function("t", {{"render.velmora.io/runtime-docker-target", "fn.example"}})});
  ASSERT_TRUE(targeted) << targeted.error().text();
  EXPECT_EQ(targeted->addresses().at("t"), "fn.example:" + listener_.port());
  stop_function_runtimes(Ctx{}, log_, &*targeted);
  EXPECT_TRUE(daemon_.containers().empty());
}

// The containers of a render start side by side: here each start waits until
// every container has been created, which one start after the other never
// reaches (its first start gives up after a while, failing the render).
TEST_F(DockerPolicies, TheContainersOfARenderStartSideBySide) {
  std::mutex mu;
  std::condition_variable cv;
  int created = 0;
  daemon_.before = [&](const std::string& request, const Ctx&) -> std::optional<Error> {
    std::unique_lock lock(mu);
    if (request.starts_with("container_create ")) {
      ++created;
      cv.notify_all();
    }
    if (request.starts_with("container_start ") &&
        !cv.wait_for(lock, 20s, [&] { return created == 3; })) {
      return Error(Code::kUnavailable, "the other containers were not created meanwhile");
    }
    return std::nullopt;
  };
  auto started = start({function("a"), function("b"), function("c")});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->addresses(),
            (std::map<std::string, std::string>{{"a", "127.0.0.1:" + listener_.port()},
                                                {"b", "127.0.0.1:" + listener_.port()},
                                                {"c", "127.0.0.1:" + listener_.port()}}));
  stop_function_runtimes(Ctx{}, log_, &*started);
  EXPECT_TRUE(daemon_.containers().empty());
}

// Docker's port proxy takes connections to a published port whether or not
// the container's process listens: a container that ends a moment after its
// start fails the start with its exit, as its state tells, instead of being
// taken as started because its port took a connection. It is removed.
TEST(DockerStart, AContainerThatEndsBehindThePortProxyFailsItsStart) {
  Listener proxy(false);
  docker::FakeDocker daemon;
  daemon.published_port = proxy.port();
  const auto keychain = oci::remote::static_keychain({});
  // The start's own inspection and the first look of its wait see it
  // running; it has ended by the second look.
  int inspections = 0;
  daemon.before = [&](const std::string& request, const Ctx&) -> std::optional<Error> {
    if (request.starts_with("container_inspect ") && ++inspections == 3) {
      daemon.set_state(request.substr(18), "exited", 1, "listen tcp :9443: bind: address in use\n");
    }
    return std::nullopt;
  };
  Recorder log;
  const auto began = std::chrono::steady_clock::now();
  auto r =
      start_function_runtimes(bounded(), log, {function("fn")},
                              {.docker = &daemon, .lasting = &daemon, .keychain = keychain.get()});
  ASSERT_FALSE(r) << "taken as started at " << r->addresses().at("fn");
  EXPECT_EQ(
      r.error().text(),
      "cannot start Function \"fn\": function container \"c10000000000\" exited with status 1 at "
      "start; the end of its log:\nlisten tcp :9443: bind: address in use");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(daemon.containers().empty());
}

}  // namespace
}  // namespace velmora::render::policies
