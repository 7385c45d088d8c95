// resource trace as a user runs it, against the stand-in API server: every
// argument form, every output format byte for byte (JSON against the objects
// kubectl reads, YAML against the Go reference program's reading of that
// JSON), the argument and lookup errors with their texts and statuses, and a
// server that accepts connections and never answers.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "cmd/velmora/trace/seeded_tree_for_test.h"
#include "internal/resource/tree_for_test.h"
#include "platform/fs/filesystem.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/memory.h"
#include "platform/proc/proc.h"
#include "test/e2e/binary.h"
#include "test/peers/listener.h"
#include "test/standin/apiserver/server.h"
#include "test/standin/kinds/control_plane.h"
#include "test/standin/kinds/kinds.h"

namespace velmora::cmd::trace {
namespace {

using namespace std::chrono_literals;
using e2e::Outcome;

// Runs the real binary as a child process against a server living in the test process. Each test
// gets a fresh fixture, so objects added to the store or a changed KUBECONFIG do not reach the
// next test. Objects are put in through kube_, which works on the server's own store, while the
// binary sees them through the kubeconfig.
class Trace : public ::testing::Test {
 protected:
  // The server has to run before the kubeconfig is written, since that file carries its address.
  // `/secrets` is listed as forbidden, and none of the tests here passes
  // --show-connection-secrets.
  void SetUp() override {
    auto s = standin::Server::start({.forbidden_resources = {"/secrets"}});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a child process reads it. The context's namespace is `team`, which is why `network
    // tree` is found without `-n`.
    std::ofstream(bin_.home() + "/kubeconfig") << server_->kubeconfig(standin::Auth::kToken, "team");
    bin_.setenv("KUBECONFIG", bin_.home() + "/kubeconfig");
    kube_ = kubeclient::new_store_client(server_->store());
    // Five objects are one claim, one composite and three Subnets: tree, tree-0000, and tree-0001
    // to tree-0003. kSeededTree is the table for exactly this count, so changing the 5 means
    // changing that text as well.
    auto tree = standin::kinds::seed_resource_tree(server_->store(), "team", 5);
    ASSERT_TRUE(tree) << tree.error().text();
  }

  Outcome trace(std::vector<std::string> args) const {
    args.insert(args.begin(), {"resource", "trace"});
    return bin_.run(args);
  }

  // Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
  // and the calling test goes on with the failure recorded.
  void add(std::string_view yaml) {
    auto made = kube_->create(Ctx{}, ::velmora::internal::resource::testing::object(yaml));
    ASSERT_TRUE(made) << made.error().text();
  }

  // kubectl's reading of one object as a JSON value, or nothing without kubectl.
  std::optional<json::Value> kubectl_get(const std::vector<std::string>& what) {
    // A missing kubectl is no failure. A run or a parse that goes wrong below also returns
    // nothing, but it has recorded a test failure first, so the test cannot pass by it.
    if (std::string(VELMORA_KUBECTL).empty()) return std::nullopt;
    std::vector<std::string> args = {"--kubeconfig", bin_.home() + "/kubeconfig",
                                     "--request-timeout=20s", "get", "-o", "json"};
    args.insert(args.end(), what.begin(), what.end());
    // The 30 s limit is longer than kubectl's own 20 s for a request, so one stuck request is
    // reported by kubectl before the process is cut off. HOME and KUBECACHEDIR keep its discovery
    // cache inside the test's home directory.
    auto r = runner_->run(Ctx{}.with_timeout(30s),
                          {.program = VELMORA_KUBECTL, .args = args,
                           .env = {{"HOME", bin_.home()}, {"KUBECACHEDIR", bin_.home() + "/cache"}}});
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return std::nullopt;
    auto v = json::parse(r->out);
    EXPECT_TRUE(v) << r->out;
    return v ? std::optional<json::Value>(std::move(*v)) : std::nullopt;
  }

  // Members are destroyed in reverse order, so kube_ goes before the server whose store it uses.
  // Keep server_ declared ahead of it.
  std::unique_ptr<standin::Server> server_;
  e2e::Binary bin_;
  std::unique_ptr<kubeclient::Client> kube_;
  std::unique_ptr<proc::Runner> runner_ = proc::new_os_runner();
};

TEST_F(Trace, EveryArgumentFormTracesTheSameObject) {
  // The type is given as singular, plural, kind and short name, and with its group or its version
  // and group. Only one form passes `-n`; the others rely on the context's namespace, and the last
  // names the context as well.
  const std::vector<std::vector<std::string>> forms = {
      {"network", "tree"},
      {"network/tree"},
      {"networks/tree", "-n", "team"},
      {"Network", "tree"},
      {"networks.example.org", "tree"},
      {"networks.v1alpha1.example.org", "tree"},
      {"Network.v1alpha1.example.org/tree"},
      {"net", "tree"},  // a short name the CRD publishes
      {"network", "tree", "--context", "standin"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(testing::PrintToString(form));
    Outcome o = trace(form);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kSeededTree);
  }
}

// Status 80 marks what the parser refuses: a missing argument or a value outside a flag's list.
// Status 1 marks what fails once the command runs, from splitting the name to reading the object.
TEST_F(Trace, ArgumentAndLookupErrors) {
  const std::string verify = " (verify context, namespace, and that the resource exists)";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the last line of standard error
  };
  // An empty string is still an argument, so `{""}` reaches the run and ends with 1, while `{}`
  // stops in the parser with 80. For `xnetwork nope -n team` the message shows an empty namespace,
  // because the kind is cluster-scoped and the flag is dropped. `gadgets` fails at the type,
  // before any object is looked up.
  const Case cases[] = {
      {{"network/tree", "other"}, 1,
       "velmora: error: invalid resource and name: name provided twice, must be provided "
       "separately 'TYPE[.VERSION][.GROUP] [NAME]' or in the 'TYPE[.VERSION][.GROUP][/NAME]' "
       "format"},
      {{"a/b/c"}, 1,
       "velmora: error: invalid resource and name: invalid resource, must be provided in the "
       "'TYPE[.VERSION][.GROUP][/NAME]' format"},
      {{""}, 1,
       "velmora: error: invalid resource and name: invalid resource, must be provided in the "
       "'TYPE[.VERSION][.GROUP][/NAME]' format"},
      {{"gadgets", "x"}, 1,
       "velmora: error: cannot get mapping for resource: the server doesn't have a resource type "
       "\"gadgets\""},
      {{"network", "nope"}, 1,
       "velmora: error: cannot get requested resource: kind=Network name=nope namespace=team" +
           verify + ": networks.example.org \"nope\" not found"},
      {{"network", "tree", "-n", "elsewhere"}, 1,
       "velmora: error: cannot get requested resource: kind=Network name=tree namespace=elsewhere" +
           verify + ": networks.example.org \"tree\" not found"},
      {{"xnetwork", "nope", "-n", "team"}, 1,
       "velmora: error: cannot get requested resource: kind=XNetwork name=nope namespace=" +
           verify + ": xnetworks.example.org \"nope\" not found"},
      {{"network", "tree", "--context", "missing"}, 1,
       "velmora: error: failed to get kubeconfig: context \"missing\" does not exist"},
      {{}, 80, "velmora: error: expected \"<resource>\""},
      {{"network", "tree", "-o", "table"}, 80,
       "velmora: error: --output must be one of \"default\", \"wide\", \"json\", \"dot\", "
       "\"yaml\" but got \"table\""},
      {{"network", "tree", "--show-package-revisions", "some"}, 80,
       "velmora: error: --show-package-revisions must be one of \"active\", \"all\", \"none\" "
       "but got \"some\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = trace(c.args);
    EXPECT_EQ(o.status, c.status);
    std::string err = o.err;
    if (!err.empty() && err.back() == '\n') err.pop_back();
    // Takes the last line. The final newline was removed above, or this would be empty. With a
    // single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is compared.
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.err) << o.err;
    // Output is checked for status 1 alone; what a parser error leaves on standard output is not
    // compared.
    if (c.status == 1) {
      EXPECT_EQ(o.out, "");
    }
  }
}

TEST_F(Trace, TablesAndGraphsByteForByte) {
  Outcome wide = trace({"network", "tree", "-o", "wide"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  // Wide adds the RESOURCE column, blank for the claim and the composite and holding the composed
  // resource's name for the Subnets: part-0 is tree-0001, one number apart. Widths count
  // characters and not bytes, since each line-drawing character takes three bytes in UTF-8 but one
  // column.
  EXPECT_EQ(wide.out,
            "NAME                     RESOURCE   SYNCED   READY   STATUS\n"
            "Network/tree (team)                 True     True    Available\n"
            "└─ XNetwork/tree-0000               True     True    Available\n"
            "   ├─ Subnet/tree-0001   part-0     True     True    Available\n"
            "   ├─ Subnet/tree-0002   part-1     True     True    Available\n"
            "   └─ Subnet/tree-0003   part-2     True     True    Available\n");
  Outcome dot = trace({"network/tree", "-o", "dot"});
  ASSERT_EQ(dot.status, 0) << dot.err;
  // Nodes are numbered from the root down, 0 for the claim, 1 for the composite and 2 to 4 for the
  // Subnets, and the edges use those numbers. Five nodes give four edges. The cluster-scoped
  // objects have no Namespace line in their labels.
  EXPECT_EQ(dot.out,
            "graph {\n"
            "\t\"0\" [label=\"Name: Network/tree\\nApiVersion: example.org/v1alpha1\\nNamespace: team\\nReady: True\\nSynced: True\\n\", penwidth=\"2\"];\n"
            "\t\"1\" [label=\"Name: XNetwork/tree-0000\\nApiVersion: example.org/v1alpha1\\nReady: True\\nSynced: True\\n\", penwidth=\"2\"];\n"
            "\t\"2\" [label=\"Name: Subnet/tree-0001\\nApiVersion: ec2.example.org/v1beta1\\nReady: True\\nSynced: True\\n\", penwidth=\"2\"];\n"
            "\t\"3\" [label=\"Name: Subnet/tree-0002\\nApiVersion: ec2.example.org/v1beta1\\nReady: True\\nSynced: True\\n\", penwidth=\"2\"];\n"
            "\t\"4\" [label=\"Name: Subnet/tree-0003\\nApiVersion: ec2.example.org/v1beta1\\nReady: True\\nSynced: True\\n\", penwidth=\"2\"];\n"
            "\t\"0\" -- \"1\";\n"
            "\t\"1\" -- \"2\";\n"
            "\t\"1\" -- \"3\";\n"
            "\t\"1\" -- \"4\";\n"
            "}\n");

  // --verbose changes nothing on standard output; its lines go to standard error.
  Outcome verbose = trace({"network/tree", "-o", "dot", "--verbose"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out, dot.out);
  // Each fragment begins at the tab before the level, so whatever opens the log line is not
  // compared. `team` appears in them although no `-n` was given: it comes from the context. The
  // last fragment stops before its fields.
  for (const char* line : {"\tDEBUG\tBuilt printer\t{\"Resource\": \"network/tree\", \"Name\": \"\", \"output\": \"dot\"}\n",
                           "\tDEBUG\tFound kubeconfig\t{\"Resource\": \"network/tree\", \"Name\": \"\"}\n",
                           "\tDEBUG\tRequested resource is namespaced\t{\"Resource\": \"network/tree\", \"Name\": \"\", \"namespace\": \"team\"}\n",
                           "\tDEBUG\tGetting resource tree\t{\"Resource\": \"network/tree\", \"Name\": \"\", \"rootRef\": {\"kind\":\"Network\",\"namespace\":\"team\",\"name\":\"tree\",\"apiVersion\":\"example.org/v1alpha1\"}}\n",
                           "\tDEBUG\tRequested resource is not a package, assumed to be an VR, VRC or MR\t"}) {
    EXPECT_NE(verbose.err.find(line), std::string::npos) << line << "\n" << verbose.err;
  }
}

// The expected JSON is put together from kubectl's reading of each object, so the test follows the
// objects as served and not a stored copy. Without kubectl the test is skipped here, after the
// status of the JSON run has been checked, and the YAML half is skipped with it.
TEST_F(Trace, JSONIsWhatKubectlReadsAndYAMLIsGosReadingOfIt) {
  Outcome json_out = trace({"network", "tree", "-o", "json"});
  ASSERT_EQ(json_out.status, 0) << json_out.err;
  auto network = kubectl_get({"network", "tree", "-n", "team"});
  if (!network) GTEST_SKIP() << "kubectl is not installed";
  // Builds one node of the expected tree. A leaf gets no `children` key at all, not an empty list.
  // If kubectl cannot read the object the node holds null, and the comparison below fails too.
  auto node = [&](std::vector<std::string> what, json::Array children = {}) {
    auto object = kubectl_get(what);
    json::Object n{{"object", object ? *object : json::Value()}};
    if (!children.empty()) n.set("children", std::move(children));
    return json::Value(std::move(n));
  };
  json::Value want = node({"network", "tree", "-n", "team"},
                          {node({"xnetwork", "tree-0000"}, {node({"subnet", "tree-0001"}),
                                                            node({"subnet", "tree-0002"}),
                                                            node({"subnet", "tree-0003"})})});
  // Compared as text, so key order, the two-space indent and the closing newline all count.
  EXPECT_EQ(json_out.out, *json::encode(want, {.indent = "  "}) + "\n");

  Outcome yaml_out = trace({"network", "tree", "-o", "yaml"});
  ASSERT_EQ(yaml_out.status, 0) << yaml_out.err;
  // The reference turns the JSON just printed into YAML, so both formats must describe the same
  // tree. The command prints one newline more than the reference returns. When the reference gives
  // nothing, this comparison is left out.
  if (auto go = kube::testing::yamlref(VELMORA_GOREF_YAMLREF, "json", "yaml", json_out.out)) {
    EXPECT_EQ(yaml_out.out, *go + "\n");
  }
}

TEST_F(Trace, ListsAndEmptyLists) {
  // Another claim in another namespace: a list of a namespaced kind stays in the
  // context's namespace.
  add("apiVersion: v1\nkind: Namespace\nmetadata: {name: other}\n");
  // The claim points to an XNetwork `gone` that is never created, so tracing it has to deal with a
  // child that cannot be read.
  add("apiVersion: example.org/v1alpha1\nkind: Network\nmetadata: {name: far, namespace: other}\n"
      "spec:\n  resourceRef: {apiVersion: example.org/v1alpha1, kind: XNetwork, name: gone}\n");
  // A slash with nothing after it counts as no name, so both forms list. The claim `far` must not
  // show up, since it lies outside `team`.
  for (const char* form : {"network", "network/"}) {
    SCOPED_TRACE(form);
    Outcome o = trace({form});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kSeededTree);
  }
  Outcome far = trace({"network", "-n", "other"});
  EXPECT_EQ(far.status, 0) << far.err;
  // The missing child keeps its row, with the error in the STATUS column, and the command still
  // ends with 0. An unreadable child does not fail the trace, unlike an unreadable root.
  EXPECT_EQ(far.out,
            "NAME                  SYNCED   READY   STATUS\n"
            "Network/far (other)   -        -       \n"
            "└─ XNetwork/gone      -        -       Error: xnetworks.example.org \"gone\" not found\n");

  // --watch without a name prints the list, then says why it does not watch.
  Outcome watched = trace({"network", "-w"});
  EXPECT_EQ(watched.status, 0) << watched.err;
  // The refusal to watch goes to standard output after the table, and the status stays 0.
  EXPECT_EQ(watched.out,
            std::string(kSeededTree) + "error: you may only watch a single resource at a time\n");

  struct Case {
    const char* output;
    int status;
    std::string out, err;
  };
  // No VPC is seeded, so the list is empty. The tables and the graph treat that as an error with
  // status 1, the graph with a shorter message, while JSON and YAML print an empty `items` and
  // succeed, which lets a script parse the result.
  const Case empty[] = {
      {"default", 1, "",
       "velmora: error: cannot print output: cannot print resource tree: resource list is empty\n"},
      {"wide", 1, "",
       "velmora: error: cannot print output: cannot print resource tree: resource list is empty\n"},
      {"dot", 1, "", "velmora: error: cannot print output: resource list is empty\n"},
      {"json", 0, "{\n  \"items\": []\n}\n", ""},
      {"yaml", 0, "items: []\n\n", ""},
  };
  for (const Case& c : empty) {
    SCOPED_TRACE(c.output);
    Outcome o = trace({"vpc", "-o", c.output});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// The namespace `nowhere` does not exist, yet the object is found, because a cluster-scoped kind
// is read without one. The claim above the composite is not shown: the tree starts at the object
// asked for and goes down.
TEST_F(Trace, AClusterScopedKindIgnoresTheNamespace) {
  Outcome o = trace({"xnetwork", "tree-0000", "-n", "nowhere"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "NAME                  SYNCED   READY   STATUS\n"
            "XNetwork/tree-0000    True     True    Available\n"
            "├─ Subnet/tree-0001   True     True    Available\n"
            "├─ Subnet/tree-0002   True     True    Available\n"
            "└─ Subnet/tree-0003   True     True    Available\n");
}

TEST_F(Trace, PackagesOfAKindUnderOneHeader) {
  for (const char* name : {"provider-a", "provider-b"}) {
    const std::string n = name;
    // Each round makes a Provider and its one active revision. They refer to each other by name:
    // provider-a has currentRevision provider-a-1, and that revision carries provider-a in its
    // package label.
    add("apiVersion: pkg.velmora.io/v1\nkind: Provider\nmetadata: {name: " + n + "}\n"
        "spec: {package: 'registry.example/org/" + n + ":v0.1.0'}\n"
        "status:\n  currentRevision: " + n + "-1\n  conditions:\n"
        "  - {type: Installed, status: 'True', reason: ActivePackageRevision}\n"
        "  - {type: Healthy, status: 'True', reason: HealthyPackageRevision}\n");
    add("apiVersion: pkg.velmora.io/v1\nkind: ProviderRevision\nmetadata:\n  name: " + n + "-1\n"
        "  labels: {pkg.velmora.io/package: " + n + "}\n"
        "spec: {image: 'registry.example/org/" + n + ":v0.1.0', desiredState: Active}\n"
        "status:\n  conditions:\n  - {type: Healthy, status: 'True', reason: HealthyPackageRevision}\n");
  }
  // The Lock lists both packages with no dependencies, so the default `unique` adds no rows for
  // them.
  add("apiVersion: pkg.velmora.io/v1beta1\nkind: Lock\nmetadata: {name: lock}\npackages:\n"
      "- {name: provider-a-1, source: registry.example/org/provider-a, version: v0.1.0, dependencies: []}\n"
      "- {name: provider-b-1, source: registry.example/org/provider-b, version: v0.1.0, dependencies: []}\n");
  Outcome o = trace({"providers.pkg.velmora.io"});
  ASSERT_EQ(o.status, 0) << o.err;
  // VERSION is the tag of the package image. A dash stands where a column does not apply: a
  // Provider has no STATE, a revision no INSTALLED. Here the last column is padded as well, so the
  // trailing spaces are part of the expected text.
  EXPECT_EQ(o.out,
            "NAME                               VERSION   INSTALLED   HEALTHY   STATE    STATUS                   \n"
            "Provider/provider-a                v0.1.0    True        True      -        HealthyPackageRevision   \n"
            "└─ ProviderRevision/provider-a-1   v0.1.0    -           True      Active   HealthyPackageRevision   \n"
            "Provider/provider-b                v0.1.0    True        True      -        HealthyPackageRevision   \n"
            "└─ ProviderRevision/provider-b-1   v0.1.0    -           True      Active   HealthyPackageRevision   \n");
  Outcome none = trace({"provider", "provider-a", "--show-package-revisions", "none"});
  ASSERT_EQ(none.status, 0) << none.err;
  // With the revisions gone the STATE column shrinks too: its widest entry was `Active` with six
  // characters and is now the heading with five.
  EXPECT_EQ(none.out,
            "NAME                  VERSION   INSTALLED   HEALTHY   STATE   STATUS                   \n"
            "Provider/provider-a   v0.1.0    True        True      -       HealthyPackageRevision   \n");
}

TEST_F(Trace, AGroupVersionThatFailsDiscoveryIsToldOnceAndTheRestIsServed) {
  // The stand-in as a server whose aggregated discovery marks the group stale,
  // and as an older one whose list of that group version answers 503.
  struct Case {
    const char* name;
    bool aggregated;
    std::string cause;
  };
  const Case cases[] = {
      {"aggregated", true, "stale GroupVersion discovery: sql.example.org/v1beta1"},
      {"per version", false, "the server is currently unable to handle the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a server of its own, because the kind of discovery is chosen at the start.
    // The same tree is seeded, so kSeededTree still applies; the control plane is there for
    // `cluster top` and `version` further down.
    auto s = standin::Server::start({.aggregated_discovery = c.aggregated});
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(standin::kinds::seed_resource_tree((*s)->store(), "team", 5));
    ASSERT_TRUE(standin::kinds::seed_control_plane((*s)->store(), "velmora-system", "2.3.0", 1));
    (*s)->fail_discovery("sql.example.org/v1beta1");
    // to_string turns the bool into 1 or 0, so the cases write failing-1 and failing-0. Setting
    // KUBECONFIG replaces the fixture's value, and the later runs of bin_ go to this server.
    const std::string config = bin_.home() + "/failing-" + std::to_string(c.aggregated);
    std::ofstream(config) << (*s)->kubeconfig(standin::Auth::kToken, "team");
    bin_.setenv("KUBECONFIG", config);
    const std::string warning = "Warning: couldn't get resource list for sql.example.org/v1beta1: " + c.cause + "\n";

    // Network belongs to example.org, not to the failed group, so the tree is complete and the
    // failure is no more than a warning. Comparing the whole of standard error proves that it is
    // printed once.
    Outcome traced = trace({"network", "tree"});
    EXPECT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.out, kSeededTree);
    EXPECT_EQ(traced.err, warning);
    // A miss asks discovery again: still told once.
    Outcome missing = trace({"gadget", "x"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, warning +
                               "velmora: error: cannot get mapping for resource: the server doesn't "
                               "have a resource type \"gadget\"\n");
    // Asked for by its group, the resource may be in the failed group: said so.
    Outcome database = trace({"databases.sql.example.org", "db"});
    EXPECT_EQ(database.status, 1);
    EXPECT_EQ(database.err, warning +
                                "velmora: error: cannot get mapping for resource: unable to retrieve "
                                "the complete list of server APIs: sql.example.org/v1beta1: " +
                                c.cause + "\n");

    Outcome top = bin_.run({"cluster", "top"});
    EXPECT_EQ(top.status, 0) << top.err;
    EXPECT_TRUE(top.out.starts_with("TYPE ")) << top.out;
    EXPECT_EQ(top.err, warning);
    Outcome version = bin_.run({"version"});
    EXPECT_EQ(version.status, 0) << version.err;
    // The server version comes from the control plane seeded above as 2.3.0.
    EXPECT_EQ(version.out, "Client Version: " VELMORA_VERSION "\nServer Version: v2.3.0\n");
    EXPECT_EQ(version.err, warning);

    // cluster top wants the metrics group: with that one down it fails, and says why.
    (*s)->fail_discovery("metrics.k8s.io/v1beta1");
    Outcome no_metrics = bin_.run({"cluster", "top"});
    EXPECT_EQ(no_metrics.status, 1);
    EXPECT_EQ(no_metrics.out, "");
    // The stale message names its group version, so it has to be written anew for metrics.k8s.io.
    // The 503 message names none and can be used as it is.
    const std::string metrics_cause =
        c.aggregated ? "stale GroupVersion discovery: metrics.k8s.io/v1beta1" : c.cause;
    // Two groups are down by now. The error is looked for at the end and the metrics warning
    // anywhere, so the order of the warnings does not matter.
    EXPECT_TRUE(no_metrics.err.ends_with(
        "velmora: error: error adding metrics to pod, check if metrics-server is running or wait "
        "until metrics are available for the pod: unable to retrieve the complete list of server "
        "APIs: metrics.k8s.io/v1beta1: " + metrics_cause + "\n"))
        << no_metrics.err;
    EXPECT_NE(no_metrics.err.find("Warning: couldn't get resource list for metrics.k8s.io/v1beta1: " +
                                  metrics_cause + "\n"),
              std::string::npos)
        << no_metrics.err;

    // kubectl on the same server works too; it tells of the group version
    // whose list answered 503, and says nothing of one marked stale.
    if (!std::string(VELMORA_KUBECTL).empty()) {
      // The cache directory differs per case, so discovery that kubectl stored from one server
      // cannot answer for the other.
      auto r = runner_->run(Ctx{}.with_timeout(30s),
                            {.program = VELMORA_KUBECTL,
                             .args = {"--kubeconfig", config, "--request-timeout=20s", "get",
                                      "network", "tree", "-o", "name"},
                             .env = {{"HOME", bin_.home()},
                                     {"KUBECACHEDIR", bin_.home() + "/cache-" + c.name}}});
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->out, "network.example.org/tree\n");
      if (c.aggregated) {
        EXPECT_EQ(r->err, "");
      } else {
        EXPECT_NE(r->err.find("couldn't get resource list for sql.example.org/v1beta1: " + c.cause),
                  std::string::npos)
            << r->err;
      }
    }
  }
}

TEST_F(Trace, CategoriesStandForTheirResourceTypesAsForKubectl) {
  // "claim" holds Network alone; "composite" XNetwork and App; "managed" VPC,
  // Subnet and Database.
  Outcome claim = trace({"claim", "tree"});
  EXPECT_EQ(claim.status, 0) << claim.err;
  EXPECT_EQ(claim.out, kSeededTree);
  EXPECT_EQ(claim.err, "");
  Outcome listed = trace({"claim"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, kSeededTree);
  // A category of several types names none of them.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The message gives the types as plural and group in alphabetical order, so the text does not
  // depend on the order in which discovery lists them.
  const std::string several =
      "velmora: error: cannot get mapping for resource: the category \"managed\" holds several "
      "resource types (databases.sql.example.org, subnets.ec2.example.org, vpcs.ec2.example.org): "
      "name one of them\n";
  // Subnet tree-0001 and XNetwork tree-0000 do exist, but the category is refused while the type
  // is being resolved, before a name is looked up. A name given after a slash makes no difference.
  const Case cases[] = {
      {{"managed"}, several},
      {{"managed", "tree-0001"}, several},
      {{"composite/tree-0000"},
       "velmora: error: cannot get mapping for resource: the category \"composite\" holds several "
       "resource types (apps.example.org, xnetworks.example.org): name one of them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = trace(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // kubectl resolves the category of one type to the same object, and refuses
  // a name in a category of several.
  if (std::string(VELMORA_KUBECTL).empty()) return;
  auto kubectl = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"--kubeconfig", bin_.home() + "/kubeconfig",
                                    "--request-timeout=20s", "get", "-o", "name"};
    all.insert(all.end(), args.begin(), args.end());
    return runner_->run(Ctx{}.with_timeout(30s),
                        {.program = VELMORA_KUBECTL, .args = all,
                         .env = {{"HOME", bin_.home()}, {"KUBECACHEDIR", bin_.home() + "/cache"}}});
  };
  auto one = kubectl({"claim", "tree"});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->out, "network.example.org/tree\n");
  auto refused = kubectl({"composite", "tree-0000"});
  ASSERT_FALSE(refused);
  // The runner reports a child that exits with a failure as an error, and what the child printed
  // travels in it as a payload. That is where kubectl's own words are read from.
  const auto* said = errors::find_payload<proc::ChildOutput>(refused.error());
  ASSERT_NE(said, nullptr) << refused.error().text();
  EXPECT_EQ(said->err, "error: you must specify only one resource\n");
}

TEST_F(Trace, AnyConcurrencyLoadsTheTree) {
  // The values are the smallest useful count, the largest signed 32-bit number, zero and a
  // negative one. The table must be the same for all four, so the order of the rows cannot depend
  // on how many objects are loaded at once.
  for (const char* n : {"1", "2147483647", "0", "-1"}) {
    SCOPED_TRACE(n);
    Outcome o = trace({"network", "tree", "--concurrency", n});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kSeededTree);
  }
}

TEST_F(Trace, EveryClusterCommandGivesUpOnASilentServer) {
  test::Listener hole(test::silent());
  std::string config = server_->kubeconfig(standin::Auth::kToken, "team");
  const std::string url = server_->url();
  // Only the address changes; token and namespace stay. The scheme is https, so the client opens a
  // TLS handshake that the listener never answers. The server's URL must occur in the config,
  // because replace throws when find returns npos.
  config.replace(config.find(url), url.size(), "https://127.0.0.1:" + std::to_string(hole.port()));
  std::ofstream(bin_.home() + "/silent") << config;
  bin_.setenv("KUBECONFIG", bin_.home() + "/silent");
  struct Case {
    std::vector<std::string> args;
    std::string prefix;  // of the report; the cause names the handshake
  };
  // The prefixes differ because each command meets the silent server at its own first step:
  // resolving the type, fetching pods, or fetching deployments.
  const Case cases[] = {
      {{"resource", "trace", "network", "tree"}, "velmora: error: cannot get mapping for resource: "},
      {{"cluster", "top"}, "velmora: error: could not fetch pods: "},
      {{"version"}, "velmora: error: unable to get velmora version: could not fetch deployments: "},
  };
  // The three wait out their time-outs side by side.
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases) {
    // c refers to an element of cases, so the lambda's reference stays valid after this loop
    // round. cases also outlives the futures, whose destructors wait for their runs. KUBECONFIG is
    // set before the first thread starts.
    runs.push_back(std::async(std::launch::async, [&] { return bin_.run(c.args); }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(cases[i].args));
    // get blocks until that run is over. The runs overlap, so the whole wait is close to the
    // longest time-out and not to the sum of three.
    Outcome o = runs[i].get();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(o.err.starts_with(cases[i].prefix)) << o.err;
    EXPECT_TRUE(o.err.ends_with(": TLS handshake timeout\n")) << o.err;
  }
}

// Uses the client library inside the test process and not the binary, because the shorter time-out
// is set on the configuration directly.
TEST_F(Trace, AClusterClientGivesUpOnAServerThatStopsAnswering) {
  // The stand-in reads each request and never answers: what a stopped server
  // does to a connection that was already made. A client's default waits a
  // minute for a word; this one is told to wait a second.
  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->write_file_atomic("/kubeconfig", server_->kubeconfig(standin::Auth::kToken), 0600));
  // The in-memory file is the only source: the in-cluster fallback is off, so the machine running
  // the test has no say in the result.
  auto config = kubeclient::load_client_config(
      *fs, {.precedence = {"/kubeconfig"}, .in_cluster_fallback = false}, {});
  ASSERT_TRUE(config) << config.error().text();
  // Pins the default of one minute before it is overridden. The new value has to be set before
  // new_client, which is given this configuration.
  EXPECT_EQ(config->rest.response_idle_timeout, 60s);
  config->rest.response_idle_timeout = 1s;
  auto client = kubeclient::new_client(config->rest);
  ASSERT_TRUE(client) << client.error().text();
  // This call must come before the fault is set. It leaves a connection that has already worked,
  // so the wait that follows is for a response and not for a connection or a handshake.
  ASSERT_TRUE((*client)->discovery().groups(Ctx{}));  // connected and answered once
  server_->set_fault(standin::Fault::kHang);
  auto listed = (*client)->list(Ctx{}, {"", "v1", "Pod"}, {.namespace_ = "team"});
  ASSERT_FALSE(listed);
  // The context passed to list carries no deadline, so this code can only come from the idle
  // time-out, and the text confirms it with the one second set above.
  EXPECT_EQ(listed.error().code(), Code::kDeadlineExceeded);
  EXPECT_TRUE(listed.error().text().ends_with(": timeout awaiting response headers (nothing for 1s)"))
      << listed.error().text();
}

}  // namespace
}  // namespace velmora::cmd::trace
