// The cluster predictors against the stand-in API server, with KUBECONFIG
// naming two contexts of it (one with a namespace) and one unreachable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "cmd/velmora/completion/predictors.h"
#include "platform/json/parse.h"
#include "test/standin/apiserver/server.h"
#include "test/tempdir/tempdir.h"

namespace velmora::cmd::completion {
namespace {

using namespace std::chrono_literals;

// Builds a completion request from the words of a line, the last one being the word under the
// cursor. {"resource", "trace", "-c", ""} gives last "", completed the first three words and
// last_completed "-c". The list must hold at least one word, since back() and pop_back() on an
// empty vector are undefined.
complete::Args args(std::vector<std::string> all) {
  complete::Args a;
  a.all = all;
  a.last = all.back();
  all.pop_back();
  a.completed = all;
  a.last_completed = all.empty() ? "" : all.back();
  return a;
}

class ClusterPredictors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Server::start();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    auto& store = server_->store();
    auto ns = *store.resource({"", "v1", "namespaces"});
    auto deploy = *store.resource({"apps", "v1", "deployments"});
    // Created out of alphabetical order, while the namespace test expects a sorted list.
    for (const char* n : {"default", "team", "other"}) {
      ASSERT_TRUE(store.create(ns, "", *json::parse(std::string(R"({"metadata":{"name":")") + n + "\"}}")));
    }
    // The deployments of the two namespaces differ in name, so a list of names shows which
    // namespace was asked.
    for (auto [n, name] : {std::pair{"default", "web"}, {"team", "api"}, {"team", "worker"}}) {
      ASSERT_TRUE(store.create(deploy, n, *json::parse(std::string(R"({"metadata":{"name":")") + name + "\"}}")));
    }
    std::string main = server_->kubeconfig(standin::Auth::kToken);
    std::ofstream(dir_ + "/main") << main;
    // A second file: a context with a namespace, and one whose server is gone.
    std::string second = server_->kubeconfig(standin::Auth::kCertificate, "team");
    // Both generated configs name their entries "standin", and when kubeconfig files are merged
    // the first definition of a name wins, so the second file's entries are renamed. The inner
    // loop ends because the replacement no longer contains `from`; 7 is the length of "standin".
    for (const char* from : {"name: standin", "cluster: standin", "user: standin"}) {
      std::string to = std::string(from).replace(std::string(from).find("standin"), 7, "teamctx");
      for (auto at = second.find(from); at != std::string::npos; at = second.find(from)) {
        second.replace(at, std::strlen(from), to);
      }
    }
    // The entry joins whichever list ends the text, so this relies on the contexts being the last
    // section of the generated config.
    second += "- name: gone\n  context: {cluster: gone, user: teamctx}\n";
    // Replaces the 10 characters of "clusters:\n" with the same header followed by the new entry,
    // which puts it at the head of the list.
    second.replace(second.find("clusters:\n"), 10,
                   "clusters:\n- name: gone\n  cluster: {server: \"https://127.0.0.1:1\", insecure-skip-tls-verify: true}\n");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // predictor reads it. "main" stands first in KUBECONFIG, so its current context applies when
    // the line names none.
    std::ofstream(dir_ + "/second") << second;
    ::setenv("KUBECONFIG", (dir_ + "/main:" + dir_ + "/second").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KUBECONFIG");
    server_.reset();
  }
  // Runs one predictor by its table name; at() throws on an unknown name. The cluster predictors
  // load the kubeconfig on each call, so a test may change KUBECONFIG between calls.
  std::vector<std::string> predict(const std::string& name, std::vector<std::string> words) {
    return predictors(env_).at(name)(args(std::move(words)));
  }

  std::unique_ptr<standin::Server> server_;
  // Must be declared before env_, which is constructed from it, as members are initialised in
  // declaration order.
  runenv::Owner owner_;
  runenv::Environment env_{owner_};
  test::TempDir tmp_{"completion-cluster"};
  // Refers into tmp_, so it has to follow that member.
  const std::string& dir_ = tmp_.path;
};

TEST_F(ClusterPredictors, ContextsNamespacesAndResourceTypes) {
  auto contexts = predict("context", {"resource", "trace", "-c", ""});
  // Sorted here because the order of the merged contexts is not part of what is checked.
  std::sort(contexts.begin(), contexts.end());
  EXPECT_EQ(contexts, (std::vector<std::string>{"gone", "standin", "teamctx"}));

  EXPECT_EQ(predict("namespace", {"cluster", "top", "-n", ""}),
            (std::vector<std::string>{"default", "other", "team"}));

  auto types = predict("k8s_resource", {"resource", "trace", ""});
  // The form is name.version.group; pods belong to the core group, whose name is empty, so nothing
  // follows the version.
  for (const char* want : {"pods.v1", "deployments.v1.apps", "customresourcedefinitions.v1.apiextensions.k8s.io"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), want), types.end()) << want;
  }
}

// A CRD of the group serving versions v1 (preferred) and v1beta1 of
// `plural`, or only `only_version` when it is given.
json::Value crd(const std::string& plural, const std::string& kind,
                const std::string& only_version = "") {
  std::string versions;
  for (const char* v : {"v1", "v1beta1"}) {
    if (!only_version.empty() && only_version != v) continue;
    if (!versions.empty()) versions += ",";
    // A CRD must have exactly one storage version, and the first one kept gets it: with both, v1
    // is true and v1beta1 false; with only v1beta1, that one is true. The right-hand side reads
    // versions.empty() before the append happens.
    versions += std::string(R"({"name":")") + v + R"(","served":true,"storage":)" +
                (versions.empty() ? "true" : "false") +
                R"(,"schema":{"openAPIV3Schema":{"type":"object"}}})";
  }
  // The API requires a CRD's metadata.name to be its plural, a dot and its group, so the plural
  // appears twice.
  return *json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1",)"
                      R"("kind":"CustomResourceDefinition",)"
                      R"("metadata":{"name":")" +
                      plural +
                      R"(.gadgets.example.org"},)"
                      R"("spec":{"group":"gadgets.example.org","scope":"Namespaced",)"
                      R"("names":{"plural":")" +
                      plural + R"(","kind":")" + kind +
                      R"("},)"
                      R"("versions":[)" +
                      versions + "]}}");
}

// A kind that only a version other than its group's preferred one serves is
// offered at that version; a kind of both versions, once, at the preferred
// one. So with the aggregated discovery document and with the per-version
// lists of older servers.
TEST_F(ClusterPredictors, ResourceTypesOfEveryVersionOfAGroup) {
  for (bool aggregated : {true, false}) {
    SCOPED_TRACE(aggregated ? "aggregated discovery" : "per-version discovery");
    auto s = standin::Server::start({.aggregated_discovery = aggregated});
    ASSERT_TRUE(s) << s.error().text();
    auto crds =
        *(*s)->store().resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"});
    ASSERT_TRUE((*s)->store().create(crds, "", crd("widgets", "Widget")));
    ASSERT_TRUE((*s)->store().create(crds, "", crd("sprockets", "Sprocket", "v1beta1")));
    // This file is the whole KUBECONFIG for the iteration, so the fixture's own server plays no
    // part.
    std::ofstream(dir_ + "/gadgets") << (*s)->kubeconfig(standin::Auth::kToken);
    ::setenv("KUBECONFIG", (dir_ + "/gadgets").c_str(), 1);

    std::vector<std::string> gadgets;
    for (const std::string& t : predict("k8s_resource", {"resource", "trace", ""})) {
      if (t.ends_with(".gadgets.example.org")) gadgets.push_back(t);
    }
    // Comparing whole vectors also checks the order and that widgets is not offered a second time
    // at v1beta1.
    EXPECT_EQ(gadgets, (std::vector<std::string>{"widgets.v1.gadgets.example.org",
                                                 "sprockets.v1beta1.gadgets.example.org"}));
  }
}

TEST_F(ClusterPredictors, ResourceNamesFollowTheOverrides) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // The type is taken from the word before the cursor. For {"resource", "trace", "-c", ""} that
  // word is "-c", which maps to no resource, hence no names. In the --context= case the flag goes
  // unnoticed, so the current context and its default namespace yield "web".
  const Case cases[] = {
      {"current context, default namespace", {"resource", "trace", "deployments.apps", ""}, {"web"}},
      {"-n on the line", {"resource", "trace", "-n", "team", "deploy", ""}, {"api", "worker"}},
      {"the context's namespace", {"resource", "trace", "-c", "teamctx", "Deployment", ""}, {"api", "worker"}},
      {"context in the = form is not read", {"resource", "trace", "--context=teamctx", "deployments", ""}, {"web"}},
      {"-c with an empty word", {"resource", "trace", "-c", ""}, {}},
      {"unknown type", {"resource", "trace", "gadgets", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(predict("k8s_resource_name", c.words), c.want);
  }
}

TEST_F(ClusterPredictors, AnUnreachableOrHangingServerGivesNothingInTime) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(predict("k8s_resource", {"resource", "trace", "-c", "gone", ""}).empty());
  server_->set_fault(standin::Fault::kHang);
  EXPECT_TRUE(predict("namespace", {"cluster", "top", "-n", ""}).empty());
  // Each predictor takes one kClusterTimeout of 3 s, so the limit is 3 * 2 + 2 = 8 s, the last 2 s
  // being slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kClusterTimeout * 2 + 2s);
}

}  // namespace
}  // namespace velmora::cmd::completion
