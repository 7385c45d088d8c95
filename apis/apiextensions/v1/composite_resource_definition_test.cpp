/*
 * Checks how a composite resource definition derives its composite and claim kinds, and how it
 * reads and writes YAML and JSON. One full YAML text serves both the round trip and the copy test,
 * so a change to it must also be made in the JSON text beside it and in the list and map entries
 * the copy test edits. Small tables of cases cover the edges: no referenceable version, no claim,
 * and fields left unset. The rest checks that conditions set on the kind land in its status and
 * that an edited copy leaves its source alone.
 */
#include "apis/apiextensions/v1/composite_resource_definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v1 {
namespace {


// Sets just the two fields that the choice of a version reads. served stays false and the optional
// fields stay absent, which shows that neither affects the result.
CompositeResourceDefinitionVersion version(std::string name, bool referenceable) {
  CompositeResourceDefinitionVersion v;
  v.name = std::move(name);
  v.referenceable = referenceable;
  return v;
}

// Composite and claim kinds share the group and the version and differ only in the kind name, so
// each case states both results in full.
TEST(CompositeResourceDefinition, GroupVersionKindsTakeTheLastReferenceableVersion) {
  struct Case {
    const char* name;
    std::vector<CompositeResourceDefinitionVersion> versions;
    // Decides whether claimNames is filled in; without it the expected claim kind is the empty
    // one.
    bool claim;
    kube::GroupVersionKind composite, claim_gvk;
  };
  // The search runs through the whole list and overwrites its answer at each referenceable
  // version. In the first case it holds v1, passes over v2 and ends with v3. In the second it
  // finds v2 and v3 leaves that alone. With no match the version stays empty, while group and kind
  // are still filled in.
  const Case cases[] = {
      {"last of several referenceable",
       {version("v1", true), version("v2", false), version("v3", true)},
       true,
       {"example.org", "v3", "XDatabase"},
       {"example.org", "v3", "Database"}},
      {"a later unreferenceable version does not count",
       {version("v1", false), version("v2", true), version("v3", false)},
       true,
       {"example.org", "v2", "XDatabase"},
       {"example.org", "v2", "Database"}},
      {"no referenceable version",
       {version("v1", false)},
       true,
       {"example.org", "", "XDatabase"},
       {"example.org", "", "Database"}},
      {"no versions", {}, true, {"example.org", "", "XDatabase"}, {"example.org", "", "Database"}},
      {"no claim", {version("v1", true)}, false, {"example.org", "v1", "XDatabase"}, {}},
  };
  // A new definition is made for each case, so claim names set for one case can't leak into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompositeResourceDefinition d;
    d.spec.group = "example.org";
    d.spec.names.kind = "XDatabase";
    // The cases hold plain vectors, while the spec keeps its versions in a kube::List, hence the
    // explicit conversion.
    d.spec.versions = kube::List<CompositeResourceDefinitionVersion>(c.versions);
    if (c.claim) {
      // The optional must hold a value before its kind is assigned through the arrow; doing so on
      // an absent one is undefined behaviour. Its presence alone makes offers_claim() true,
      // whatever the names in it.
      d.spec.claim_names.emplace();
      d.spec.claim_names->kind = "Database";
    }
    EXPECT_EQ(d.get_composite_group_version_kind(), c.composite);
    EXPECT_EQ(d.offers_claim(), c.claim);
    EXPECT_EQ(d.get_claim_group_version_kind(), c.claim_gvk);
    // A missing version doesn't make a kind empty: {"example.org", "", "Database"} must still
    // count as non-empty. So an empty result means that no claim is offered, not that no version
    // is referenceable.
    EXPECT_EQ(d.get_claim_group_version_kind().empty(), !c.claim);
  }
}

// Every field of the kind set, and the keys that are always written present.
constexpr std::string_view kDefinition = R"(apiVersion: apiextensions.velmora.io/v1
kind: CompositeResourceDefinition
metadata:
  creationTimestamp: null
  labels:
    team: data
  name: xpostgresinstances.database.example.org
spec:
  group: database.example.org
  names:
    categories: [velmora, database]
    kind: XPostgresInstance
    listKind: XPostgresInstanceList
    plural: xpostgresinstances
    shortNames: [xpg]
    singular: xpostgresinstance
  scope: Namespaced
  claimNames:
    kind: PostgresInstance
    plural: postgresinstances
  connectionSecretKeys: [username, password, endpoint]
  defaultCompositeDeletePolicy: Foreground
  defaultCompositionRef:
    name: postgres-aws
  defaultCompositionRevisionSelector:
    matchExpressions:
    - key: tier
      operator: In
      values: [gold, silver]
    matchLabels:
      channel: stable
  enforcedCompositionRef:
    name: postgres-enforced
  defaultCompositionUpdatePolicy: Manual
  versions:
  - name: v1alpha1
    referenceable: false
    served: true
    deprecated: true
    deprecationWarning: use v1beta1
    schema:
      openAPIV3Schema:
        properties:
          spec:
            properties:
              storageGB: {minimum: 1, type: integer}
            type: object
        type: object
    additionalPrinterColumns:
    - jsonPath: .spec.storageGB
      name: Storage
      priority: 1
      type: integer
    subresources:
      scale:
        labelSelectorPath: .status.selector
        specReplicasPath: .spec.replicas
        statusReplicasPath: .status.replicas
  - name: v1beta1
    referenceable: true
    served: false
    deprecated: false
    deprecationWarning: ""
  conversion:
    strategy: Webhook
    webhook:
      clientConfig:
        caBundle: Y2VydA==
        service:
          name: conversion
          namespace: velmora-system
          path: /convert
          port: 9443
      conversionReviewVersions: [v1]
  metadata:
    annotations:
      note: derived
    labels:
      owner: platform
status:
  conditions:
  - lastTransitionTime: "2024-05-01T10:00:00Z"
    reason: WatchingCompositeResource
    status: "True"
    type: Established
  controllers:
    compositeResourceClaimType:
      apiVersion: database.example.org/v1beta1
      kind: PostgresInstance
    compositeResourceType:
      apiVersion: database.example.org/v1beta1
      kind: XPostgresInstance
)";

// The same definition as compact JSON. Keys of the records follow the order of the calls in their
// fields() functions, not the order in the YAML: compositeResourceType comes before
// compositeResourceClaimType here and after it above. The second version keeps "deprecated":false
// and "deprecationWarning":"", because an optional that is present is written even when its value
// is false or empty.
constexpr std::string_view kDefinitionJson =
    R"({"kind":"CompositeResourceDefinition","apiVersion":"apiextensions.velmora.io/v1",)"
    R"("metadata":{"name":"xpostgresinstances.database.example.org","creationTimestamp":null,)"
    R"("labels":{"team":"data"}},)"
    R"("spec":{"group":"database.example.org",)"
    R"("names":{"plural":"xpostgresinstances","singular":"xpostgresinstance",)"
    R"("shortNames":["xpg"],"kind":"XPostgresInstance","listKind":"XPostgresInstanceList",)"
    R"("categories":["velmora","database"]},)"
    R"("scope":"Namespaced",)"
    R"("claimNames":{"plural":"postgresinstances","kind":"PostgresInstance"},)"
    R"("connectionSecretKeys":["username","password","endpoint"],)"
    R"("defaultCompositeDeletePolicy":"Foreground",)"
    R"("defaultCompositionRef":{"name":"postgres-aws"},)"
    R"("defaultCompositionRevisionSelector":{"matchLabels":{"channel":"stable"},)"
    R"("matchExpressions":[{"key":"tier","operator":"In","values":["gold","silver"]}]},)"
    R"("enforcedCompositionRef":{"name":"postgres-enforced"},)"
    R"("defaultCompositionUpdatePolicy":"Manual",)"
    R"("versions":[{"name":"v1alpha1","referenceable":false,"served":true,"deprecated":true,)"
    R"("deprecationWarning":"use v1beta1",)"
    R"("schema":{"openAPIV3Schema":{"properties":{"spec":{"properties":{"storageGB":)"
    R"({"minimum":1,"type":"integer"}},"type":"object"}},"type":"object"}},)"
    R"("additionalPrinterColumns":[{"name":"Storage","type":"integer","priority":1,)"
    R"("jsonPath":".spec.storageGB"}],)"
    R"("subresources":{"scale":{"specReplicasPath":".spec.replicas",)"
    R"("statusReplicasPath":".status.replicas","labelSelectorPath":".status.selector"}}},)"
    R"({"name":"v1beta1","referenceable":true,"served":false,"deprecated":false,)"
    R"("deprecationWarning":""}],)"
    R"("conversion":{"strategy":"Webhook","webhook":{"clientConfig":{"service":)"
    R"({"namespace":"velmora-system","name":"conversion","path":"/convert","port":9443},)"
    R"("caBundle":"Y2VydA=="},"conversionReviewVersions":["v1"]}},)"
    R"("metadata":{"labels":{"owner":"platform"},"annotations":{"note":"derived"}}},)"
    R"("status":{"conditions":[{"type":"Established","status":"True",)"
    R"("lastTransitionTime":"2024-05-01T10:00:00Z","reason":"WatchingCompositeResource"}],)"
    R"("controllers":{"compositeResourceType":{"apiVersion":"database.example.org/v1beta1",)"
    R"("kind":"XPostgresInstance"},"compositeResourceClaimType":)"
    R"({"apiVersion":"database.example.org/v1beta1","kind":"PostgresInstance"}}}})";

// Beyond the texts themselves, this checks that the accessors work on a decoded definition as they
// do on one built by hand.
TEST(CompositeResourceDefinition, RoundTrip) {
  const auto d = kube::testing::expect_round_trip<CompositeResourceDefinition>(
      VELMORA_GOREF_YAMLREF, kDefinition, kDefinitionJson);
  // v1alpha1 is served but not referenceable, v1beta1 the reverse. The result is v1beta1, so being
  // served plays no part in the choice.
  EXPECT_EQ(d.get_composite_group_version_kind(),
            (kube::GroupVersionKind{"database.example.org", "v1beta1", "XPostgresInstance"}));
  EXPECT_EQ(d.get_condition("Established").reason, "WatchingCompositeResource");
  // The status holds no condition of type Offered. Asking for it gives a condition with status
  // "Unknown" rather than a failure, so callers need no check for presence first.
  EXPECT_EQ(d.get_condition("Offered").status, "Unknown");
}

// A definition with nothing but its name: no scope is written (absent, not
// "LegacyCluster"), versions is written as null, the controllers' type
// references as empty records, and a version's two booleans even when false.
TEST(CompositeResourceDefinition, WritesWhatIsAlwaysWritten) {
  // The YAML is the input and the JSON is what must be written for it, including the keys that the
  // input lacks.
  struct Case {
    const char* name;
    std::string_view yaml, json;
  };
  // The versions key has no omit-empty option, so an absent list becomes null and a filled one an
  // array. In the second case the empty connectionSecretKeys list disappears, since that field
  // does have the option. The kind and apiVersion that its input lacks aren't made up on output
  // either.
  const Case cases[] = {
      {"bare", "apiVersion: apiextensions.velmora.io/v1\nkind: CompositeResourceDefinition\n",
       R"({"kind":"CompositeResourceDefinition","apiVersion":"apiextensions.velmora.io/v1",)"
       R"("metadata":{"creationTimestamp":null},)"
       R"("spec":{"group":"","names":{"plural":"","kind":""},"versions":null},)"
       R"("status":{"controllers":{"compositeResourceType":{"apiVersion":"","kind":""},)"
       R"("compositeResourceClaimType":{"apiVersion":"","kind":""}}}})"},
      {"a version with nothing set",
       "spec:\n  versions:\n  - name: v1\n  connectionSecretKeys: []\n",
       R"({"metadata":{"creationTimestamp":null},)"
       R"("spec":{"group":"","names":{"plural":"","kind":""},)"
       R"("versions":[{"name":"v1","referenceable":false,"served":false}]},)"
       R"("status":{"controllers":{"compositeResourceType":{"apiVersion":"","kind":""},)"
       R"("compositeResourceClaimType":{"apiVersion":"","kind":""}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These inputs aren't in the form that encoding produces: they leave out keys such as
    // spec.group that are written even when empty. Hence canonical is false.
    const auto d = kube::testing::expect_round_trip<CompositeResourceDefinition>(
        VELMORA_GOREF_YAMLREF, c.yaml, c.json, /*canonical=*/false);
    // Decoding must leave the scope absent and not put a default in its place; readers of the
    // definition apply the default themselves.
    EXPECT_FALSE(d.spec.scope.has_value());
  }
}

// The kind's condition methods are shortcuts to status.conditioned_status, so a change made
// through one must be visible through the other.
TEST(CompositeResourceDefinition, ConditionsOnTheKindActOnItsStatus) {
  CompositeResourceDefinition d;
  core::v2::Condition offered{.type = "Offered", .status = "True", .reason = "OfferedClaim"};
  d.set_conditions({offered});
  ASSERT_EQ(d.status.conditioned_status.conditions.size(), 1u);
  EXPECT_TRUE(d.get_condition("Offered").equal(offered));
  // The type is again "Offered", so this replaces the stored condition. The count stays at one and
  // only the new message remains; appending would give two.
  d.set_conditions({offered.with_message("again")});
  EXPECT_EQ(d.status.conditioned_status.conditions.size(), 1u);
  EXPECT_EQ(d.get_condition("Offered").message, "again");

  // Equality of statuses looks at the conditions only.
  CompositeResourceDefinitionStatus other = d.status;
  // Changes a controller type reference, which lies outside the conditions. A caller that must
  // notice such a change can't rely on the equality of the conditioned statuses.
  other.controllers.composite_resource_type_ref.kind = "XOther";
  EXPECT_TRUE(other.conditioned_status.equal(d.status.conditioned_status));
}

// Each edit below goes through a different kind of nested storage, because each could on its own
// end up shared between a copy and its source.
TEST(CompositeResourceDefinition, CopiesShareNothing) {
  auto source = kube::decode_yaml<CompositeResourceDefinition>(kDefinition);
  // Must pass before the result is dereferenced; a failed decode holds an error and no definition.
  ASSERT_TRUE(source.has_value()) << source.error().text();
  CompositeResourceDefinition copy = *source;
  // Source and copy have to start out equal, or the inequality at the end would prove nothing
  // about the edits.
  ASSERT_TRUE(kube::equal(copy, *source));
  copy.metadata.labels["team"] = "other";
  // The index is valid because the text lists one short name, xpg.
  copy.spec.names.short_names[0] = "changed";
  // The first version is the one with a schema; v1beta1 has none, and reaching through its absent
  // schema would be undefined behaviour. The edit goes into the raw JSON object kept for the
  // schema.
  copy.spec.versions[0].schema->open_apiv3_schema.raw.as_object()["type"] = "string";
  copy.spec.default_composition_revision_selector->match_labels["channel"] = "edge";
  copy.spec.conversion->webhook->conversion_review_versions.push_back("v1beta1");
  // Dropping the whole optional from the copy must leave the claim names of the source in place.
  copy.spec.claim_names.reset();

  // A second decode of the same text gives a reference that never had contact with the copy, so
  // any edit that reached the source shows up as a difference from it.
  auto again = kube::decode_yaml<CompositeResourceDefinition>(kDefinition);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(kube::equal(*source, *again));
  // Confirms that the edits took effect; without this the test would pass even if they had changed
  // nothing.
  EXPECT_FALSE(kube::equal(copy, *source));
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1
