// Both tree clients and the printers against the stand-in API server over
// TLS: the wire answers (not found, forbidden, kinds the server does not
// serve) end up in the nodes, and a thousand-object tree loads the same at
// every concurrency.

#include <gtest/gtest.h>

#include "internal/resource/tree_for_test.h"
#include "internal/resource/vpkg/vpkg.h"
#include "internal/resource/vrm/vrm.h"
#include "internal/trace/printer/printer.h"
#include "platform/fs/filesystem.h"
#include "platform/json/encode.h"
#include "platform/kubeclient/connect.h"
#include "test/standin/apiserver/server.h"
#include "test/standin/kinds/kinds.h"

namespace velmora::internal::resource {
namespace {

// Each test starts its own server and reaches it with a client built from a kubeconfig the server
// writes, so configuration loading, authentication and error decoding all take part. The helpers
// create objects, fetch a root node and print a finished tree.
class OverTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only secrets are refused; this is what turns the connection secret of the first test into a
    // forbidden error.
    auto s = standin::Server::start({.forbidden_resources = {"/secrets"}});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    auto fs = fs::new_memory_filesystem();
    // The kubeconfig exists only in the in-memory filesystem, and the loader is pointed at that
    // path alone with the in-cluster fallback off, so the settings of the machine running the
    // tests play no part.
    ASSERT_TRUE(fs->write_file_atomic("/kubeconfig", server_->kubeconfig(standin::Auth::kToken), 0600));
    auto cc = kubeclient::load_client_config(
        *fs, {.precedence = {"/kubeconfig"}, .in_cluster_fallback = false}, {});
    ASSERT_TRUE(cc) << cc.error().text();
    cc->rest.qps = -1;  // no client-side limit: the test times nothing
    auto c = kubeclient::new_client(cc->rest);
    ASSERT_TRUE(c) << c.error().text();
    kube_ = std::move(*c);
    // Goes straight into the server's store, not through the client, and must precede any object
    // of a custom kind.
    ASSERT_TRUE(standin::kinds::install_crds(server_->store()));
  }

  // Creates through the client, so the object crosses the wire as well. A failed assertion here
  // returns from this helper only, not from the calling test.
  void add(std::string_view yaml) {
    auto made = kube_->create(Ctx{}, testing::object(yaml));
    ASSERT_TRUE(made) << made.error().text();
  }

  // Supplies the root for the tree clients. A failed lookup does not stop the test here, since the
  // error travels inside the node.
  Resource fetch(ObjectReference ref) {
    Client wrapped(*kube_);
    return get_resource(Ctx{}, wrapped, ref);
  }

  // Renders the tree as a user would see it. The output name picks the columns: wide adds RESOURCE
  // to the default table for composed resources.
  std::string table(const Resource& tree, const char* output = "default") {
    auto p = ::velmora::internal::trace::printer::new_printer(output);
    EXPECT_TRUE(p);
    std::string out;
    io::StringWriter w(out);
    auto r = (*p)->print(w, tree);
    EXPECT_TRUE(r) << r.error().text();
    return out;
  }

  // Declared before the client so that it is destroyed after it: members go in reverse order, and
  // the client is closed while its server still exists.
  std::unique_ptr<standin::Server> server_;
  std::unique_ptr<kubeclient::Client> kube_;
};

// Puts three different failures in one tree: a served kind whose object is absent, a kind the
// server does not serve, and an object it refuses to hand out. None of them may abort the walk or
// hide its siblings.
TEST_F(OverTheWire, RefusedMissingAndUnservedObjectsStayInTheTree) {
  add("apiVersion: v1\nkind: Namespace\nmetadata: {name: team}\n");
  // Leads to two children: the XNetwork through resourceRef and the Secret through
  // writeConnectionSecretToRef.
  add("apiVersion: example.org/v1alpha1\nkind: Network\nmetadata: {name: net, namespace: team}\n"
      "spec:\n  resourceRef: {apiVersion: example.org/v1alpha1, kind: XNetwork, name: net-x}\n"
      "  writeConnectionSecretToRef: {name: net-conn}\n"
      "status:\n  conditions:\n  - {type: Synced, status: 'True', reason: ReconcileSuccess}\n"
      "  - {type: Ready, status: 'True', reason: Available}\n");
  // References are written as VPC, Subnet, Bucket, while the table below expects Subnet, VPC,
  // Bucket, so rows do not follow the order in the spec. Only the VPC is created.
  add("apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: net-x}\n"
      "spec:\n  resourceRefs:\n  - {apiVersion: ec2.example.org/v1beta1, kind: VPC, name: vpc}\n"
      "  - {apiVersion: ec2.example.org/v1beta1, kind: Subnet, name: missing}\n"
      "  - {apiVersion: s3.example.org/v1, kind: Bucket, name: unserved}\n"
      "status:\n  conditions:\n  - {type: Synced, status: 'True', reason: ReconcileSuccess}\n"
      "  - {type: Ready, status: 'False', reason: Creating, message: 'Unready resources: missing'}\n");
  // The annotation is the source of the RESOURCE cell, which stays blank for the nodes without it.
  add("apiVersion: ec2.example.org/v1beta1\nkind: VPC\nmetadata:\n  name: vpc\n"
      "  annotations: {velmora.io/composition-resource-name: vpc}\n"
      "status:\n  conditions:\n  - {type: Synced, status: 'True', reason: ReconcileSuccess}\n"
      "  - {type: Ready, status: 'True', reason: Available}\n");

  // Connection secrets have to be asked for; the Secret row below depends on this option.
  auto tree = vrm::new_client(*kube_, {vrm::with_connection_secrets(true)})
                  ->get_resource_tree(Ctx{}, fetch({.kind = "Network", .namespace_ = "team", .name = "net",
                                                    .api_version = "example.org/v1alpha1"}));
  ASSERT_TRUE(tree);
  // A node with an error shows a dash for SYNCED and READY and puts the error text in STATUS.
  // Otherwise STATUS holds the reason, followed by the message if there is one: "Creating: Unready
  // resources: missing" against plain "Available".
  EXPECT_EQ(table(*tree, "wide"),
            "NAME                        RESOURCE   SYNCED   READY   STATUS\n"
            "Network/net (team)                     True     True    Available\n"
            "├─ XNetwork/net-x                      True     False   Creating: Unready resources: missing\n"
            "│  ├─ Subnet/missing                   -        -       Error: subnets.ec2.example.org \"missing\" not found\n"
            "│  ├─ VPC/vpc               vpc        True     True    Available\n"
            "│  └─ Bucket/unserved                  -        -       Error: no matches for kind \"Bucket\" in version \"s3.example.org/v1\"\n"
            "└─ Secret/net-conn (team)              -        -       Error: secrets \"net-conn\" is forbidden: User \"someone\" cannot get resource \"secrets\" in API group \"\" in the namespace \"team\"\n");
  // The refused Secret carries the server's Status; the unserved kind an error
  // the server never answered.
  const json::Value j = to_json(*tree);
  // Indexes follow the table's row order: the XNetwork is child 0 of the root and the Secret child
  // 1. Below the XNetwork, the Bucket is child 2.
  const json::Value& secret = j.find("children")->as_array()[1];
  EXPECT_EQ(*json::encode(*secret.find("error")),
            R"({"ErrStatus":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
            R"("message":"secrets \"net-conn\" is forbidden: User \"someone\" cannot get resource \"secrets\" in API group \"\" in the namespace \"team\"",)"
            R"("reason":"Forbidden","details":{"name":"net-conn","kind":"secrets"},"code":403}})");
  const json::Value& bucket = j.find("children")->as_array()[0].find("children")->as_array()[2];
  EXPECT_EQ(*json::encode(*bucket.find("error")), "{}");
}

TEST_F(OverTheWire, AThousandObjectTreeLoadsTheSameAtEveryConcurrency) {
  // Seeds the server's store directly, which spares a thousand create requests before the part
  // under test.
  auto seeded = standin::kinds::seed_resource_tree(server_->store(), "team", 1000);
  ASSERT_TRUE(seeded) << seeded.error().text();
  std::string first;
  // The run with a single worker comes first and sets the reference text; the runs with 5 and 16
  // workers are compared with it.
  for (int concurrency : {1, 5, 16}) {
    SCOPED_TRACE(concurrency);
    // Taken before the load so that the difference counts only connections opened during it. The
    // root fetch falls inside that span too, and the bound leaves room for one connection beyond
    // the workers: 2, 6 and 17 for the three runs.
    const int connections = server_->connections();
    auto tree = vrm::new_client(*kube_, {vrm::with_concurrency(concurrency)})
                    ->get_resource_tree(Ctx{}, fetch({.kind = "Network", .namespace_ = "team", .name = "tree",
                                                      .api_version = "example.org/v1alpha1"}));
    ASSERT_TRUE(tree);
    // Every worker keeps its connection: a thousand requests, no more
    // connections than workers.
    EXPECT_LE(server_->connections() - connections, concurrency + 1);
    const std::string text = *json::encode(to_json(*tree));
    // Without this check, runs that all failed in the same way would still compare equal.
    EXPECT_EQ(text.find("\"error\""), std::string::npos);
    const std::string rows = table(*tree);
    // One header line and one line for each of the 1000 nodes, the root included.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1001);
    if (first.empty()) {
      first = text;
    } else {
      // Compares the full JSON, so the order of children counts as well: it must not depend on
      // which worker finishes first.
      EXPECT_EQ(text, first);
    }
  }
}

// Covers both ways a dependency gets its name: the provider's comes from the owner of its
// revision, the function's from its package path.
TEST_F(OverTheWire, PackageTree) {
  // status.currentRevision is the link to the Lock, where the entry named platform-1 lists this
  // package's dependencies.
  add("apiVersion: pkg.velmora.io/v1\nkind: Configuration\nmetadata: {name: platform}\n"
      "spec: {package: 'registry.example/org/platform:v1.2.0'}\n"
      "status:\n  currentRevision: platform-1\n  conditions:\n"
      "  - {type: Installed, status: 'True', reason: ActivePackageRevision}\n"
      "  - {type: Healthy, status: 'True', reason: HealthyPackageRevision}\n");
  // The label ties a revision to its package; revisions are listed by that label.
  add("apiVersion: pkg.velmora.io/v1\nkind: ConfigurationRevision\nmetadata:\n  name: platform-1\n"
      "  labels: {pkg.velmora.io/package: platform}\n"
      "spec: {image: 'registry.example/org/platform:v1.2.0', desiredState: Active}\n"
      "status:\n  conditions:\n  - {type: Healthy, status: 'True', reason: HealthyPackageRevision}\n");
  add("apiVersion: pkg.velmora.io/v1\nkind: Provider\nmetadata: {name: provider-net}\n"
      "spec: {package: 'registry.example/org/provider-net:v0.9.0'}\n"
      "status:\n  currentRevision: provider-net-1\n  conditions:\n"
      "  - {type: Installed, status: 'True', reason: ActivePackageRevision}\n"
      "  - {type: Healthy, status: 'False', reason: UnhealthyPackageRevision}\n");
  // The controlling owner reference makes the tree show provider-net. Derived from the path
  // org/provider-net, the name would have been org-provider-net, and no such Provider exists. With
  // no conditions here, HEALTHY prints as a dash.
  add("apiVersion: pkg.velmora.io/v1\nkind: ProviderRevision\nmetadata:\n  name: provider-net-1\n"
      "  labels: {pkg.velmora.io/package: provider-net}\n"
      "  ownerReferences: [{apiVersion: pkg.velmora.io/v1, kind: Provider, name: provider-net, uid: u, controller: true}]\n"
      "spec: {image: 'registry.example/org/provider-net:v0.9.0', desiredState: Active}\n");
  // Entries are named after revisions, not packages. function-ready appears only as a dependency
  // and has no entry, so its name is derived as org-function-ready and the lookup ends in not
  // found.
  add("apiVersion: pkg.velmora.io/v1beta1\nkind: Lock\nmetadata: {name: lock}\npackages:\n"
      "- name: platform-1\n  source: registry.example/org/platform\n  version: v1.2.0\n  dependencies:\n"
      "  - {package: registry.example/org/provider-net, type: Provider, constraints: '>=v0.9.0'}\n"
      "  - {package: registry.example/org/function-ready, type: Function, constraints: '>=v1'}\n"
      "- {name: provider-net-1, source: registry.example/org/provider-net, version: v0.9.0, dependencies: []}\n");

  auto tree = vpkg::new_client(*kube_, {vpkg::with_dependency_output("unique"),
                                        vpkg::with_revision_output("active"),
                                        vpkg::with_package_runtime_configs(false)})
                  ->get_resource_tree(Ctx{}, fetch({.kind = "Configuration", .name = "platform",
                                                    .api_version = "pkg.velmora.io/v1"}));
  ASSERT_TRUE(tree) << tree.error().text();
  // The last column is padded to its widest cell, so the trailing blanks belong to the expected
  // text. The missing Function keeps its row, with the error as its status.
  EXPECT_EQ(table(*tree),
            "NAME                                    VERSION   INSTALLED   HEALTHY   STATE    STATUS                                                           \n"
            "Configuration/platform                  v1.2.0    True        True      -        HealthyPackageRevision                                           \n"
            "├─ ConfigurationRevision/platform-1     v1.2.0    -           True      Active   HealthyPackageRevision                                           \n"
            "├─ Provider/provider-net                v0.9.0    True        False     -        UnhealthyPackageRevision                                         \n"
            "│  └─ ProviderRevision/provider-net-1   v0.9.0    -           -         Active                                                                    \n"
            "└─ Function/org-function-ready                    -           -         -        Error: functions.pkg.velmora.io \"org-function-ready\" not found   \n");
}

}  // namespace
}  // namespace velmora::internal::resource
