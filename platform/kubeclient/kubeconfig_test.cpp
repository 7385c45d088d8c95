/*
 * Checks kubeconfig merging, resolving and error texts, and the base64 helpers, with kubeconfig
 * files held in an in-memory file system. files() builds that file system from path and text
 * pairs, and the tests pass it to load or load_client_config. ScopedEnv changes environment
 * variables and puts them back at the end of its scope. Where the result could depend on running
 * inside a pod, a test turns the in-cluster fallback off or controls its variables.
 */
#include "platform/kubeclient/kubeconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "platform/kubeclient/base64.h"

namespace velmora::kubeclient {
namespace {

// Creates each file's directory before writing into it. The checks are EXPECT, not ASSERT, because
// ASSERT can't be used in a function that returns a value.
std::unique_ptr<fs::FileSystem> files(std::initializer_list<std::pair<std::string, std::string>> f) {
  auto mem = fs::new_memory_filesystem();
  for (const auto& [path, text] : f) {
    EXPECT_TRUE(mem->mkdir_all(fs::dir(path), 0755));
    EXPECT_TRUE(mem->write_file_atomic(path, text, 0600));
  }
  return mem;
}

// The server ends in a slash and the CA path is relative, so this text exercises both the trimming
// and the path resolution. It also serves alone in FaultsAreNamed, where ca.pem is absent.
const char* kFirst = R"(apiVersion: v1
kind: Config
current-context: one
clusters:
- name: c1
  cluster:
    server: https://127.0.0.1:6443/
    certificate-authority: ca.pem
users:
- name: u1
  user:
    token: first-token
contexts:
- name: one
  context: {cluster: c1, user: u1, namespace: team}
- name: shared
  context: {cluster: c1, user: u1}
)";

// Repeats the names "u1" and "shared" with different contents, so a wrong merge order shows up as
// "second-token" or cluster "c2".
const char* kSecond = R"(current-context: two
clusters:
- name: c2
  cluster:
    server: https://127.0.0.2:6443
    insecure-skip-tls-verify: true
users:
- name: u1
  user:
    token: second-token
- name: u2
  user:
    username: admin
    password: pw
contexts:
- name: two
  context: {cluster: c2, user: u2}
- name: shared
  context: {cluster: c2, user: u2}
)";

TEST(Kubeconfig, MergesFilesFirstNameWinsAndResolvesRelativePaths) {
  auto fs = files({{"/home/a/config", kFirst}, {"/home/b/config", kSecond},
                   {"/home/a/ca.pem", "CA PEM"}});
  // The missing path sits between two real ones to show that it is skipped without ending the
  // load.
  auto config = load(*fs, {.precedence = {"/home/a/config", "/missing", "/home/b/config"}});
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->current_context, "one");
  EXPECT_EQ(config->contexts.size(), 3u);  // one, shared (from the first file), two
  // Both files define "shared", and the first file's entry is kept whole.
  EXPECT_EQ(config->context("shared")->cluster, "c1");
  EXPECT_EQ(config->user("u1")->token, "first-token");
  EXPECT_EQ(config->cluster("c1")->certificate_authority, "/home/a/ca.pem");

  // Empty overrides, so the merged current-context "one" is used.
  auto cc = client_config(*fs, *config, {});
  ASSERT_TRUE(cc) << cc.error().text();
  EXPECT_EQ(cc->rest.host, "https://127.0.0.1:6443");
  // Holds only if the relative "ca.pem" was resolved to "/home/a/ca.pem" and that file was read.
  EXPECT_EQ(cc->rest.tls.ca_pem, "CA PEM");
  EXPECT_EQ(cc->rest.bearer_token, "first-token");
  EXPECT_EQ(cc->namespace_, "team");

  // Context "two" and its cluster and user come from the second file, which shows that names not
  // seen before are added by the merge.
  auto two = client_config(*fs, *config, {.context = "two"});
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_TRUE(two->rest.tls.insecure_skip_verify);
  EXPECT_EQ(two->rest.username, "admin");
  // Neither the context nor the overrides give a namespace here.
  EXPECT_EQ(two->namespace_, "default");
  auto ns = client_config(*fs, *config, {.context = "two", .namespace_ = "x"});
  EXPECT_EQ(ns->namespace_, "x");
}

// The file system holds no certificate files, so the PEM texts expected below can only come from
// the inline data.
TEST(Kubeconfig, InlineDataIsDecoded) {
  std::string text = std::string(R"(current-context: c
clusters: [{name: k, cluster: {server: "https://h", certificate-authority-data: )") +
                     base64_encode("CA") + R"(}}]
users: [{name: u, user: {client-certificate-data: )" + base64_encode("CERT") +
                     ", client-key-data: " + base64_encode("KEY") + R"(}}]
contexts: [{name: c, context: {cluster: k, user: u}}]
)";
  auto fs = files({{"/k", text}});
  auto cc = load_client_config(*fs, {.precedence = {"/k"}, .in_cluster_fallback = false}, {});
  ASSERT_TRUE(cc) << cc.error().text();
  EXPECT_EQ(cc->rest.tls.ca_pem, "CA");
  EXPECT_EQ(cc->rest.tls.cert_pem, "CERT");
  EXPECT_EQ(cc->rest.tls.key_pem, "KEY");
  EXPECT_FALSE(cc->rest.tls.insecure_skip_verify);
}

// Each text is loaded as the single file "/k" and must fail with an error containing `want`. Parts
// are compared rather than whole texts, so the details added by the parser may vary.
TEST(Kubeconfig, FaultsAreNamed) {
  struct Case {
    std::string name, text;
    Overrides overrides;
    std::string want;  // a part of the error text
  };
  // Several cases depend on the order of checks. "unknown context" fails before the absent CA file
  // is read, and "no server" fails before its user "u", which has no entry, is looked up. "empty"
  // is a file that exists, so it fails for lack of a current-context.
  const Case cases[] = {
      {"malformed", "clusters: [", {}, "error loading config file \"/k\": yaml: line"},
      {"wrong type", "clusters: 3", {}, "error loading config file \"/k\": json: cannot unmarshal"},
      {"unknown context", kFirst, {.context = "nope"}, "context \"nope\" does not exist"},
      {"empty", "", {}, "no configuration has been provided"},
      {"no server",
       "current-context: c\nclusters: [{name: k, cluster: {}}]\ncontexts: [{name: c, context: "
       "{cluster: k, user: u}}]\n",
       {},
       "no server found for cluster \"k\""},
      {"missing CA file", kFirst, {}, "reading certificate authority"},
      {"insecure with CA",
       "current-context: c\nclusters: [{name: k, cluster: {server: https://h, "
       "insecure-skip-tls-verify: true, certificate-authority-data: QQ==}}]\ncontexts: [{name: "
       "c, context: {cluster: k, user: u}}]\n",
       {},
       "with the insecure flag is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = files({{"/k", c.text}});
    auto cc = load_client_config(*fs, {.precedence = {"/k"}, .in_cluster_fallback = false},
                                 c.overrides);
    ASSERT_FALSE(cc);
    EXPECT_NE(cc.error().text().find(c.want), std::string::npos) << cc.error().text();
    // An error must not reveal credentials: this is the token that kFirst holds.
    EXPECT_EQ(cc.error().text().find("first-token"), std::string::npos);
  }
}

// A variable of the environment set (or unset, for nullopt) while it lives.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv may invalidate the
  // pointer getenv returned. A variable that was unset leaves old_ as nullopt.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again rather than left as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not a copy, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// With nothing to connect with, the error says which files and variables were
// looked at.
TEST(Kubeconfig, NothingToConnectWithNamesWhatWasLookedAt) {
  // Both variables are removed first, so the expected texts also hold when the test itself runs
  // inside a pod.
  const ScopedEnv host("KUBERNETES_SERVICE_HOST", std::nullopt);
  const ScopedEnv port("KUBERNETES_SERVICE_PORT", std::nullopt);
  using Source = LoadingRules::Source;
  const std::string none = "invalid configuration: no configuration has been provided: ";
  // Expected only where no file was read and the fallback is on, since that is when the error goes
  // on to the pod's variables.
  const std::string no_pod =
      "; KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, set in a cluster's pods, are not set";
  struct Case {
    const char* name;
    LoadingRules rules;
    std::string want;
  };
  // In the last two cases a file was read, so the message is about current-context. "/a" does not
  // exist and is left out of the list, which makes the wording singular. The very last case has
  // the fallback on and still gets no pod text.
  const Case cases[] = {
      {"the file KUBECONFIG names",
       {.precedence = {"/gone"}, .source = Source::kKubeconfigVariable},
       none + "the file KUBECONFIG names, \"/gone\", does not exist" + no_pod},
      {"the files KUBECONFIG names",
       {.precedence = {"/a", "/b"}, .source = Source::kKubeconfigVariable},
       none + "none of the files KUBECONFIG names (\"/a\", \"/b\") exists" + no_pod},
      {"the default file",
       {.precedence = {"/home/u/.kube/config"}, .source = Source::kDefaultFile},
       none + "KUBECONFIG is not set and the default file \"/home/u/.kube/config\" does not exist" +
           no_pod},
      {"no home",
       {.source = Source::kDefaultFile},
       none + "neither KUBECONFIG nor HOME, whose .kube/config is the default file, is set" +
           no_pod},
      {"files the caller names, no pod to fall back on",
       {.precedence = {"/a", "/b"}, .in_cluster_fallback = false},
       none + "none of the files \"/a\", \"/b\" exists"},
      {"one file and no current context",
       {.precedence = {"/empty", "/a"}, .in_cluster_fallback = false},
       none + "\"/empty\" sets no current-context, and none was chosen"},
      {"two files and no current context",
       {.precedence = {"/empty", "/contexts"}, .source = Source::kKubeconfigVariable},
       none + "none of \"/empty\", \"/contexts\" sets a current-context, and none was chosen"},
  };
  // One file is empty and the other has a context but no current-context; both count as read.
  auto fs =
      files({{"/empty", ""}, {"/contexts", "contexts: [{name: c, context: {cluster: k}}]\n"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = load_client_config(*fs, c.rules, {});
    ASSERT_FALSE(cc);
    EXPECT_EQ(cc.error().text(), c.want);
  }
  // With the host set and the port still unset, only the port may be named. This object is
  // destroyed before `host`, so the variable is first unset again and then given its original
  // value.
  const ScopedEnv only_host("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  auto cc = load_client_config(*fs, {.precedence = {"/gone"}}, {});
  ASSERT_FALSE(cc);
  EXPECT_EQ(cc.error().text(), none +
                                   "the file \"/gone\" does not exist; KUBERNETES_SERVICE_PORT, "
                                   "set in a cluster's pods, is not set");
}

TEST(Kubeconfig, DefaultRulesSayWhereTheFilesCameFrom) {
  {
    // The repeated "/x" must appear once, at its first position.
    const ScopedEnv list("KUBECONFIG", "/x:/y:/x");
    const LoadingRules rules = default_loading_rules();
    EXPECT_EQ(rules.precedence, (std::vector<std::string>{"/x", "/y"}));
    EXPECT_EQ(rules.source, LoadingRules::Source::kKubeconfigVariable);
  }
  // Stays in force to the end of the test, so the checks below take the HOME branch.
  const ScopedEnv unset("KUBECONFIG", std::nullopt);
  {
    // The inner scope restores HOME before no_home saves it.
    const ScopedEnv home("HOME", "/home/u");
    const LoadingRules rules = default_loading_rules();
    EXPECT_EQ(rules.precedence, (std::vector<std::string>{"/home/u/.kube/config"}));
    EXPECT_EQ(rules.source, LoadingRules::Source::kDefaultFile);
  }
  // Without HOME there is no path to try, yet the source is still the default file, which
  // nothing_found needs for its wording.
  const ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(default_loading_rules().precedence.empty());
  EXPECT_EQ(default_loading_rules().source, LoadingRules::Source::kDefaultFile);
}

TEST(Base64, RoundTripsAndRejectsBadText) {
  // Lengths 0 to 4 cover every padding case. The last string holds a zero byte, so its length of 3
  // is given explicitly; otherwise it would end at that byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = base64_decode(base64_encode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // Two bytes fill three characters, and one "=" completes the group of four.
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  // A line break inside the text is skipped, so wrapped base64 decodes too.
  EXPECT_EQ(*base64_decode("YW\nI="), "ab");
  // "*" is not in the base64 alphabet.
  EXPECT_FALSE(base64_decode("YW*="));
  // The same text as above without its padding is refused.
  EXPECT_FALSE(base64_decode("YWI"));
}

}  // namespace
}  // namespace velmora::kubeclient
