// The chart manager against a chart repository served by the test (counting
// its requests) and the stand-in API server, whose objects kubectl reads back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/project/helm/manager.h"
#include "internal/project/helm/release.h"
#include "platform/fs/filesystem.h"
#include "platform/http/curl.h"
#include "platform/io/io.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/base64.h"
#include "platform/kubeclient/connect.h"
#include "platform/proc/proc.h"
#include "platform/tar/gzip.h"
#include "test/charts/archive.h"
#include "test/peers/chartrepo.h"
#include "test/standin/apiserver/server.h"
#include "test/tempdir/tempdir.h"

namespace velmora::project::helm {
namespace {

using namespace std::chrono_literals;
using test::chart_archive;
using test::peers::ChartRepo;

// The chart's files by path, with `version` used as chart version and app version alike. Each file
// exercises one step of the install: the Gadget can exist after its definition from crds/ has been
// installed, the helper template supplies labels and yields no manifest of its own, and the
// document after "---" in rbac.yaml is empty while clusterAdmin is false. The Gadget names no
// namespace, so the release's has to be filled in.
std::map<std::string, std::string> product_chart(const std::string& version) {
  return {
      {"Chart.yaml", "apiVersion: v2\nname: velmora\nversion: " + version + "\nappVersion: " + version + "\n"},
      {"values.yaml", "replicas: 1\nargs: []\nregistryCaBundleConfig: {}\nrbac:\n  clusterAdmin: false\n"},
      {"crds/gadgets.yaml",
       "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: gadgets.example.org\n"
       "spec:\n  group: example.org\n  scope: Namespaced\n  names: {plural: gadgets, singular: gadget, kind: Gadget}\n"
       "  versions:\n  - name: v1\n    served: true\n    storage: true\n"},
      {"templates/_helpers.tpl", "{{- define \"velmora.labels\" -}}\napp: {{ .Chart.Name }}\nversion: {{ .Chart.Version | quote }}\n{{- end -}}\n"},
      {"templates/deployment.yaml",
       "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ .Release.Name }}\n  labels:\n"
       "    {{- include \"velmora.labels\" . | nindent 4 }}\nspec:\n  replicas: {{ .Values.replicas }}\n"
       "  selector:\n    matchLabels: {app: velmora}\n  template:\n    metadata:\n      labels: {app: velmora}\n"
       "    spec:\n      containers:\n      - name: core\n        image: velmora/core:{{ .Chart.AppVersion }}\n"
       "        args: {{ toJson .Values.args }}\n"
       "{{- with .Values.registryCaBundleConfig }}\n        env:\n        - name: CA_BUNDLE\n          value: {{ .name }}/{{ .key }}\n{{- end }}\n"},
      {"templates/rbac.yaml",
       "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: {{ .Release.Name }}\n---\n"
       "{{- if .Values.rbac.clusterAdmin }}\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\n"
       "metadata:\n  name: {{ .Release.Name }}-admin\nroleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: cluster-admin}\n"
       "subjects:\n- {kind: ServiceAccount, name: {{ .Release.Name }}, namespace: {{ .Release.Namespace }}}\n{{- end }}\n"},
      {"templates/gadget.yaml", "apiVersion: example.org/v1\nkind: Gadget\nmetadata:\n  name: default-gadget\nspec: {size: 1}\n"},
  };
}

// Builds the repository index from pairs of version and URL. The pair "1.0.0" and
// "velmora-1.0.0.tgz" becomes an entry with `urls: [velmora-1.0.0.tgz]`, a relative URL that is
// resolved against the directory of the index. The text is not escaped, so both halves must be
// plain YAML scalars.
std::string index_for(const std::vector<std::pair<std::string, std::string>>& versions) {
  std::string out = "apiVersion: v1\nentries:\n  velmora:\n";
  for (const auto& [v, url] : versions) out += "  - name: velmora\n    version: " + v + "\n    urls: [" + url + "]\n";
  return out;
}

// Gives each test its own repository, API server and temporary home. The managers made through
// manager() share that home and thereby one chart cache, while each further start_cluster() brings
// a server without a release; tests of the cache combine the two.
class Charts : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests may use repo_ without
  // checking it.
  void SetUp() override {
    auto r = ChartRepo::start();
    ASSERT_TRUE(r) << r.error().text();
    repo_ = std::move(*r);
    // A release and a newer pre-release: 1.1.0-rc.1 ranks above 1.0.0, so asking for the newest
    // shows whether pre-releases are taken into account.
    for (const std::string v : {"1.0.0", "1.1.0-rc.1"}) {
      repo_->put("/stable/velmora-" + v + ".tgz", chart_archive("velmora", product_chart(v)));
    }
    // One archive is listed by a relative URL and the other by an absolute one, so installs of the
    // two versions cover both forms.
    repo_->put("/stable/index.yaml", index_for({{"1.0.0", "velmora-1.0.0.tgz"},
                                                 {"1.1.0-rc.1", repo_->url() + "/stable/velmora-1.1.0-rc.1.tgz"}}));
    cluster_ = start_cluster();
  }

  // An API server and the two ways to it: `rest` for the managers and the path of a kubeconfig
  // file for kubectl. The struct owns the server, so it has to stay alive as long as a manager
  // made from it is in use.
  struct Cluster {
    std::unique_ptr<standin::Server> server;
    kubeclient::RestConfig rest;
    std::string kubeconfig;
  };

  Cluster start_cluster() {
    Cluster c;
    auto s = standin::Server::start();
    EXPECT_TRUE(s) << s.error().text();
    c.server = std::move(*s);
    // Lets Deployments become available after a short delay, which an install that waits depends
    // on. The timeout test calls this again with an hour to hold them back.
    c.server->enable_workloads(300ms);
    // The port in the name keeps the files of several clusters apart, as they all lie in the
    // test's one temporary directory.
    c.kubeconfig = dir_.path + "/kubeconfig-" + std::to_string(c.server->port());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before kubectl reads it.
    std::ofstream(c.kubeconfig) << c.server->kubeconfig(standin::Auth::kCertificate);
    auto rest = c.server->rest_config(standin::Auth::kCertificate);
    EXPECT_TRUE(rest) << rest.error().text();
    c.rest = *rest;
    // The releases of these tests and their records live in velmora-system, so the namespace is
    // put into the store before a manager is made.
    auto ns = c.server->store().resource({"", "v1", "namespaces"});
    (void)c.server->store().create(*ns, "", json::Object{{"metadata", json::Object{{"name", "velmora-system"}}}});
    return c;
  }

  // `o` with the clients of the cluster: made over the network, as the tool's are.
  static ManagerOptions connected(ManagerOptions o) {
    // Both makers use the configuration that Manager::create hands them rather than the cluster's
    // own, so the request limits set there reach the client.
    o.kube = [](const kubeclient::RestConfig& rest) { return kubeclient::new_client(rest); };
    o.kube_transport = [](const kubeclient::RestConfig& rest) { return kubeclient::new_transport(rest, {}); };
    return o;
  }

  // A chart repository transport trusting the system's authorities, or `ca_pem`.
  static std::unique_ptr<http::Transport> chart_transport(const std::string& ca_pem = {}) {
    auto t = http::new_curl_transport({.tls = {.ca_pem = ca_pem}});
    EXPECT_TRUE(t) << t.error().text();
    // A failure has been reported by the line above; the null returned then makes Manager::create
    // refuse the options.
    return t ? std::move(*t) : nullptr;
  }

  // Makes a manager for the stable repository with the test's home. Without a transport in `o` it
  // takes plain_ and turns waiting on; with one, `wait` stays as the caller set it. The manager
  // keeps a bare pointer to the transport, so it must not outlive the fixture.
  std::unique_ptr<Manager> manager(const Cluster& c, ManagerOptions o = {}) {
    o.home = dir_.path + "/home";
    if (o.chart_transport == nullptr) {
      o.chart_transport = plain_.get();
      o.wait = true;
    }
    o = connected(std::move(o));
    auto m = Manager::create(c.rest, "velmora", repo_->url() + "/stable", "velmora-system", std::move(o));
    EXPECT_TRUE(m) << m.error().text();
    return std::move(*m);
  }

  // Runs kubectl against the cluster and returns its output. A run that gives an error returns the
  // error's text instead, so a failed comparison shows what went wrong. HOME points into the
  // temporary directory, away from the home of whoever runs the tests.
  std::string kubectl(const Cluster& c, std::vector<std::string> args) {
    if (std::string(VELMORA_KUBECTL).empty()) return "<no kubectl>";
    args.insert(args.begin(), {"--kubeconfig", c.kubeconfig});
    auto r = proc::new_os_runner()->run(Ctx{}.with_timeout(30s),
                                        {.program = VELMORA_KUBECTL, .args = args, .env = {{"HOME", dir_.path}}});
    return r ? r->out : r.error().text();
  }

  // The names of everything in the chart cache, directories included, so that a scratch directory
  // left behind would show up as an extra entry. A cache that does not exist yet sets `ec` and
  // gives an empty list.
  std::vector<std::string> cache_entries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (stdfs_iter it(dir_.path + "/home/.cache/velmora/charts", ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  using stdfs_iter = std::filesystem::directory_iterator;

  // Each value changes something visible in the rendered chart: args becomes the container's
  // arguments, the CA bundle gives CA_BUNDLE the value local-registry-cert/ca.crt, and
  // clusterAdmin turns on the ClusterRoleBinding that the defaults leave out.
  const json::Value values_ = *json::parse(
      R"({"args":["--enable-dependency-version-upgrades"],"registryCaBundleConfig":{"key":"ca.crt","name":"local-registry-cert"},"rbac":{"clusterAdmin":true}})");
  test::TempDir dir_{"velmora-charts"};
  std::unique_ptr<ChartRepo> repo_;
  Cluster cluster_;
  std::unique_ptr<http::Transport> plain_ = chart_transport();
};

// The manager reaches the chart repository and the cluster only through what
// it is given; without one of them it is not made at all.
TEST_F(Charts, AManagerWithoutItsTransportsOrClientMakerIsRefused) {
  struct Case {
    std::string_view name;
    std::function<void(ManagerOptions&)> drop;
    std::string want;
  };
  const Case cases[] = {
      {"no chart transport", [](ManagerOptions& o) { o.chart_transport = nullptr; },
       "no chart repository transport given for the chart manager"},
      {"no client maker", [](ManagerOptions& o) { o.kube = nullptr; },
       "no cluster client maker given for the chart manager"},
      {"no transport maker", [](ManagerOptions& o) { o.kube_transport = nullptr; },
       "no cluster transport maker given for the chart manager"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from complete options and drops one of them, so the expected text can be
    // due to that one alone.
    ManagerOptions o = connected({.home = dir_.path + "/home", .chart_transport = plain_.get()});
    c.drop(o);
    auto m = Manager::create(cluster_.rest, "velmora", repo_->url() + "/stable", "velmora-system", std::move(o));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(m.error().text(), c.want);
  }
  // The same options with nothing dropped are accepted, which shows that the refusals above have
  // no other cause.
  EXPECT_TRUE(Manager::create(cluster_.rest, "velmora", repo_->url() + "/stable", "velmora-system",
                              connected({.home = dir_.path + "/home", .chart_transport = plain_.get()})));
}

TEST_F(Charts, TheNewestInstallsIsFoundAgainAndIsNotInstalledTwice) {
  auto m = manager(cluster_);
  auto before = m->get_current_version(Ctx{}.with_timeout(30s));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(),
            "could not identify installed release for velmora in namespace velmora-system: release: not found");

  // An empty version asks for the newest in the repository.
  auto r = m->install(Ctx{}.with_timeout(60s), "", values_);
  ASSERT_TRUE(r) << r.error().text();
  auto v = m->get_current_version(Ctx{}.with_timeout(30s));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, "1.1.0-rc.1");  // the newest, pre-releases included
  // The archive lies in the cache under its own version, and the scratch directory it was pulled
  // into is gone.
  EXPECT_EQ(cache_entries(), (std::vector<std::string>{"velmora-1.1.0-rc.1.tgz"}));

  // What was installed, as kubectl sees it.
  EXPECT_EQ(kubectl(cluster_, {"get", "deployment", "velmora", "-n", "velmora-system", "-o",
                               "jsonpath={.spec.template.spec.containers[0].args[0]} {.spec.template.spec.containers[0].env[0].value} {.status.availableReplicas} {.metadata.annotations.meta\\.helm\\.sh/release-name}"}),
            "--enable-dependency-version-upgrades local-registry-cert/ca.crt 1 velmora");
  EXPECT_EQ(kubectl(cluster_, {"get", "clusterrolebinding", "velmora-admin", "-o", "jsonpath={.subjects[0].namespace}"}),
            "velmora-system");
  // Finding the object here shows that its definition was installed before it and that the
  // release's namespace was filled in.
  EXPECT_EQ(kubectl(cluster_, {"get", "gadgets", "-n", "velmora-system", "-o", "name"}), "gadget.example.org/default-gadget\n");
  EXPECT_EQ(kubectl(cluster_, {"get", "secrets", "-n", "velmora-system", "-l", "owner=helm", "-o",
                               "jsonpath={.items[*].metadata.name} {.items[*].type} {.items[*].metadata.labels.status}"}),
            "sh.helm.release.v1.velmora.v1 helm.sh/release.v1 deployed");
  // The record's payload as another tool unpacks it.
  std::string data = kubectl(cluster_, {"get", "secret", "sh.helm.release.v1.velmora.v1", "-n", "velmora-system", "-o",
                                        "jsonpath={.data.release}"});
  // Two layers of base64 come off, the one Kubernetes puts on secret data and the one of the
  // release format itself. What remains is gzip around JSON.
  auto gz = tar::new_gzip_reader(io::string_reader(*kubeclient::base64_decode(*kubeclient::base64_decode(data))));
  ASSERT_TRUE(gz);
  auto rel = json::parse(*io::read_all(**gz, 1 << 24));
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->find("info")->find("status")->as_string(), "deployed");
  EXPECT_EQ(rel->find("config")->find("rbac")->find("clusterAdmin")->as_bool(), true);
  EXPECT_NE(rel->find("manifest")->as_string().find("# Source: velmora/templates/deployment.yaml\n"), std::string::npos);

  // The count is taken before the second install: the check for an existing release comes before
  // any pull, so the refusal must not cost a request.
  const int seen = repo_->requests();
  auto again = m->install(Ctx{}.with_timeout(30s), "", values_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "chart already installed with version 1.1.0-rc.1");
  EXPECT_EQ(repo_->requests(), seen);
}

TEST_F(Charts, APinnedVersionInTheCacheInstallsWithoutTheRepository) {
  ASSERT_TRUE(manager(cluster_)->install(Ctx{}.with_timeout(60s), "1.0.0", values_));
  EXPECT_EQ(repo_->requests("/stable/velmora-1.0.0.tgz"), 1);
  EXPECT_EQ(cache_entries(), (std::vector<std::string>{"velmora-1.0.0.tgz"}));

  // A cluster without a release, so the install goes ahead, but with the same home, so the pinned
  // archive is found in the cache. The request count staying at `seen` means that not even the
  // index was fetched.
  Cluster second = start_cluster();
  const int seen = repo_->requests();
  auto r = manager(second)->install(Ctx{}.with_timeout(60s), "1.0.0", values_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(repo_->requests(), seen);
  EXPECT_EQ(*manager(second)->get_current_version(Ctx{}.with_timeout(30s)), "1.0.0");
}

TEST_F(Charts, TheNewestIsPulledForEveryInstallAndCachedOnce) {
  ASSERT_TRUE(manager(cluster_)->install(Ctx{}.with_timeout(60s), "", values_));
  Cluster second = start_cluster();
  ASSERT_TRUE(manager(second)->install(Ctx{}.with_timeout(60s), "", values_));
  // Each install without a version reads the index and the archive anew. The second archive is
  // renamed over the first, as both have the same version, which leaves a single entry.
  EXPECT_EQ(repo_->requests("/stable/index.yaml"), 2);
  EXPECT_EQ(repo_->requests("/stable/velmora-1.1.0-rc.1.tgz"), 2);
  EXPECT_EQ(cache_entries(), (std::vector<std::string>{"velmora-1.1.0-rc.1.tgz"}));
}

TEST_F(Charts, AVersionWrittenOtherwiseThanTheRepositoryIsPulledButNotFound) {
  // As a constraint v1.0.0 matches 1.0.0, and the pull stores velmora-1.0.0.tgz. The manager then
  // opens the name built from the version as it was asked for, velmora-v1.0.0.tgz, which does not
  // exist.
  auto r = manager(cluster_)->install(Ctx{}.with_timeout(60s), "v1.0.0", values_);
  ASSERT_FALSE(r);
  EXPECT_EQ(repo_->requests("/stable/velmora-1.0.0.tgz"), 1);
  EXPECT_NE(r.error().text().find("velmora-v1.0.0.tgz"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  // Loading fails before the release is recorded, so the cluster holds no secret at all.
  EXPECT_EQ(kubectl(cluster_, {"get", "secrets", "-n", "velmora-system", "-o", "name"}), "");
}

TEST_F(Charts, FailuresOfTheRepositoryAreNamed) {
  auto missing = manager(cluster_)->install(Ctx{}.with_timeout(30s), "9.9.9", values_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "could not pull chart: chart \"velmora\" version \"9.9.9\" not found in " +
                                        repo_->url() + "/stable repository");
  // Replaces the good archive from SetUp. The index still lists 1.0.0, so the pull succeeds and
  // the failure comes from unpacking, which is why the text lacks the "could not pull chart"
  // prefix.
  repo_->put("/stable/velmora-1.0.0.tgz", "not an archive");
  auto broken = manager(cluster_)->install(Ctx{}.with_timeout(30s), "1.0.0", values_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "reading chart archive: gzip: invalid header");
}

TEST_F(Charts, RepositoryCertificatesAreVerified) {
  auto certs = standin::make_certs();
  ASSERT_TRUE(certs);
  auto tls = ChartRepo::start({.cert_pem = certs->server_cert, .key_pem = certs->server_key});
  ASSERT_TRUE(tls) << tls.error().text();
  (*tls)->put("/stable/index.yaml", index_for({{"1.0.0", "velmora-1.0.0.tgz"}}));
  (*tls)->put("/stable/velmora-1.0.0.tgz", chart_archive("velmora", product_chart("1.0.0")));

  // No authority is passed, so the system's are used, and they do not know the one that signed the
  // test's certificate.
  auto system_trust = chart_transport();
  const ManagerOptions untrusted{.home = dir_.path + "/home", .chart_transport = system_trust.get()};
  auto m = Manager::create(cluster_.rest, "velmora", (*tls)->url() + "/stable", "velmora-system",
                           connected(untrusted));
  ASSERT_TRUE(m);
  auto refused = (*m)->install(Ctx{}.with_timeout(30s), "1.0.0", values_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("could not pull chart: fetching " + (*tls)->url() + "/stable/index.yaml"))
      << refused.error().text();
  // The connection ends in the TLS handshake, before a request reaches the repository.
  EXPECT_EQ((*tls)->requests(), 0);

  // The same repository and home, now with the test's own authority; the transport is all that
  // decides between refusal and success.
  auto own_trust = chart_transport(certs->ca_cert);
  const ManagerOptions trusted{.wait = true, .home = dir_.path + "/home", .chart_transport = own_trust.get()};
  auto m2 = Manager::create(cluster_.rest, "velmora", (*tls)->url() + "/stable", "velmora-system",
                            connected(trusted));
  ASSERT_TRUE(m2);
  auto ok = (*m2)->install(Ctx{}.with_timeout(60s), "1.0.0", values_);
  ASSERT_TRUE(ok) << ok.error().text();
  // One request for the index and one for the archive. The refused attempt left nothing in the
  // cache that would have spared them.
  EXPECT_EQ((*tls)->requests(), 2);
}

TEST_F(Charts, AReleaseThatCannotBeReadStopsTheInstall) {
  // Release records are found by listing secrets. A 403 says nothing about whether a release
  // exists, so it must not be taken for a missing one.
  cluster_.server->inject({.verb = "list", .resource = "secrets", .code = 403, .reason = "Forbidden",
                           .message = "secrets is forbidden"});
  const int seen = repo_->requests();
  auto r = manager(cluster_)->install(Ctx{}.with_timeout(30s), "", values_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not verify that chart is not already installed: could not identify installed "
                              "release for velmora in namespace velmora-system: query: secrets is forbidden");
  EXPECT_EQ(repo_->requests(), seen);

  // A record that names no chart tells no version, and is no missing release either.
  Cluster other = start_cluster();
  // The empty chart object makes chart_version() empty. The resulting error has the code
  // kNotFound, as a missing release does, but another message, and by that message install() tells
  // them apart and refuses.
  Release bare{.name = "velmora", .namespace_ = "velmora-system", .version = 1, .status = "deployed",
               .chart = json::Object{}};
  auto secret = release_secret(bare);
  ASSERT_TRUE(secret);
  // The record goes straight into the server's store, because an install through the manager would
  // have written a complete one.
  auto secrets = other.server->store().resource({"", "v1", "secrets"});
  ASSERT_TRUE(other.server->store().create(*secrets, "velmora-system", secret->value()));
  auto v = manager(other)->get_current_version(Ctx{}.with_timeout(30s));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "could not identify current version");
  auto again = manager(other)->install(Ctx{}.with_timeout(30s), "", values_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "could not verify that chart is not already installed: could not identify current version");
}

TEST_F(Charts, AnInstallThatTimesOutIsRecordedAsFailed) {
  Cluster stuck = start_cluster();
  // Replaces the 300ms set by start_cluster(), and has to come before the install creates the
  // Deployment.
  stuck.server->enable_workloads(1h);  // Deployments never roll out
  // The caller's 3s end long before the manager's own limit of ten minutes, so waiting for the
  // Deployment is what fails.
  auto r = manager(stuck)->install(Ctx{}.with_timeout(3s), "1.0.0", values_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out waiting for the condition: not ready: Deployment velmora");
  // The status could still be written after the deadline because the final update of the record
  // runs under a context with its own time limit.
  EXPECT_EQ(kubectl(stuck, {"get", "secret", "sh.helm.release.v1.velmora.v1", "-n", "velmora-system", "-o",
                            "jsonpath={.metadata.labels.status}"}),
            "failed");
  // A failed release still names its version, so the control plane is not installed over.
  EXPECT_EQ(*manager(stuck)->get_current_version(Ctx{}.with_timeout(30s)), "1.0.0");
}

}  // namespace
}  // namespace velmora::project::helm
