/*
 * Checks the reference rules on single objects first, then whole trees loaded through a client
 * over an in-memory store. The table test calls the free function directly and compares references
 * as text, with and without connection Secrets. The fixture tests create or seed objects, fetch
 * the claim as the root and let the client fill in the rest, so they also cover failed fetches and
 * the effect of the number of workers on the result.
 */
#include "internal/resource/vrm/vrm.h"

#include <gtest/gtest.h>

#include "internal/resource/tree_for_test.h"
#include "platform/json/encode.h"
#include "platform/kubeclient/memory.h"
#include "test/standin/kinds/kinds.h"

namespace velmora::internal::resource::vrm {
namespace {

using testing::object;

// "apiVersion kind namespace/name" per reference.
std::vector<std::string> texts(const std::vector<ObjectReference>& refs) {
  std::vector<std::string> out;
  // The slash is written even when the namespace is empty, so "v1 ConfigMap /c" shows a reference
  // that was given no namespace.
  for (const auto& r : refs) out.push_back(r.api_version + " " + r.kind + " " + r.namespace_ + "/" + r.name);
  return out;
}

TEST(ChildrenRefs, FollowTheReferencesEachKindCarries) {
  // One object and the references expected from it: `want` with connection Secrets off,
  // `want_with_secrets` with them on. Both lists are compared in order, so they also pin down that
  // Secrets come last.
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> want, want_with_secrets;
  };
  // The childless kinds carry a resourceRefs list on purpose: an empty answer then shows that the
  // kind was recognised, not that there was nothing to find. In the case of fields that do not
  // read, the resourceRef is a list, so the object is not taken for a claim; it goes on to the
  // composite reading, where resourceRefs is a map and gives nothing either.
  const Case cases[] = {
      {"a Secret has none",
       "apiVersion: v1\nkind: Secret\nmetadata: {name: s, namespace: n}\n"
       "spec: {resourceRefs: [{apiVersion: v1, kind: ConfigMap, name: c}]}\n",
       {}, {}},
      {"a Usage has none, whatever its version",
       "apiVersion: apiextensions.velmora.io/v1beta1\nkind: Usage\nmetadata: {name: u}\n"
       "spec: {resourceRefs: [{apiVersion: v1, kind: ConfigMap, name: c}]}\n",
       {}, {}},
      {"an EnvironmentConfig has none",
       "apiVersion: apiextensions.velmora.io/v1alpha1\nkind: EnvironmentConfig\nmetadata: {name: e}\n"
       "spec: {resourceRefs: [{apiVersion: v1, kind: ConfigMap, name: c}]}\n",
       {}, {}},
      {"a Secret of another group is an ordinary object",
       "apiVersion: example.org/v1\nkind: Secret\nmetadata: {name: s}\n"
       "spec: {resourceRefs: [{apiVersion: v1, kind: ConfigMap, name: c}]}\n",
       {"v1 ConfigMap /c"}, {"v1 ConfigMap /c"}},
      {"a claim: its composite, then its Secret in its own namespace; its resourceRefs are ignored",
       "apiVersion: example.org/v1alpha1\nkind: Network\nmetadata: {name: n, namespace: team}\n"
       "spec:\n  resourceRef: {apiVersion: example.org/v1alpha1, kind: XNetwork, name: n-x}\n"
       "  writeConnectionSecretToRef: {name: n-conn}\n"
       "  resourceRefs: [{apiVersion: v1, kind: ConfigMap, name: c}]\n",
       {"example.org/v1alpha1 XNetwork /n-x"},
       {"example.org/v1alpha1 XNetwork /n-x", "v1 Secret team/n-conn"}},
      {"a claim's composite keeps exactly the namespace written in the claim",
       "apiVersion: example.org/v1\nkind: AppClaim\nmetadata: {name: n, namespace: team}\n"
       "spec: {resourceRef: {apiVersion: example.org/v1, kind: App, name: a, namespace: elsewhere}}\n",
       {"example.org/v1 App elsewhere/a"}, {"example.org/v1 App elsewhere/a"}},
      {"both layouts: current references first, then legacy ones",
       "apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: x}\n"
       "spec:\n  velmora: {resourceRefs: [{apiVersion: ec2.example.org/v1beta1, kind: VPC, name: new}]}\n"
       "  resourceRefs: [{apiVersion: ec2.example.org/v1beta1, kind: Subnet, name: old}]\n",
       {"ec2.example.org/v1beta1 VPC /new", "ec2.example.org/v1beta1 Subnet /old"},
       {"ec2.example.org/v1beta1 VPC /new", "ec2.example.org/v1beta1 Subnet /old"}},
      {"a legacy composite's connection Secret only when asked for",
       "apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: x}\n"
       "spec:\n  resourceRefs: [{apiVersion: ec2.example.org/v1beta1, kind: VPC, name: v}]\n"
       "  writeConnectionSecretToRef: {name: x-conn, namespace: ops}\n",
       {"ec2.example.org/v1beta1 VPC /v"},
       {"ec2.example.org/v1beta1 VPC /v", "v1 Secret ops/x-conn"}},
      {"a managed resource's connection Secret",
       "apiVersion: sql.example.org/v1beta1\nkind: Database\nmetadata: {name: db, namespace: team}\n"
       "spec: {writeConnectionSecretToRef: {name: db-conn}}\n",
       {}, {"v1 Secret team/db-conn"}},
      {"a namespaced composite lends its namespace to references without one",
       "apiVersion: example.org/v1\nkind: App\nmetadata: {name: a, namespace: team}\n"
       "spec:\n  velmora:\n    resourceRefs:\n    - {apiVersion: sql.example.org/v1beta1, kind: Database, name: db}\n"
       "    - {apiVersion: v1, kind: ConfigMap, name: c, namespace: shared}\n",
       {"sql.example.org/v1beta1 Database team/db", "v1 ConfigMap shared/c"},
       {"sql.example.org/v1beta1 Database team/db", "v1 ConfigMap shared/c"}},
      {"a cluster-scoped composite's references stay cluster-scoped",
       "apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: x}\n"
       "spec: {resourceRefs: [{apiVersion: ec2.example.org/v1beta1, kind: VPC, name: v}]}\n",
       {"ec2.example.org/v1beta1 VPC /v"}, {"ec2.example.org/v1beta1 VPC /v"}},
      {"lists and references that do not read count as absent",
       "apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: x}\n"
       "spec: {resourceRef: [1, 2], resourceRefs: {not: a list}, writeConnectionSecretToRef: 7}\n",
       {}, {}},
      {"an object without references", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resource node{.unstructured = object(c.yaml)};
    // A copy taken before the calls, since reading the references moves the object out of the node
    // and back; the comparison at the end would catch a part lost on the way.
    const json::Value before = node.unstructured.value();
    EXPECT_EQ(texts(get_resource_children_refs(node, false)), c.want);
    // Runs on the same node as the call above, so it also depends on that call having put the
    // object back.
    EXPECT_EQ(texts(get_resource_children_refs(node, true)), c.want_with_secrets);
    EXPECT_EQ(node.unstructured.value(), before);
  }
}

// An in-memory cluster made anew for each test. The store is declared before the client built over
// it, so it is constructed first and destroyed last.
class Cluster : public ::testing::Test {
 protected:
  // The custom kinds must be installed before a test adds objects of them, such as Network or VPC.
  void SetUp() override { ASSERT_TRUE(standin::kinds::install_crds(store_)); }
  void add(std::string_view yaml) {
    auto made = kube_->create(Ctx{}, object(yaml));
    // A fatal assertion leaves only this helper: the test is marked as failed but carries on with
    // its next line.
    ASSERT_TRUE(made) << made.error().text();
  }
  Resource fetch(ObjectReference ref) {
    resource::Client wrapped(*kube_);
    return get_resource(Ctx{}, wrapped, ref);
  }

  kubeclient::Store store_{kubeclient::builtin_resources()};
  std::unique_ptr<kubeclient::Client> kube_ = kubeclient::new_store_client(store_);
};

using testing::outline;

TEST_F(Cluster, LoadsAClaimWithItsCompositeComposedResourcesAndSecrets) {
  add("apiVersion: v1\nkind: Namespace\nmetadata: {name: team}\n");
  add("apiVersion: example.org/v1alpha1\nkind: Network\nmetadata: {name: net, namespace: team}\n"
      "spec:\n  resourceRef: {apiVersion: example.org/v1alpha1, kind: XNetwork, name: net-x}\n"
      "  writeConnectionSecretToRef: {name: net-conn}\n");
  // The references run VPC, b, a, Bucket, missing, while the outlines below expect a, b, missing,
  // VPC, Bucket: siblings are not expected in the order they are listed. Subnet "missing" is never
  // created, and Bucket stands for a kind the store does not serve.
  add("apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: net-x}\n"
      "spec:\n  writeConnectionSecretToRef: {name: net-x-conn, namespace: ops}\n"
      "  resourceRefs:\n  - {apiVersion: ec2.example.org/v1beta1, kind: VPC, name: vpc}\n"
      "  - {apiVersion: ec2.example.org/v1beta1, kind: Subnet, name: b}\n"
      "  - {apiVersion: ec2.example.org/v1beta1, kind: Subnet, name: a}\n"
      "  - {apiVersion: s3.example.org/v1, kind: Bucket, name: unserved}\n"
      "  - {apiVersion: ec2.example.org/v1beta1, kind: Subnet, name: missing}\n");
  // Its Secret vpc-conn is never created, and neither is the claim's net-conn; of the three
  // Secrets referred to, only net-x-conn exists.
  add("apiVersion: ec2.example.org/v1beta1\nkind: VPC\nmetadata: {name: vpc}\n"
      "spec: {writeConnectionSecretToRef: {name: vpc-conn, namespace: ops}}\n");
  add("apiVersion: ec2.example.org/v1beta1\nkind: Subnet\nmetadata: {name: a}\n");
  add("apiVersion: ec2.example.org/v1beta1\nkind: Subnet\nmetadata: {name: b}\n");
  add("apiVersion: v1\nkind: Namespace\nmetadata: {name: ops}\n");
  add("apiVersion: v1\nkind: Secret\nmetadata: {name: net-x-conn, namespace: ops}\n");

  const ObjectReference claim{.kind = "Network", .namespace_ = "team", .name = "net",
                              .api_version = "example.org/v1alpha1"};
  auto plain = new_client(*kube_)->get_resource_tree(Ctx{}, fetch(claim));
  ASSERT_TRUE(plain);
  // A failed fetch stays in the tree as a node with its error after the "!", and its siblings
  // still load. The two errors differ: "missing" is of a served kind but has no object, while for
  // "unserved" the kind itself has no match. No Secret shows, because the option is off by
  // default.
  EXPECT_EQ(outline(*plain),
            "Network/net (team)\n"
            "  XNetwork/net-x\n"
            "    Subnet/a\n"
            "    Subnet/b\n"
            "    Subnet/missing ! subnets.ec2.example.org \"missing\" not found\n"
            "    VPC/vpc\n"
            "    Bucket/unserved ! no matches for kind \"Bucket\" in version \"s3.example.org/v1\"\n");

  // With the option on, each Secret hangs under the object that names it: vpc-conn under the VPC,
  // net-x-conn under the composite, net-conn under the claim. The claim gives no namespace for
  // net-conn, so it is looked up in the claim's own, team.
  auto with_secrets = new_client(*kube_, {with_connection_secrets(true), with_concurrency(2)})
                          ->get_resource_tree(Ctx{}, fetch(claim));
  ASSERT_TRUE(with_secrets);
  EXPECT_EQ(outline(*with_secrets),
            "Network/net (team)\n"
            "  XNetwork/net-x\n"
            "    Subnet/a\n"
            "    Subnet/b\n"
            "    Subnet/missing ! subnets.ec2.example.org \"missing\" not found\n"
            "    VPC/vpc\n"
            "      Secret/vpc-conn (ops) ! secrets \"vpc-conn\" not found\n"
            "    Bucket/unserved ! no matches for kind \"Bucket\" in version \"s3.example.org/v1\"\n"
            "    Secret/net-x-conn (ops)\n"
            "  Secret/net-conn (team) ! secrets \"net-conn\" not found\n");
}

TEST_F(Cluster, TheSameThousandObjectTreeAtEveryConcurrency) {
  auto tree = standin::kinds::seed_resource_tree(store_, "team", 1000);
  ASSERT_TRUE(tree) << tree.error().text();
  const ObjectReference claim{.kind = "Network", .namespace_ = "team", .name = tree->claim,
                              .api_version = "example.org/v1alpha1"};
  // Holds the text of the run with one worker, which the runs with 5 and 16 must match exactly.
  std::string first;
  for (int concurrency : {1, 5, 16}) {
    SCOPED_TRACE(concurrency);
    auto got = new_client(*kube_, {with_concurrency(concurrency)})->get_resource_tree(Ctx{}, fetch(claim));
    ASSERT_TRUE(got);
    std::string text = *json::encode(to_json(*got));
    std::size_t nodes = 0;
    // Counts nodes by the quoted "object" key in the encoded tree. Moving `at` on by one after a
    // match keeps find from returning the same place again.
    for (std::size_t at = 0; (at = text.find("\"object\"", at)) != std::string::npos; ++at) ++nodes;
    EXPECT_EQ(nodes, 1000u);
    // The seeded tree has no dangling references, so an error key would mean that a fetch failed.
    EXPECT_EQ(text.find("\"error\""), std::string::npos);
    if (first.empty()) {
      first = std::move(text);
    } else {
      // Equal text means the same nodes in the same order, so the order in which workers finish
      // must not show in the tree.
      EXPECT_EQ(text, first);
    }
  }
}

}  // namespace
}  // namespace velmora::internal::resource::vrm
