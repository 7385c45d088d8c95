// vpkg install and vpkg update run as a user runs them, against the stand-in
// API server: the objects they write are read back from the server's store
// (which keeps keys sorted, as the API server does), and the health the wait
// polls for is set there by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "test/e2e/binary.h"
#include "test/standin/apiserver/server.h"

namespace velmora::cmd::vpkg {
namespace {

using namespace std::chrono_literals;

const std::string kRef = "127.0.0.1:5000/velmora-contrib/provider-nop:v0.2.1";
const std::string kName = "velmora-contrib-provider-nop";

json::Value crd(const std::string& plural, const std::string& kind) {
  return *json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":")" + plural + R"(.pkg.velmora.io"},
    "spec":{"group":"pkg.velmora.io","scope":"Cluster",
      "names":{"plural":")" + plural + R"(","singular":")" + kind + R"(","kind":")" + kind + R"("},
      "versions":[{"name":"v1","served":true,"storage":true,"subresources":{"status":{}},
        "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}]}})");
}

class VpkgInstall : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  void start(bool with_package_kinds) {
    auto s = standin::Server::start();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    const std::string path = bin_.home() + "/kubeconfig";
    std::ofstream(path) << server_->kubeconfig(standin::Auth::kToken);
    bin_.setenv("KUBECONFIG", path);
    if (!with_package_kinds) return;
    auto crds = store().resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
    ASSERT_TRUE(crds) << crds.error().text();
    for (auto [plural, kind] : {std::pair{"providers", "Provider"},
                                {"configurations", "Configuration"}, {"functions", "Function"}}) {
      auto made = store().create(*crds, "", crd(plural, kind));
      ASSERT_TRUE(made) << made.error().text();
    }
  }

  kubeclient::Store& store() { return server_->store(); }

  kubeclient::APIResource resource(const std::string& plural) {
    return *store().resource({"pkg.velmora.io", "v1", plural});
  }

  // The stored object, or null when there is none.
  json::Value stored(const std::string& plural, const std::string& name) {
    auto got = store().get(resource(plural), "", name);
    return got ? *got : json::Value();
  }

  static std::string text(const json::Value& v) { return *json::encode(v); }

  static std::string spec_of(const json::Value& object) {
    const json::Value* spec = object.is_object() ? object.as_object().find("spec") : nullptr;
    return spec ? text(*spec) : "";
  }

  void set_healthy(const std::string& name, const std::string& status) {
    auto r = store().patch(resource("providers"), "", name,
                           {.type = kubeclient::PatchType::kMerge,
                            .data = R"({"status":{"conditions":[{"type":"Healthy","status":")" +
                                    status + R"(","reason":"Test","lastTransitionTime":"2024-01-01T00:00:00Z"}]}})"},
                           "status");
    ASSERT_TRUE(r) << r.error().text();
  }

  e2e::Binary bin_;
  std::unique_ptr<standin::Server> server_;
};

TEST_F(VpkgInstall, CreatesTheObjectOfEachKindAsAsked) {
  struct Case {
    std::vector<std::string> args;
    std::string plural, name, out, spec;
  };
  const Case cases[] = {
      {{"provider", kRef}, "providers", kName, "provider/" + kName + " created\n",
       R"({"package":")" + kRef + R"(","revisionActivationPolicy":"Automatic","revisionHistoryLimit":0})"},
      {{"configuration", "127.0.0.1:5000/org/config-a@sha256:" + std::string(64, 'a'), "my-config",
        "-m", "--package-pull-secrets", "a,b", "-r", "3"},
       "configurations", "my-config", "configuration/my-config created\n",
       R"({"package":"127.0.0.1:5000/org/config-a@sha256:)" + std::string(64, 'a') +
           R"(","packagePullSecrets":[{"name":"a"},{"name":"b"}],)"
           R"("revisionActivationPolicy":"Manual","revisionHistoryLimit":3})"},
      {{"function", "127.0.0.1:5000/org/function-patch:v1", "--runtime-config=debug",
        "--package-pull-secrets=c", "--package-pull-secrets=d"},
       "functions", "org-function-patch", "function/org-function-patch created\n",
       R"({"package":"127.0.0.1:5000/org/function-patch:v1",)"
       R"("packagePullSecrets":[{"name":"c"},{"name":"d"}],"revisionActivationPolicy":"Automatic",)"
       R"("revisionHistoryLimit":0,"runtimeConfigRef":{"name":"debug"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"vpkg", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = bin_.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(spec_of(stored(c.plural, c.name)), c.spec);
  }
}

TEST_F(VpkgInstall, ReportsEachFailureAndWritesNothingWrong) {
  ASSERT_EQ(bin_.run({"vpkg", "install", "provider", kRef}).status, 0);
  const std::string before = text(stored("providers", kName));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"install", "provider", kRef}, 1,
       "velmora: error: cannot create package: providers.pkg.velmora.io \"" + kName +
           "\" already exists\n"},
      {{"install", "provider", "velmora-contrib/provider-nop:v1"}, 1,
       "velmora: error: invalid package image identifier: "},
      {{"install", "configuration", kRef, "--runtime-config=x"}, 1,
       "velmora: error: package kind *v1.Configuration does not support runtime configuration\n"},
      {{"update", "provider", kRef, "missing"}, 1,
       "velmora: error: cannot update provider/missing: cannot get package: velmora CLI (version "
       "v2.3.4) might be out of date: providers.pkg.velmora.io \"missing\" not found\n"},
      {{"install", "package", kRef}, 80,
       "velmora: error: <kind> must be one of \"provider\", \"configuration\", \"function\" but got "
       "\"package\"\n"},
      {{"install", "provider", kRef, "--wait", "soon"}, 80,
       "velmora: error: --wait: time: invalid duration \"soon\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> args = {"vpkg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = bin_.run(args);
    EXPECT_EQ(r.status, c.status);
    if (c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);  // the parser's own words follow
    }
    if (c.status == 1) {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(text(stored("providers", kName)), before);
}

TEST_F(VpkgInstall, RuntimeConfigForAConfigurationFailsBeforeAnyClusterAccess) {
  const int requests = server_->requests();
  bin_.setenv("KUBECONFIG", bin_.home() + "/no-such-kubeconfig");
  const auto r = bin_.run({"vpkg", "install", "configuration", kRef, "--runtime-config=x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "velmora: error: package kind *v1.Configuration does not support runtime configuration\n");
  EXPECT_EQ(server_->requests(), requests);
}

TEST_F(VpkgInstall, AClusterWithoutThePackageKindsGetsTheVersionHint) {
  start(false);
  const auto r = bin_.run({"vpkg", "install", "provider", kRef});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "velmora: error: cannot create package: velmora CLI (version v2.3.4) might be out of "
            "date: no matches for kind \"Provider\" in version \"pkg.velmora.io/v1\"\n");
}

TEST_F(VpkgInstall, WaitEndsAtThePollThatSeesThePackageHealthy) {
  auto run = std::async(std::launch::async, [&] {
    return bin_.run({"vpkg", "install", "provider", kRef, "--wait=2m", "--verbose"});
  });
  // Not healthy at first: the command keeps polling.
  while (stored("providers", kName).is_null()) std::this_thread::sleep_for(20ms);
  set_healthy(kName, "False");
  ASSERT_EQ(run.wait_for(2500ms), std::future_status::timeout);
  set_healthy(kName, "True");
  const auto r = run.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "provider/" + kName + " created\n");
  EXPECT_NE(r.err.find("\tPackage is not yet ready\t"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\tPackage is ready\t"), std::string::npos) << r.err;
}

TEST_F(VpkgInstall, WaitRunsOutForAPackageThatNeverBecomesHealthy) {
  const auto r = bin_.run({"vpkg", "install", "provider", kRef, "-w", "3s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velmora: error: Package did not become ready: context deadline exceeded\n");
  EXPECT_FALSE(stored("providers", kName).is_null());  // created all the same
}

TEST_F(VpkgInstall, UpdatePointsTheExistingObjectAtTheNewReference) {
  ASSERT_EQ(bin_.run({"vpkg", "install", "provider", kRef, "-m", "-r", "7"}).status, 0);
  set_healthy(kName, "True");
  const std::string next = "127.0.0.1:5000/velmora-contrib/provider-nop:v0.3.0";
  const auto r = bin_.run({"vpkg", "update", "provider", next});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "provider/" + kName + " updated\n");
  const json::Value after = stored("providers", kName);
  EXPECT_EQ(spec_of(after), R"({"package":")" + next +
                                R"(","revisionActivationPolicy":"Manual","revisionHistoryLimit":7})");
  const auto& status = after.as_object().find("status");
  ASSERT_NE(status, nullptr);
  EXPECT_NE(text(*status).find(R"("status":"True")"), std::string::npos);

  const auto named = bin_.run({"vpkg", "update", "provider", kRef, kName});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "provider/" + kName + " updated\n");
  EXPECT_EQ(spec_of(stored("providers", kName)),
            R"({"package":")" + kRef +
                R"(","revisionActivationPolicy":"Manual","revisionHistoryLimit":7})");
}

TEST_F(VpkgInstall, AServerThatFailsOrHangsGivesAClearErrorInTime) {
  server_->set_fault(standin::Fault::kStatus500);
  for (const char* verb : {"install", "update"}) {
    SCOPED_TRACE(verb);
    const auto r = bin_.run({"vpkg", verb, "provider", kRef});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string want = std::string(verb) == "install"
                                 ? "velmora: error: cannot create package: "
                                 : "velmora: error: cannot update provider/" + kName + ": ";
    EXPECT_TRUE(r.err.starts_with(want)) << r.err;
    EXPECT_EQ(r.err.find("might be out of date"), std::string::npos) << r.err;
  }
  // A server that never answers: the create is bounded by its 10 seconds.
  server_->set_fault(standin::Fault::kHang);
  const auto hung = bin_.run({"vpkg", "install", "provider", kRef});
  EXPECT_EQ(hung.status, 1);
  EXPECT_TRUE(hung.err.starts_with("velmora: error: cannot create package: ")) << hung.err;
  EXPECT_TRUE(hung.err.find("timed out") != std::string::npos ||
              hung.err.find("deadline exceeded") != std::string::npos)
      << hung.err;
}

// A password in the server's URL never reaches the error report.
TEST_F(VpkgInstall, AServerPasswordIsNeverShown) {
  std::string config = server_->kubeconfig(standin::Auth::kToken);
  const std::string line = "server: " + server_->url();
  const auto at = config.find(line);
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, line.size(), "server: https://admin:secret@127.0.0.1:1");
  std::ofstream(bin_.home() + "/kubeconfig") << config;
  for (const char* verb : {"install", "update"}) {
    SCOPED_TRACE(verb);
    const auto r = bin_.run({"vpkg", verb, "provider", kRef, "--verbose"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("GET https://admin:xxxxx@127.0.0.1:1/api: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  }
}

// kubectl, an independent client, reads what install wrote and what update changed.
TEST_F(VpkgInstall, KubectlSeesTheObjectsWritten) {
  const std::string kubectl = VELMORA_KUBECTL;
  if (kubectl.empty()) GTEST_SKIP() << "no kubectl on this machine";
  const auto get = [&] {
    std::string out;
    const std::string command = "KUBECONFIG='" + bin_.home() + "/kubeconfig' '" + kubectl +
                                "' get providers.pkg.velmora.io " + kName +
                                " -o 'jsonpath={.spec.package} {.spec.revisionActivationPolicy}'";
    FILE* p = ::popen(command.c_str(), "r");
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    return out;
  };
  ASSERT_EQ(bin_.run({"vpkg", "install", "provider", kRef, "-m"}).status, 0);
  EXPECT_EQ(get(), kRef + " Manual");
  const std::string next = "127.0.0.1:5000/velmora-contrib/provider-nop:v9";
  ASSERT_EQ(bin_.run({"vpkg", "update", "provider", next}).status, 0);
  EXPECT_EQ(get(), next + " Manual");
}

}  // namespace
}  // namespace velmora::cmd::vpkg
