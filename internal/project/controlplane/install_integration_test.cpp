// Installing into the stand-in API server: its package manager answers the
// Configuration, its injected faults stand for a server under strain, and
// kubectl reads back what was written.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/project/controlplane/install.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/connect.h"
#include "platform/proc/proc.h"
#include "test/standin/apiserver/server.h"
#include "test/tempdir/tempdir.h"

namespace velmora::project::controlplane {
namespace {

using namespace std::chrono_literals;

// Each test gets its own server and a client connected to it through a kubeconfig in a temporary
// directory. Faults are injected on the server, so the errors pass through the real client before
// the code under test classifies them.
class InstallIntoStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::start_with_client(dir_.path + "/kubeconfig", 1000, 1000);
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(s->server);
    client_ = std::move(s->client);
  }

  // Reads back through a second, independent client. A failed run returns its error text in place
  // of the output, so the comparison in the test fails and shows the cause.
  std::string kubectl(std::vector<std::string> args) {
    if (std::string(VELMORA_KUBECTL).empty()) return "<no kubectl>";
    args.insert(args.begin(), {"--kubeconfig", dir_.path + "/kubeconfig"});
    auto r = proc::new_os_runner()->run(Ctx{}.with_timeout(30s),
                                        {.program = VELMORA_KUBECTL, .args = args, .env = {{"HOME", dir_.path}}});
    return r ? r->out : r.error().text();
  }

  // Members are destroyed in reverse order: the client goes before the server it talks to, and the
  // directory with the kubeconfig goes last.
  test::TempDir dir_{"velmora-install"};
  std::unique_ptr<standin::Server> server_;
  std::unique_ptr<kubeclient::Client> client_;
  std::shared_ptr<log::Logger> log_ = log::new_nop_logger();
};

TEST_F(InstallIntoStandIn, WaitsForThePackageManagerToReportHealthyRevisions) {
  // Two dependencies, of which v1.2.0 lies within ">=1.0.0" and v0.3.0 is named exactly, have to
  // be found in the lock.
  server_->enable_package_manager(
      {.dependencies = {{"reg.example/org/cfg",
                         {{.package = "reg.example/org/prov", .constraints = ">=1.0.0", .version = "v1.2.0"},
                          {.package = "reg.example/org/fn", .constraints = "v0.3.0", .type = "Function",
                           .version = "v0.3.0"}}}},
       .healthy_after = 1500ms});
  // Two refusals of a busy server first: the apply is tried again.
  server_->inject({.verb = "apply", .resource = "configurations", .code = 503,
                   .reason = "ServiceUnavailable", .message = "busy", .times = 2});
  auto start = std::chrono::steady_clock::now();
  auto r = install_configuration(Ctx{}.with_timeout(30s), *client_, "cfg", *log_,
                                 "reg.example/org/cfg:v0.0.0-7");
  ASSERT_TRUE(r) << r.error().text();
  // Two refusals mean waits of at least 0.5 s and 1 s before the third apply, which together make
  // 1.5 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(kubectl({"get", "configurations.pkg.velmora.io", "cfg", "-o", "jsonpath={.spec.package}"}),
            "reg.example/org/cfg:v0.0.0-7");
}

TEST_F(InstallIntoStandIn, AForbiddenApplyEndsTheInstallWithTheServersError) {
  server_->enable_package_manager({});
  server_->inject({.verb = "apply", .resource = "configurations", .code = 403, .reason = "Forbidden",
                   .message = "configurations.pkg.velmora.io \"cfg\" is forbidden"});
  auto r = install_configuration(Ctx{}.with_timeout(30s), *client_, "cfg", *log_, "reg.example/org/cfg:v1");
  ASSERT_FALSE(r);
  // Forbidden is not retryable, and the apply error carries no prefix, so the text is the server's
  // alone.
  EXPECT_EQ(r.error().text(), "configurations.pkg.velmora.io \"cfg\" is forbidden");
}

TEST_F(InstallIntoStandIn, AReadFailureWhileWaitingIsNamed) {
  server_->enable_package_manager({});
  // InternalError would be retried during the apply, but a failed read during the wait ends it at
  // once. The fault sits on the lock, the last object read before the dependencies.
  server_->inject({.verb = "get", .resource = "locks", .code = 500, .reason = "InternalError",
                   .message = "lock store broken"});
  auto r = install_configuration(Ctx{}.with_timeout(30s), *client_, "cfg", *log_, "reg.example/org/cfg:v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to get lock: lock store broken");
}

TEST_F(InstallIntoStandIn, ResourcesAreRetriedUntilTheirKindExistsButNotWhenRefused) {
  const std::string widget =
      R"({"apiVersion":"example.org/v1","kind":"Widget","metadata":{"name":"w","namespace":"default"},"spec":{"size":3}})";
  const std::string conflicted =
      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","namespace":"default"},"data":{"a":"1"}})";
  // A conflict is in neither error class, so the ConfigMap goes through on a second try, after at
  // least 0.5 s.
  server_->inject({.verb = "apply", .resource = "configmaps", .code = 409, .reason = "Conflict",
                   .message = "conflict", .times = 1});
  // Defines the Widget kind by writing straight to the server's store while apply_resources is
  // already running. The thread is joined when the test body ends, before the fixture's server is
  // destroyed.
  std::jthread later([&] {
    std::this_thread::sleep_for(1s);
    auto crds = server_->store().resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
    (void)server_->store().create(*crds, "", *json::parse(R"({"metadata":{"name":"widgets.example.org"},
      "spec":{"group":"example.org","scope":"Namespaced","names":{"plural":"widgets","singular":"widget","kind":"Widget"},
      "versions":[{"name":"v1","served":true,"storage":true}]}})"));
  });
  // The ConfigMap comes first, so the Widget is not sent until the conflict has been overcome; it
  // is then retried until its kind is served.
  auto r = apply_resources(Ctx{}.with_timeout(30s), *client_, std::vector<std::string>{conflicted, widget});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(kubectl({"get", "widgets", "w", "-n", "default", "-o", "jsonpath={.spec.size}"}), "3");
  EXPECT_EQ(kubectl({"get", "configmap", "c", "-n", "default", "-o", "jsonpath={.data.a}"}), "1");

  server_->inject({.verb = "apply", .resource = "configmaps", .code = 403, .reason = "Forbidden",
                   .message = "no"});
  auto start = std::chrono::steady_clock::now();
  auto refused = apply_resources(Ctx{}.with_timeout(30s), *client_, std::vector<std::string>{conflicted});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "failed to apply resource ConfigMap/c: no");
  // The shortest back-off wait is 500 ms, so finishing within 400 ms shows that no retry took
  // place.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);

  // No one defines Gadget, so the retries run until the 1.5 s deadline, and the message ends with
  // the context's error instead of the server's.
  auto unknown = apply_resources(Ctx{}.with_timeout(1500ms), *client_,
                                 std::vector<std::string>{R"({"apiVersion":"example.org/v1","kind":"Gadget","metadata":{"name":"g"}})"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "failed to apply resource Gadget/g: context deadline exceeded");
}

}  // namespace
}  // namespace velmora::project::controlplane
