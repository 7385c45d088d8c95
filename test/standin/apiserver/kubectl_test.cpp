// kubectl against the stand-in: the wire format is the real client's.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/json/parse.h"
#include "platform/proc/proc.h"
#include "test/standin/apiserver/server.h"
#include "test/standin/kinds/kinds.h"
#include "test/tempdir/tempdir.h"

namespace velmora::standin {
namespace {

using namespace std::chrono_literals;

// Each test has its own server, a temporary directory with one kubeconfig for each kind of
// credentials, and a process runner. Tests act through kubectl() and create(), and go to server_
// directly to seed objects or set faults.
class Kubectl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so server_ may stay null there.
    if (std::string(VELMORA_KUBECTL).empty()) GTEST_SKIP() << "kubectl is not installed";
    auto s = Server::start();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // The file names are what callers pass as `config`. Each temporary stream closes at the end of
    // its statement, so the file is complete before kubectl reads it.
    std::ofstream(dir_ + "/cert") << server_->kubeconfig(Auth::kCertificate);
    std::ofstream(dir_ + "/token") << server_->kubeconfig(Auth::kToken);
  }
  // Stops the server while the directory still exists; by declaration order alone, tmp_ would be
  // destroyed first.
  void TearDown() override { server_.reset(); }

  // ok means that kubectl itself exited with 0. err is its standard error without the exit line
  // the shell adds.
  struct Run {
    bool ok = false;
    std::string out, err;
  };
  // kubectl with the certificate kubeconfig (or `config`), bounded to 30 seconds.
  // A shell runs it only to keep its standard error when it fails: the words
  // go to it as positional parameters, never as shell text.
  Run kubectl(std::vector<std::string> args, const std::string& input = "",
              const std::string& config = "cert") {
    // "sh" becomes $0, so "$@" expands to kubectl and its arguments. The echo comes last and makes
    // the shell succeed, so kubectl's real status travels as the final line of standard error.
    std::vector<std::string> all = {"-c", "\"$@\"; echo \"exit=$?\" >&2", "sh", VELMORA_KUBECTL,
                                    "--kubeconfig", dir_ + "/" + config, "--request-timeout=20s"};
    // The caller's words go last, so a flag repeated there overrides the default: a watch test
    // passes its own --request-timeout this way.
    all.insert(all.end(), args.begin(), args.end());
    // Home and cache lie in the test's directory, which keeps the user's own kubectl settings and
    // cached discovery out of the result.
    proc::Command cmd{.program = "/bin/sh", .args = all,
                      .env = {{"HOME", dir_}, {"KUBECACHEDIR", dir_ + "/cache"}}};
    if (!input.empty()) cmd.input = input;
    auto r = runner_->run(Ctx{}.with_timeout(30s), cmd);
    // The command could not be run to its end, for example within the time limit; the runner's
    // error takes the place of kubectl's.
    if (!r) return {false, "", r.error().text()};
    // The last match is the shell's, even if kubectl printed the same word. From "not
    // found\nexit=1\n", at is 10, ok is false and err is "not found\n". With no match, ok is false
    // and err keeps the whole text.
    auto at = r->err.rfind("exit=");
    bool ok = at != std::string::npos && r->err.substr(at) == "exit=0\n";
    return {ok, r->out, r->err.substr(0, at)};
  }
  // Objects go through kubectl's generic path (JSON); its typed commands
  // ("create namespace") send protobuf, which the stand-in does not read.
  Run create(const std::string& yaml, const std::string& config = "cert") {
    // "-f -" reads the YAML from standard input. With validation off, kubectl does not need the
    // server's schemas.
    return kubectl({"create", "--validate=false", "-f", "-"}, yaml, config);
  }

  std::unique_ptr<Server> server_;
  test::TempDir tmp_{"standin-kubectl"};
  // Bound to a member of tmp_, so it must stay declared after it.
  const std::string& dir_ = tmp_.path;
  std::unique_ptr<proc::Runner> runner_ = proc::new_os_runner();
};

TEST_F(Kubectl, DiscoveryListsTheServedResources) {
  auto r = kubectl({"api-resources", "--no-headers"});
  ASSERT_TRUE(r.ok) << r.err;
  for (const char* want : {"pods", "deployments", "customresourcedefinitions", "namespaces"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
  auto groups = kubectl({"api-versions"});
  ASSERT_TRUE(groups.ok) << groups.err;
  EXPECT_NE(groups.out.find("apps/v1"), std::string::npos) << groups.out;
  // This group is served without any setup by the test, since SetUp starts the server with its
  // defaults.
  EXPECT_NE(groups.out.find("metrics.k8s.io/v1beta1"), std::string::npos) << groups.out;
}

TEST_F(Kubectl, CreateGetPatchApplyDeleteWithBothKindsOfCredentials) {
  for (const char* config : {"cert", "token"}) {
    SCOPED_TRACE(config);
    // A namespace for each round lets both create an object called "settings" on the same server.
    std::string ns = std::string("team-") + config;
    ASSERT_TRUE(create("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n", config).ok);
    auto made = kubectl({"create", "-n", ns, "--validate=false", "-f", "-"},
                        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n  labels: {app: web}\n"
                        "data:\n  a: \"1\"\n",
                        config);
    ASSERT_TRUE(made.ok) << made.err;
    EXPECT_EQ(made.out, "configmap/settings created\n");
    auto again = kubectl({"create", "-n", ns, "--validate=false", "-f", "-"},
                         "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: settings}\n", config);
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.err.find("AlreadyExists"), std::string::npos) << again.err;

    // A merge patch that names only b must leave a in place, which the get below checks together
    // with the label.
    auto patched = kubectl({"patch", "-n", ns, "configmap", "settings", "--type=merge", "-p",
                            R"({"data":{"b":"2"}})"}, "", config);
    ASSERT_TRUE(patched.ok) << patched.err;
    auto labelled = kubectl({"label", "-n", ns, "configmap", "settings", "tier=front"}, "", config);
    ASSERT_TRUE(labelled.ok) << labelled.err;

    auto got = kubectl({"get", "-n", ns, "configmap", "settings", "-o", "json"}, "", config);
    ASSERT_TRUE(got.ok) << got.err;
    auto v = json::parse(got.out);
    ASSERT_TRUE(v) << got.out;
    // The three values come from three requests: a from the create, b from the patch and tier from
    // the label command.
    EXPECT_EQ(v->find("data")->find("a")->as_string(), "1");
    EXPECT_EQ(v->find("data")->find("b")->as_string(), "2");
    EXPECT_EQ(v->find("metadata")->find("labels")->find("tier")->as_string(), "front");

    auto applied = kubectl({"apply", "--server-side", "--validate=false", "-n", ns, "-f", "-"},
                           "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings\n"
                           "data:\n  c: \"3\"\n",
                           config);
    ASSERT_TRUE(applied.ok) << applied.err;
    EXPECT_EQ(applied.out, "configmap/settings serverside-applied\n");
    // "cm" is a short name that kubectl resolves through discovery. A jsonpath prints the bare
    // value with no newline.
    auto value = kubectl({"get", "-n", ns, "cm", "settings", "-o", "jsonpath={.data.c}"}, "", config);
    EXPECT_EQ(value.out, "3");

    // The search spans all namespaces, so the single line relies on the earlier round having
    // deleted its object. It also shows that the app label outlived an apply that did not mention
    // it.
    auto selected = kubectl({"get", "configmaps", "-A", "-l", "app=web", "-o", "name"}, "", config);
    ASSERT_TRUE(selected.ok) << selected.err;
    EXPECT_EQ(selected.out, "configmap/settings\n");

    // Without --wait=false, kubectl would stay to see the object disappear.
    auto deleted = kubectl({"delete", "-n", ns, "configmap", "settings", "--wait=false"}, "", config);
    ASSERT_TRUE(deleted.ok) << deleted.err;
    EXPECT_EQ(deleted.out, "configmap \"settings\" deleted\n");
    auto gone = kubectl({"get", "-n", ns, "configmap", "settings"}, "", config);
    EXPECT_FALSE(gone.ok);
    EXPECT_NE(gone.err.find("configmaps \"settings\" not found"), std::string::npos) << gone.err;
  }
}

TEST_F(Kubectl, UnknownCredentialsAreRefused) {
  std::string text = server_->kubeconfig(Auth::kToken);
  // 13 is the length of "standin-token". The kubeconfig must contain it, as replace throws when
  // find comes back empty-handed. Address and CA stay right, so the refusal is about the token.
  text.replace(text.find("standin-token"), 13, "wrong-token");
  std::ofstream(dir_ + "/wrong") << text;
  auto r = kubectl({"get", "pods"}, "", "wrong");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.err.find("You must be logged in to the server"), std::string::npos) << r.err;
}

TEST_F(Kubectl, CRDsAddResourcesWithStatusSubresources) {
  auto crd = kubectl({"apply", "--server-side", "--validate=false", "-f", "-"}, R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.example.io
spec:
  group: example.io
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, shortNames: [wd]}
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
)");
  ASSERT_TRUE(crd.ok) << crd.err;
  // The new kind can be used only once its definition is established, so the objects below wait
  // for this.
  auto established = kubectl({"wait", "--for=condition=Established", "--timeout=10s",
                              "crd/widgets.example.io"});
  ASSERT_TRUE(established.ok) << established.err;
  auto made = kubectl({"create", "--validate=false", "-f", "-"},
                      "apiVersion: example.io/v1\nkind: Widget\nmetadata: {name: w1, namespace: default}\n"
                      "spec: {size: 1}\nstatus: {ready: true}\n");
  ASSERT_TRUE(made.ok) << made.err;
  // The short name comes from the definition just applied, so this also shows that discovery has
  // picked up the new kind.
  auto by_short = kubectl({"get", "wd", "-o", "name"});
  ASSERT_TRUE(by_short.ok) << by_short.err;
  EXPECT_EQ(by_short.out, "widget.example.io/w1\n");

  // The patch changes both parts, but through the status subresource only the status may move:
  // size stays 1 and ready turns false, hence "1 false" below.
  auto status = kubectl({"patch", "widget", "w1", "--subresource=status", "--type=merge", "-p",
                         R"({"status":{"ready":false},"spec":{"size":5}})"});
  ASSERT_TRUE(status.ok) << status.err;
  // The long form names resource, version and group, so it leaves kubectl no choice between
  // versions.
  auto spec = kubectl({"get", "widgets.v1.example.io", "w1", "-o", "jsonpath={.spec.size} {.status.ready}"});
  EXPECT_EQ(spec.out, "1 false");
}

TEST_F(Kubectl, ReplaceWithAStaleVersionConflicts) {
  ASSERT_TRUE(create("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\ndata: {a: \"1\"}\n").ok);
  // The saved JSON carries the resourceVersion of this moment. The patch moves the object on, so
  // the replace must be refused, or it would silently undo the patch.
  auto got = kubectl({"get", "configmap", "c", "-o", "json"});
  ASSERT_TRUE(got.ok);
  ASSERT_TRUE(kubectl({"patch", "configmap", "c", "--type=merge", "-p", R"({"data":{"a":"2"}})"}).ok);
  auto replaced = kubectl({"replace", "--validate=false", "-f", "-"}, got.out);
  EXPECT_FALSE(replaced.ok);
  EXPECT_NE(replaced.err.find("the object has been modified"), std::string::npos) << replaced.err;
}

TEST_F(Kubectl, WatchStreamsChanges) {
  ASSERT_TRUE(create("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: first}\n").ok);
  // The pause lets kubectl start, list and open its watch before the second object is made. It
  // leaves about 2.5 of the 4 seconds for the event to arrive.
  std::jthread writer([&] {
    std::this_thread::sleep_for(1500ms);
    (void)create("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: second}\n");
  });
  // The request timeout is what ends this watch, so only the output is checked and not the exit
  // status.
  auto r = kubectl({"get", "configmaps", "--watch", "-o", "name", "--request-timeout=4s"});
  EXPECT_NE(r.out.find("configmap/first\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("configmap/second\n"), std::string::npos) << r.out << r.err;
}

TEST_F(Kubectl, AnExpiredWatchEndsWithA410ErrorEvent) {
  ASSERT_TRUE(create("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: first}\n").ok);
  server_->expire_watches();
  // The raw stream: the current object, then the server's ERROR event, then its end.
  auto r = kubectl({"get", "--raw", "/api/v1/namespaces/default/configmaps?watch=true"});
  // The command succeeds although the watch has expired: the 410 travels inside the stream as an
  // event and not as the HTTP status.
  ASSERT_TRUE(r.ok) << r.err;
  auto lines = std::count(r.out.begin(), r.out.end(), '\n');
  ASSERT_EQ(lines, 2) << r.out;
  // A watch sends one JSON document a line, so the first newline divides the two events.
  auto added = json::parse(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(added) << r.out;
  EXPECT_EQ(added->find("type")->as_string(), "ADDED");
  auto error = json::parse(r.out.substr(r.out.find('\n') + 1));
  ASSERT_TRUE(error) << r.out;
  EXPECT_EQ(error->find("type")->as_string(), "ERROR");
  const json::Value* status = error->find("object");
  EXPECT_EQ(status->find("kind")->as_string(), "Status");
  EXPECT_EQ(status->find("code")->as_int(), 410);
  EXPECT_EQ(status->find("reason")->as_string(), "Expired");
  // Only the beginning is compared, because the versions that follow depend on the server's state.
  EXPECT_TRUE(status->find("message")->as_string().starts_with("too old resource version: "))
      << r.out;
  // kubectl's own watch (from the version its list read) ends on it, well
  // before its time-out, printing the event's Status as one more object.
  const auto start = std::chrono::steady_clock::now();
  auto watched = kubectl({"get", "configmaps", "--watch", "-o", "name", "--request-timeout=10s"});
  EXPECT_TRUE(watched.ok) << watched.err;
  EXPECT_EQ(watched.out, "configmap/first\nstatus/<unknown>\n") << watched.err;
  // Two seconds short of the request timeout, so it was the event that ended the watch.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // Switched off, new watches last again.
  server_->expire_watches(false);
  auto lasting = kubectl({"get", "configmaps", "--watch", "-o", "name", "--request-timeout=2s"});
  // One line and no Status: the watch stayed open without events until its two seconds ran out.
  EXPECT_EQ(lasting.out, "configmap/first\n") << lasting.err;
}

TEST_F(Kubectl, OneGroupVersionFailingDiscoveryLeavesTheOthersServed) {
  // Where the aggregated document marks the version stale, kubectl leaves it
  // out without a word; where its list answers 503, kubectl says so.
  struct Case {
    const char* name;
    bool aggregated;
    // Also decides what the checks below expect: when empty, both the listing and the get must
    // work without complaint.
    std::string told;  // on standard error, in kubectl's words; empty: nothing
  };
  const Case cases[] = {
      {"aggregated", true, ""},
      {"per version", false,
       "couldn't get resource list for metrics.k8s.io/v1beta1: the server is currently unable to "
       "handle the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The discovery mode is chosen at start, so each case replaces the server that SetUp made.
    server_.reset();
    auto s = Server::start({.aggregated_discovery = c.aggregated});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // The "cert" file still describes the previous server and has to be rewritten for the new one.
    std::ofstream(dir_ + "/cert") << server_->kubeconfig(Auth::kCertificate);
    // A cached discovery answer could hide what this server says. In the first round there is no
    // cache yet, and remove_all then does nothing.
    std::filesystem::remove_all(dir_ + "/cache");
    server_->fail_discovery("metrics.k8s.io/v1beta1");
    // Listing every resource: the others are printed; the failed version is
    // named when kubectl was told of it.
    auto all = kubectl({"api-resources", "-o", "name"});
    // When kubectl was told of the failure, it prints the other resources but still exits with an
    // error.
    EXPECT_EQ(all.ok, c.told.empty()) << all.err;
    EXPECT_NE(all.out.find("deployments.apps\n"), std::string::npos) << all.out;
    // The failing group must be missing from the list in both cases, reported or not.
    EXPECT_EQ(all.out.find("metrics.k8s.io"), std::string::npos) << all.out;
    if (!c.told.empty()) {
      EXPECT_NE(all.err.find("error: unable to retrieve the complete list of server APIs: "
                             "metrics.k8s.io/v1beta1: the server is currently unable to handle the "
                             "request\n"),
                std::string::npos)
          << all.err;
    }
    // A resource of another group is served.
    auto maps = kubectl({"get", "configmaps", "-o", "name"});
    EXPECT_TRUE(maps.ok) << maps.err;
    if (c.told.empty()) {
      EXPECT_EQ(maps.err, "");
    } else {
      // The get succeeds all the same; the failure of the unrelated group appears only as a
      // message on standard error.
      EXPECT_NE(maps.err.find(c.told), std::string::npos) << maps.err;
    }
    // The group version itself answers 503, as an aggregated server that is down.
    auto raw = kubectl({"get", "--raw", "/apis/metrics.k8s.io/v1beta1"});
    EXPECT_FALSE(raw.ok);
    EXPECT_NE(raw.err.find("the server is currently unable to handle the request"), std::string::npos)
        << raw.err;
  }
}

TEST_F(Kubectl, PagedListsAndTheMetricsAPI) {
  ASSERT_TRUE(seed_config_maps(server_->store(), "bulk", 1200));
  // 1200 objects in chunks of 500 take three pages: 500, 500 and 200. The full count shows that
  // kubectl could follow them to the end.
  auto all = kubectl({"get", "configmaps", "-n", "bulk", "-o", "name", "--chunk-size=500"});
  ASSERT_TRUE(all.ok) << all.err;
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1200);

  auto& store = server_->store();
  // The two resources share the plural "pods" and differ in group and version, so the lookup needs
  // all three parts.
  auto pods = store.resource({"", "v1", "pods"});
  auto metrics = store.resource({"metrics.k8s.io", "v1beta1", "pods"});
  // Both objects go straight into the store, past HTTP, under the same name and namespace.
  ASSERT_TRUE(store.create(*pods, "default", *json::parse(R"({"metadata":{"name":"web"},"spec":{"containers":[{"name":"app","image":"x"}]}})")));
  ASSERT_TRUE(store.create(*metrics, "default", *json::parse(R"({"metadata":{"name":"web"},"timestamp":"2025-01-01T00:00:00Z","window":"30s","containers":[{"name":"app","usage":{"cpu":"250m","memory":"64Mi"}}]})")));
  auto top = kubectl({"top", "pod", "web"});
  ASSERT_TRUE(top.ok) << top.err;
  // The pod has a single container, so its totals are that container's own figures.
  EXPECT_NE(top.out.find("250m"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("64Mi"), std::string::npos) << top.out;
}

TEST_F(Kubectl, PackageManagerAnswersAConfigurationWithARevisionAndALock) {
  // The table says what a package depends on: here the configuration needs one provider, which
  // resolves to v1.2.0.
  server_->enable_package_manager({.dependencies = {
      {"reg.example/org/cfg", {{.package = "reg.example/org/provider", .constraints = ">=1.0.0", .version = "v1.2.0"}}}}});
  auto applied = kubectl({"apply", "--server-side", "--field-manager=test", "--validate=false", "-f", "-"}, R"(
apiVersion: pkg.velmora.io/v1
kind: Configuration
metadata:
  name: cfg
spec:
  package: reg.example/org/cfg:v0.0.0-1
)");
  ASSERT_TRUE(applied.ok) << applied.err;
  // Nothing waits between the apply and this read, so the revision has to be in the status as soon
  // as the apply has returned.
  auto current = kubectl({"get", "configurations.pkg.velmora.io", "cfg", "-o", "jsonpath={.status.currentRevision}"});
  ASSERT_TRUE(current.ok) << current.err;
  // A fatal check, because the name printed here is an argument of the next command.
  ASSERT_TRUE(current.out.starts_with("cfg-")) << current.out;
  auto image = kubectl({"get", "configurationrevisions", current.out, "-o",
                        "jsonpath={.spec.image} {.status.conditions[?(@.type==\"Healthy\")].status}"});
  ASSERT_TRUE(image.ok) << image.err;
  EXPECT_EQ(image.out, "reg.example/org/cfg:v0.0.0-1 True");
  // Prints each package as source@version<dependencies>; so one string shows the whole lock. The
  // provider depends on nothing and gives "<>", and the configuration lists the provider.
  auto lock = kubectl({"get", "locks", "lock", "-o",
                       "jsonpath={range .packages[*]}{.source}@{.version}<{.dependencies[*].package}>;{end}"});
  ASSERT_TRUE(lock.ok) << lock.err;
  EXPECT_EQ(lock.out, "reg.example/org/provider@v1.2.0<>;reg.example/org/cfg@v0.0.0-1<reg.example/org/provider>;");
  auto providers = kubectl({"get", "providerrevisions", "-o", "name"});
  ASSERT_TRUE(providers.ok) << providers.err;
  // Only the configuration was applied, so the one provider revision comes from its dependency.
  EXPECT_EQ(std::count(providers.out.begin(), providers.out.end(), '\n'), 1) << providers.out;
}

TEST_F(Kubectl, InjectedFaultsAnswerOneVerbOfOneResource) {
  // Set before the secret exists. The create is another verb, so it neither meets the fault nor
  // uses up its single turn.
  server_->inject({.verb = "get", .resource = "secrets", .code = 403, .reason = "Forbidden",
                   .message = "secrets \"s\" is forbidden", .times = 1});
  ASSERT_TRUE(create("apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n  namespace: default\n").ok);
  auto first = kubectl({"get", "secret", "s", "-o", "name"});
  EXPECT_FALSE(first.ok);
  EXPECT_NE(first.err.find("secrets \"s\" is forbidden"), std::string::npos) << first.err;
  auto listed = kubectl({"get", "secrets", "-o", "name"});  // another verb is served
  ASSERT_TRUE(listed.ok) << listed.err;
  auto second = kubectl({"get", "secret", "s", "-o", "name"});  // the fault was used up
  ASSERT_TRUE(second.ok) << second.err;
  EXPECT_EQ(second.out, "secret/s\n");
}

TEST_F(Kubectl, DeploymentsRollOutAndChartKindsAreServed) {
  // Has to come before the apply below, whose Deployment is expected to become available in time.
  server_->enable_workloads(std::chrono::seconds(3));
  auto applied = kubectl({"apply", "--server-side", "--field-manager=test", "--validate=false", "-f", "-"}, R"(
apiVersion: apps/v1
kind: Deployment
metadata:
  name: web
  namespace: default
spec:
  replicas: 2
  selector:
    matchLabels: {app: web}
  template:
    metadata:
      labels: {app: web}
    spec:
      containers:
      - name: web
        image: web
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRole
metadata:
  name: reader
rules: []
---
apiVersion: batch/v1
kind: Job
metadata:
  name: once
  namespace: default
spec:
  template:
    spec:
      restartPolicy: Never
      containers:
      - name: c
        image: c
)");
  ASSERT_TRUE(applied.ok) << applied.err;
  // Read right after the apply, while the roll-out is unfinished. A jsonpath prints nothing for a
  // field that is absent, so the output is empty and not "0".
  auto before = kubectl({"get", "deployment", "web", "-o", "jsonpath={.status.availableReplicas}"});
  ASSERT_TRUE(before.ok) << before.err;
  EXPECT_EQ(before.out, "");
  // The 10 seconds stay below the 20-second request timeout and the 30-second bound of the helper,
  // so a roll-out that never finishes fails here with kubectl's own words.
  auto waited = kubectl({"wait", "--for=condition=Available", "--timeout=10s", "deployment/web"});
  ASSERT_TRUE(waited.ok) << waited.err;
  // Matches spec.replicas of the Deployment above.
  auto after = kubectl({"get", "deployment", "web", "-o", "jsonpath={.status.availableReplicas}"});
  EXPECT_EQ(after.out, "2");
  auto roles = kubectl({"get", "clusterroles", "-o", "name"});
  EXPECT_EQ(roles.out, "clusterrole.rbac.authorization.k8s.io/reader\n") << roles.err;
  auto jobs = kubectl({"get", "jobs", "-o", "name"});
  EXPECT_EQ(jobs.out, "job.batch/once\n") << jobs.err;
}

TEST_F(Kubectl, ServesTheSystemsKindsAndASeededTree) {
  // 25 is the number of objects in the tree, tree-0000 to tree-0024; the claim that points to its
  // root is a further one.
  auto tree = kinds::seed_resource_tree(server_->store(), "team", 25);
  ASSERT_TRUE(tree) << tree.error().text();
  auto resources = kubectl({"api-resources", "--api-group=pkg.velmora.io", "-o", "name"});
  ASSERT_TRUE(resources.ok) << resources.err;
  // The whole list is compared, so adding a kind to this group means changing this text too.
  EXPECT_EQ(resources.out,
            "configurationrevisions.pkg.velmora.io\nconfigurations.pkg.velmora.io\n"
            "deploymentruntimeconfigs.pkg.velmora.io\nfunctionrevisions.pkg.velmora.io\n"
            "functions.pkg.velmora.io\nlocks.pkg.velmora.io\nproviderrevisions.pkg.velmora.io\n"
            "providers.pkg.velmora.io\n");

  // The claim lives in a namespace and names the root of the tree, a composite, in its
  // resourceRef.
  auto claim = kubectl({"get", "net", "tree", "-n", "team", "-o",
                        "jsonpath={.spec.resourceRef.kind}/{.spec.resourceRef.name}"});
  ASSERT_TRUE(claim.ok) << claim.err;
  EXPECT_EQ(claim.out, "XNetwork/tree-0000");
  auto refs = kubectl({"get", "xnetwork", "tree-0000", "-o", "jsonpath={.spec.resourceRefs[*].name}"});
  EXPECT_EQ(refs.out, "tree-0001 tree-0002 tree-0003 tree-0004 tree-0005 tree-0006 tree-0007 "
                      "tree-0008 tree-0009 tree-0010");
  // Categories expand as the cluster publishes them: 3 composites hold the 24
  // composed objects, the other 21 are managed Subnets.
  auto composites = kubectl({"get", "composite", "-o", "name"});
  ASSERT_TRUE(composites.ok) << composites.err;
  EXPECT_EQ(composites.out, "xnetwork.example.org/tree-0000\nxnetwork.example.org/tree-0001\n"
                            "xnetwork.example.org/tree-0002\n");
  // 24 composed objects less the two composites among them, tree-0001 and tree-0002, leave 21.
  auto managed = kubectl({"get", "managed", "-o", "name"});
  ASSERT_TRUE(managed.ok) << managed.err;
  EXPECT_EQ(std::count(managed.out.begin(), managed.out.end(), '\n'), 21);
  // The numbers fit ten children to a parent: 1 to 10 under tree-0000, the next ten under
  // tree-0001 and 21 to 24 under tree-0002. Number 23 therefore has tree-0002 as its owner.
  auto owner = kubectl({"get", "subnet", "tree-0023", "-o",
                        "jsonpath={.metadata.ownerReferences[0].name} {.metadata.ownerReferences[0].controller}"});
  EXPECT_EQ(owner.out, "tree-0002 true");
  auto uid = kubectl({"get", "xnetwork", "tree-0002", "-o", "jsonpath={.metadata.uid}"});
  auto owner_uid = kubectl({"get", "subnet", "tree-0023", "-o", "jsonpath={.metadata.ownerReferences[0].uid}"});
  // Two empty outputs would be equal as well, so the uid must first be shown to exist. Kubernetes
  // ties an object to its owner by uid, and the name alone is not enough.
  EXPECT_FALSE(uid.out.empty());
  EXPECT_EQ(owner_uid.out, uid.out);

  // The package kinds take objects too, cluster-scoped.
  auto made = create("apiVersion: pkg.velmora.io/v1\nkind: Provider\nmetadata: {name: provider-a}\n"
                     "spec: {package: registry.example/org/provider-a:v1.0.0}\n");
  ASSERT_TRUE(made.ok) << made.err;
  auto lock = create("apiVersion: pkg.velmora.io/v1beta1\nkind: Lock\nmetadata: {name: lock}\n"
                     "packages:\n- {name: provider-a-1, source: registry.example/org/provider-a, version: v1.0.0, dependencies: []}\n");
  ASSERT_TRUE(lock.ok) << lock.err;
  // One command asks for two kinds, and the output follows the order in which they were asked for.
  auto got = kubectl({"get", "providers.pkg.velmora.io,locks", "-o", "name"});
  ASSERT_TRUE(got.ok) << got.err;
  EXPECT_EQ(got.out, "provider.pkg.velmora.io/provider-a\nlock.pkg.velmora.io/lock\n");
}

TEST_F(Kubectl, ForbiddenResourcesAreRefusedWithTheAuthorizersStatus) {
  // Forbidden resources are an option of start, so the server from SetUp is replaced and its
  // kubeconfig written anew.
  server_.reset();
  auto s = Server::start({.forbidden_resources = {"/secrets"}});
  ASSERT_TRUE(s) << s.error().text();
  server_ = std::move(*s);
  std::ofstream(dir_ + "/cert") << server_->kubeconfig(Auth::kCertificate);
  // This server holds no such secret. An answer of "forbidden" and not "not found" shows that
  // permission is checked before the object is looked up.
  auto denied = kubectl({"get", "secret", "db-conn", "-n", "team"});
  EXPECT_FALSE(denied.ok);
  EXPECT_NE(denied.err.find("secrets \"db-conn\" is forbidden: User \"someone\" cannot get resource "
                            "\"secrets\" in API group \"\" in the namespace \"team\""),
            std::string::npos)
      << denied.err;
  // The refusal covers secrets alone. No config maps were made, so an empty list counts as
  // success.
  auto other = kubectl({"get", "configmaps", "-o", "name"});
  EXPECT_TRUE(other.ok) << other.err;
}

}  // namespace
}  // namespace velmora::standin
