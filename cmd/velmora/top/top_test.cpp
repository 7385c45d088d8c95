// cluster top and version as a user runs them, against the stand-in API
// server seeded with an installation of the product; kubectl reads the same
// pod metrics and deployments, and both must agree.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/json/parse.h"
#include "platform/proc/proc.h"
#include "test/e2e/binary.h"
#include "test/standin/apiserver/server.h"
#include "test/standin/kinds/control_plane.h"

namespace velmora::cmd::top {
namespace {

using namespace std::chrono_literals;
using e2e::Outcome;

// Each test gets its own server and Binary, so it can remove objects or hide an API group without
// affecting another test. The server starts without an installation of the product; a test that
// needs one calls seed() first.
class ClusterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Server::start();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a command reads it.
    std::ofstream(bin_.home() + "/kubeconfig") << server_->kubeconfig(standin::Auth::kToken);
    bin_.setenv("KUBECONFIG", bin_.home() + "/kubeconfig");
  }

  // The version is given without a leading "v"; the version command adds it, so "1.20.0" is
  // printed as "v1.20.0".
  void seed(const std::string& ns = "velmora-system", const std::string& version = "2.3.0") {
    auto made = standin::kinds::seed_control_plane(server_->store(), ns, version, 2);
    ASSERT_TRUE(made) << made.error().text();
  }

  // kubectl's standard output, or nothing without kubectl.
  std::optional<std::string> kubectl(std::vector<std::string> args) {
    if (std::string(VELMORA_KUBECTL).empty()) return std::nullopt;
    // The global flags go in front of the caller's arguments. The request timeout of 20s is
    // shorter than the 30s limit on the whole process, which leaves kubectl time to report a
    // stalled request itself.
    args.insert(args.begin(), {"--kubeconfig", bin_.home() + "/kubeconfig", "--request-timeout=20s"});
    // HOME and KUBECACHEDIR point into the test's own home, so kubectl neither reads nor fills the
    // cache of the user running the tests.
    auto r = runner_->run(Ctx{}.with_timeout(30s),
                          {.program = VELMORA_KUBECTL, .args = args,
                           .env = {{"HOME", bin_.home()}, {"KUBECACHEDIR", bin_.home() + "/cache"}}});
    EXPECT_TRUE(r) << r.error().text();
    // A failed run also gives nullopt, but unlike an absent kubectl it has already been recorded
    // as a test failure above.
    return r ? std::optional<std::string>(r->out) : std::nullopt;
  }

  // Declared before bin_ and runner_, so it is destroyed after them.
  std::unique_ptr<standin::Server> server_;
  e2e::Binary bin_;
  std::unique_ptr<proc::Runner> runner_ = proc::new_os_runner();
};

// The exact output, column padding included, sorted by type and then by name. The summary totals
// in the first test follow from these rows, so a changed figure must be changed there too.
const char* const kTable =
    "TYPE       NAMESPACE        NAME                                          CPU(cores)   MEMORY\n"
    "function   velmora-system   function-patch-2b3c4d5e6f7a-7c8d9b5f6-m3n8p   1m           10Mi\n"
    "provider   velmora-system   provider-nop-0-8a1f2c3d4e5b-6f7c8d9b5-q4r7t   250m         64Mi\n"
    "provider   velmora-system   provider-nop-1-8a1f2c3d4e5b-6f7c8d9b5-q4r7t   250m         64Mi\n"
    "velmora    velmora-system   velmora-7d9c5b8f6-x2kqp                       155m         1Mi\n"
    "velmora    velmora-system   velmora-rbac-manager-5c6f4d7b9-9wz4m          5m           20Mi\n";

// Compares with fixed text first and with kubectl last, so the checks against kTable run even
// where kubectl is absent.
TEST_F(ClusterCommands, TopShowsTheProductsPodsAsKubectlMeasuresThem) {
  seed();
  Outcome table = bin_.run({"cluster", "top"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, kTable);

  Outcome summary = bin_.run({"cluster", "top", "-s"});
  ASSERT_EQ(summary.status, 0) << summary.err;
  // The totals are the sums of the rows in kTable: CPU 1 + 250 + 250 + 155 + 5 = 661m, and memory
  // 10 + 64 + 64 + 1 + 20 = 159Mi.
  EXPECT_EQ(summary.out, std::string("Nr of Velmora pods: 5\n"
                                     "Function: 1\n"
                                     "Provider: 2\n"
                                     "Velmora: 2\n"
                                     "Memory: 159Mi\n"
                                     "CPU(cores): 661m\n"
                                     "\n") +
                             kTable);

  auto top = kubectl({"top", "pod", "-n", "velmora-system", "--no-headers"});
  if (!top) GTEST_SKIP() << "kubectl is not installed";
  // kubectl's CPU and memory for each pod we show: name -> "CPU MEMORY".
  std::map<std::string, std::string> theirs;
  std::istringstream lines(*top);
  // Reading by `>>` splits on any whitespace, so the padding of the columns does not matter. This
  // relies on `--no-headers` above; a header line would become an entry of the map.
  for (std::string name, cpu, memory; lines >> name >> cpu >> memory;) theirs[name] = cpu + " " + memory;
  std::istringstream ours(table.out);
  std::string header;
  // Our table does have a header, and its five words would otherwise be read as a sixth row.
  std::getline(ours, header);
  int rows = 0;
  for (std::string type, ns, name, cpu, memory; ours >> type >> ns >> name >> cpu >> memory; ++rows) {
    // A pod that kubectl did not list gets an empty entry from operator[], so it fails here and
    // also raises the size checked below.
    EXPECT_EQ(theirs[name], cpu + " " + memory) << name;
  }
  EXPECT_EQ(rows, 5);
  EXPECT_EQ(theirs.size(), 7u);  // the revision-only pod and nginx are not the product's
}

// Finding no pods is a success with a message on standard output, while a pod without metrics is
// an error. In that case standard output stays empty: one missing measurement suppresses the whole
// table, not just its row.
TEST_F(ClusterCommands, TopElsewhereAndWithoutMetrics) {
  seed();
  Outcome none = bin_.run({"cluster", "top", "-n", "default"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No Velmora pods found in the namespace default\n");

  auto metrics = server_->store().resource({"metrics.k8s.io", "v1beta1", "pods"});
  // Removes only the metrics entry. The pod itself stays in the store, so the command still finds
  // it and then fails to get its figures.
  ASSERT_TRUE(server_->store().remove(*metrics, "velmora-system", "velmora-7d9c5b8f6-x2kqp"));
  Outcome missing = bin_.run({"cluster", "top"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "velmora: error: error adding metrics to pod, check if metrics-server is running or "
            "wait until metrics are available for the pod: pods.metrics.k8s.io "
            "\"velmora-7d9c5b8f6-x2kqp\" not found\n");
}

// A server whose discovery does not list the metrics group still serves the
// metrics API at its fixed place, where a metrics client asks.
TEST_F(ClusterCommands, TopAsksTheMetricsApiThatDiscoveryDoesNotList) {
  seed();
  server_->hide_from_discovery("metrics.k8s.io/v1beta1");
  Outcome table = bin_.run({"cluster", "top"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, kTable);
  // Standard error must be empty too, so the group's absence from discovery may not cause even a
  // warning.
  EXPECT_EQ(table.err, "");
}

// Takes one server through several states, so the order matters: the check for an absent
// installation has to run before seed().
TEST_F(ClusterCommands, VersionNamesTheClientAndWhatTheClusterRuns) {
  Outcome client = bin_.run({"version", "--client"});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, "Client Version: " VELMORA_VERSION "\n");

  Outcome absent = bin_.run({"version"});
  EXPECT_EQ(absent.status, 1);
  // The client line is expected even though the command fails, so it must be printed whether or
  // not the server version is found.
  EXPECT_EQ(absent.out, "Client Version: " VELMORA_VERSION "\n");
  EXPECT_EQ(absent.err,
            "velmora: error: unable to get velmora version: Velmora version or image tag not "
            "found\n");

  seed("velmora-system", "1.20.0");
  Outcome both = bin_.run({"version"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, "Client Version: " VELMORA_VERSION "\nServer Version: v1.20.0\n");
  // The dots inside the label key are escaped so that jsonpath reads it as one key and not as
  // nested fields; the C++ literal doubles each backslash.
  auto label = kubectl({"get", "deployments", "-A", "-l", "app=velmora", "-o",
                        "jsonpath={.items[0].metadata.labels.app\\.kubernetes\\.io/version}"});
  if (label) {
    // The substr call drops the client line and keeps the rest. A label of "1.20.0" gives "Server
    // Version: v1.20.0" on both sides.
    EXPECT_EQ("Server Version: v" + *label + "\n", both.out.substr(both.out.find('\n') + 1));
  }

  // --client needs no cluster at all.
  bin_.setenv("KUBECONFIG", bin_.home() + "/no-such-kubeconfig");
  Outcome offline = bin_.run({"version", "--client"});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_EQ(offline.out, "Client Version: " VELMORA_VERSION "\n");
}

}  // namespace
}  // namespace velmora::cmd::top
