/*
 * Checks how package locks are written and read, and how their entries act as graph nodes. The
 * tests cover a full round trip, the form of empty parts, the parent constraints that exist in
 * memory only, and the clearing of conditions. Several of them turn on the difference between an
 * absent list and a present, empty one, which encode as null and [] where the field is not left
 * out.
 */
#include "apis/pkg/v1beta1/lock.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::pkg::v1beta1 {
namespace {


// The three entries have dependencies that are filled, empty and null, and types that are given or
// null, so each of these states has to survive the round trip unchanged.
TEST(Lock, RoundTripsARealisticLock) {
  const Lock lock = kube::testing::expect_round_trip<Lock>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1beta1\n"
      "kind: Lock\n"
      "metadata:\n"
      "  creationTimestamp: \"2024-05-01T09:00:00Z\"\n"
      "  name: lock\n"
      "  resourceVersion: \"812\"\n"
      "packages:\n"
      "- apiVersion: pkg.velmora.io/v1\n"
      "  dependencies:\n"
      "  - apiVersion: pkg.velmora.io/v1\n"
      "    constraints: '>=v1.0.0'\n"
      "    kind: Provider\n"
      "    package: registry.example.org/velmora/provider-aws\n"
      "    type: null\n"
      "  - constraints: sha256:0f3c\n"
      "    package: registry.example.org/fn/patch-and-transform\n"
      "    type: Function\n"
      "  kind: Configuration\n"
      "  name: platform-ref-9f8e\n"
      "  source: registry.example.org/acme/platform-ref\n"
      "  type: Configuration\n"
      "  version: v0.4.1\n"
      "- dependencies: []\n"
      "  name: provider-aws-1a2b3c\n"
      "  source: registry.example.org/velmora/provider-aws\n"
      "  type: Provider\n"
      "  version: v1.2.0\n"
      "- dependencies: null\n"
      "  name: function-patch-and-transform-77aa\n"
      "  source: registry.example.org/fn/patch-and-transform\n"
      "  type: null\n"
      "  version: sha256:0f3c\n"
      "status:\n"
      "  conditions:\n"
      "  - lastTransitionTime: \"2024-05-01T09:01:00Z\"\n"
      "    reason: ReconcileSuccess\n"
      "    status: \"True\"\n"
      "    type: Synced\n",
      R"({"kind":"Lock","apiVersion":"pkg.velmora.io/v1beta1","metadata":{"name":"lock",)"
      R"("resourceVersion":"812","creationTimestamp":"2024-05-01T09:00:00Z"},"packages":[)"
      R"({"name":"platform-ref-9f8e","apiVersion":"pkg.velmora.io/v1","kind":"Configuration",)"
      R"("type":"Configuration","source":"registry.example.org/acme/platform-ref","version":"v0.4.1",)"
      R"("dependencies":[{"package":"registry.example.org/velmora/provider-aws",)"
      R"("apiVersion":"pkg.velmora.io/v1","kind":"Provider","type":null,"constraints":"\u003e=v1.0.0"},)"
      R"({"package":"registry.example.org/fn/patch-and-transform","type":"Function",)"
      R"("constraints":"sha256:0f3c"}]},)"
      R"({"name":"provider-aws-1a2b3c","type":"Provider",)"
      R"("source":"registry.example.org/velmora/provider-aws","version":"v1.2.0","dependencies":[]},)"
      R"({"name":"function-patch-and-transform-77aa","type":null,)"
      R"("source":"registry.example.org/fn/patch-and-transform","version":"sha256:0f3c",)"
      R"("dependencies":null}],)"
      R"("status":{"conditions":[{"type":"Synced","status":"True",)"
      R"("lastTransitionTime":"2024-05-01T09:01:00Z","reason":"ReconcileSuccess"}]}})");
  // The checks below index entries 0 and 2, so a wrong count has to end the test here.
  ASSERT_EQ(lock.packages.size(), 3u);
  const LockPackage& entry = lock.packages[0];
  // An entry answers identifier() with its source and get_constraints() with its version, whereas
  // a dependency answers with its package and its constraints. The name platform-ref-9f8e is not
  // the key.
  EXPECT_EQ(entry.identifier(), "registry.example.org/acme/platform-ref");
  EXPECT_EQ(entry.get_constraints(), "v0.4.1");
  EXPECT_EQ(entry.dependencies[0].identifier(), "registry.example.org/velmora/provider-aws");
  EXPECT_EQ(entry.dependencies[0].get_constraints(), ">=v1.0.0");
  // A dependency and the entry it resolves to share their key.
  EXPECT_EQ(entry.dependencies[1].identifier(), lock.packages[2].identifier());
  // The kind's own accessor finds the condition by type in the status that was decoded.
  EXPECT_EQ(lock.get_condition("Synced").status, "True");
}

// An absent type shows as null because its field lacks kOmitEmpty, while apiVersion and kind, also
// optional, have it and disappear.
TEST(Lock, EmptyPartsAreWrittenAsTheirRulesSay) {
  Lock lock;
  // The packages are left out when absent and, below, when empty. The status is marked kOmitEmpty
  // too, yet it is written as {} because it is a plain record and not an optional.
  EXPECT_EQ(*kube::encode_json(lock), R"({"metadata":{"creationTimestamp":null},"status":{}})");
  lock.packages = kube::List<LockPackage>::empty_list();
  EXPECT_EQ(*kube::encode_json(lock), R"({"metadata":{"creationTimestamp":null},"status":{}})");
  LockPackage p;
  EXPECT_EQ(*kube::encode_json(p),
            R"({"name":"","type":null,"source":"","version":"","dependencies":null})");
  // Giving the entry an empty list changes dependencies from null to [], so the two states stay
  // distinguishable in the output.
  p.dependencies = kube::List<Dependency>::empty_list();
  EXPECT_EQ(*kube::encode_json(p),
            R"({"name":"","type":null,"source":"","version":"","dependencies":[]})");
  EXPECT_EQ(*kube::encode_json(Dependency{}), R"({"package":"","type":null,"constraints":""})");
  // A list's metadata has no creationTimestamp here, unlike an object's, and absent items are
  // written as null.
  EXPECT_EQ(*kube::encode_json(LockList{}), R"({"metadata":{},"items":null})");
}

// fields() registers the parent constraints through memory_only, so they take part in copies but
// neither in writing nor in reading.
TEST(Lock, ParentConstraintsLiveInMemoryOnly) {
  LockPackage p;
  p.source = "org/package-a";
  p.version = "v1.2.3";
  // Adding nothing must not turn the absent list into an empty one.
  p.add_parent_constraints({});
  EXPECT_FALSE(p.get_parent_constraints().has_value());
  p.add_parent_constraints({">=v1.0.0"});
  // The same constraint is added again on purpose: duplicates are kept, so two equal items are
  // expected.
  p.add_parent_constraints({">=v1.0.0"});
  EXPECT_EQ(p.get_parent_constraints().items(), (std::vector<std::string>{">=v1.0.0", ">=v1.0.0"}));
  // The non-const getter returns a reference to the field itself, so the assignment shows up in
  // parent_constraints.
  p.get_parent_constraints()[0] = "<v2.0.0";
  EXPECT_EQ(p.parent_constraints[0], "<v2.0.0");

  Dependency d;
  d.package = "org/package-b";
  d.add_parent_constraints({"v1", "v2"});
  p.dependencies.push_back(d);

  // A copy keeps them and shares nothing; the written form drops them.
  LockPackage copy = p;
  EXPECT_TRUE(kube::equal(copy, p));
  // The copy grows to three constraints while p keeps two, and the copy's dependency gets "y"
  // while p's still holds "v2".
  copy.get_parent_constraints().push_back("x");
  copy.dependencies[0].get_parent_constraints()[1] = "y";
  EXPECT_EQ(p.parent_constraints.size(), 2u);
  EXPECT_EQ(p.dependencies[0].parent_constraints[1], "v2");
  const std::string json = *kube::encode_json(p);
  EXPECT_EQ(json, R"({"name":"","type":null,"source":"org/package-a","version":"v1.2.3",)"
                  R"("dependencies":[{"package":"org/package-b","type":null,"constraints":""}]})");
  auto back = kube::decode_json<LockPackage>(json);
  ASSERT_TRUE(back.has_value());
  // After a write and a read the lists are absent, not empty, on the entry and on its dependency
  // alike.
  EXPECT_FALSE(back->parent_constraints.has_value());
  EXPECT_FALSE(back->dependencies[0].parent_constraints.has_value());
  // A JSON key of that name is not read.
  auto ignored =
      kube::decode_json<Dependency>(R"({"parentConstraints":["v9"],"ParentConstraints":["v9"]})");
  // Decoding succeeds in spite of the unknown keys; both spellings are passed over without an
  // error.
  ASSERT_TRUE(ignored.has_value());
  EXPECT_FALSE(ignored->parent_constraints.has_value());
}

TEST(Lock, CleanConditionsLeavesNoneWritten) {
  Lock lock;
  core::v2::Condition c;
  c.type = "Synced";
  c.status = "True";
  // Setting through the kind stores the condition in the status, where the later checks look for
  // it.
  lock.set_conditions({c});
  EXPECT_EQ(lock.get_condition("Synced").status, "True");
  lock.clean_conditions();
  // Asking for a type that is not in the list gives a condition with status "Unknown" and no
  // failure.
  EXPECT_EQ(lock.get_condition("Synced").status, "Unknown");
  EXPECT_TRUE(lock.status.conditioned_status.conditions.has_value());
  // The list is present but empty, and the encoder still leaves conditions out, so the status
  // shrinks to {}.
  EXPECT_EQ(*kube::encode_json(lock.status), "{}");
}

}  // namespace
}  // namespace velmora::apis::pkg::v1beta1
