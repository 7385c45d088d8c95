/*
 * Checks the v2 CompositeResourceDefinition through its text forms, its accessors and its
 * registration. One full YAML document serves the round trip, the copy test and the decoding
 * through a scheme, while short JSON inputs cover the optional scope and the order of keys. The
 * expected JSON is compared as exact text, so moving a field in the record's table or changing
 * when it is left out breaks these tests even if the data stays the same.
 */
#include "apis/apiextensions/v2/composite_resource_definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apis/apiextensions/v2/register.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v2 {
namespace {


// The version list is built for the choice of the composite's version: v1alpha1 and v1beta1 are
// both referenceable, and v2 comes last but is not. The controllers' claim type has empty strings
// because both of its fields are written even when empty.
constexpr std::string_view kDefinition = R"(apiVersion: apiextensions.velmora.io/v2
kind: CompositeResourceDefinition
metadata:
  creationTimestamp: null
  name: xbuckets.storage.example.org
spec:
  claimNames:
    kind: Bucket
    plural: buckets
  connectionSecretKeys: [endpoint]
  defaultCompositeDeletePolicy: Background
  defaultCompositionRef:
    name: bucket-gcp
  defaultCompositionUpdatePolicy: Automatic
  group: storage.example.org
  names:
    kind: XBucket
    plural: xbuckets
  scope: Namespaced
  versions:
  - name: v1alpha1
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
    served: true
  - additionalPrinterColumns:
    - jsonPath: .status.region
      name: Region
      type: string
    name: v1beta1
    referenceable: true
    served: true
    subresources:
      scale:
        specReplicasPath: .spec.replicas
        statusReplicasPath: .status.replicas
  - name: v2
    referenceable: false
    served: false
status:
  controllers:
    compositeResourceClaimType:
      apiVersion: ""
      kind: ""
    compositeResourceType:
      apiVersion: storage.example.org/v1beta1
      kind: XBucket
)";

// The spec in this version's order: claim names, delete policy and
// connection secret keys come last.
constexpr std::string_view kDefinitionJson =
    R"({"kind":"CompositeResourceDefinition","apiVersion":"apiextensions.velmora.io/v2",)"
    R"("metadata":{"name":"xbuckets.storage.example.org","creationTimestamp":null},)"
    R"("spec":{"group":"storage.example.org","names":{"plural":"xbuckets","kind":"XBucket"},)"
    R"("scope":"Namespaced","defaultCompositionRef":{"name":"bucket-gcp"},)"
    R"("defaultCompositionUpdatePolicy":"Automatic",)"
    R"("versions":[{"name":"v1alpha1","referenceable":true,"served":true,)"
    R"("schema":{"openAPIV3Schema":{"type":"object"}}},)"
    R"({"name":"v1beta1","referenceable":true,"served":true,"additionalPrinterColumns":)"
    R"([{"name":"Region","type":"string","jsonPath":".status.region"}],)"
    R"("subresources":{"scale":{"specReplicasPath":".spec.replicas",)"
    R"("statusReplicasPath":".status.replicas"}}},)"
    R"({"name":"v2","referenceable":false,"served":false}],)"
    R"("claimNames":{"plural":"buckets","kind":"Bucket"},)"
    R"("defaultCompositeDeletePolicy":"Background","connectionSecretKeys":["endpoint"]},)"
    R"("status":{"controllers":{"compositeResourceType":)"
    R"({"apiVersion":"storage.example.org/v1beta1","kind":"XBucket"},)"
    R"("compositeResourceClaimType":{"apiVersion":"","kind":""}}}})";

// Covers both text forms first, then the values that the accessors derive from the decoded spec.
TEST(CompositeResourceDefinition, RoundTripInThisVersionsOrder) {
  const auto d = kube::testing::expect_round_trip<CompositeResourceDefinition>(
      VELMORA_GOREF_YAMLREF, kDefinition, kDefinitionJson);
  // Of the two referenceable versions the later one in the list, v1beta1, is expected. The entry
  // after it, v2, is passed over because its referenceable is false.
  EXPECT_EQ(d.get_composite_group_version_kind(),
            (kube::GroupVersionKind{"storage.example.org", "v1beta1", "XBucket"}));
  EXPECT_TRUE(d.offers_claim());
  // The claim shares the group and the chosen version with the composite; only the kind comes from
  // claimNames.
  EXPECT_EQ(d.get_claim_group_version_kind(),
            (kube::GroupVersionKind{"storage.example.org", "v1beta1", "Bucket"}));
  EXPECT_EQ(d.get_connection_secret_keys().items(), std::vector<std::string>{"endpoint"});
}

// A missing scope and an empty one give the same output, so the difference is lost after decoding.
// The other expected texts show what is not left out: names is written with empty strings, and a
// version list that was never given is written as null.
TEST(CompositeResourceDefinition, ScopeIsLeftOutWhenEmpty) {
  struct Case {
    const char* name;
    std::string_view in, want_spec;
  };
  const Case cases[] = {
      {"no scope", R"({"spec":{"group":"g"}})",
       R"({"group":"g","names":{"plural":"","kind":""},"versions":null})"},
      {"empty scope", R"({"spec":{"group":"g","scope":""}})",
       R"({"group":"g","names":{"plural":"","kind":""},"versions":null})"},
      {"namespaced", R"({"spec":{"group":"g","scope":"Namespaced"}})",
       R"({"group":"g","names":{"plural":"","kind":""},"scope":"Namespaced","versions":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = kube::decode_json<CompositeResourceDefinition>(c.in);
    // Stops before d is dereferenced if decoding failed, and shows the error text.
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(*kube::encode_json(d->spec), c.want_spec);
  }
}

// Decoding goes by key, not by position. The input has claimNames before defaultCompositionRef and
// connectionSecretKeys before the delete policy; the output moves claimNames behind versions and
// swaps the last two. No value changes, and the scope, absent from the input, stays absent.
TEST(CompositeResourceDefinition, ReadsVersionOneOrderAndWritesItsOwn) {
  const std::string_view v1_order =
      R"({"spec":{"group":"g","names":{"plural":"xs","kind":"X"},)"
      R"("claimNames":{"plural":"cs","kind":"C"},"connectionSecretKeys":["k"],)"
      R"("defaultCompositeDeletePolicy":"Foreground","defaultCompositionRef":{"name":"c"},)"
      R"("versions":[{"name":"v1","referenceable":true,"served":true}]}})";
  auto d = kube::decode_json<CompositeResourceDefinition>(v1_order);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(*kube::encode_json(d->spec),
            R"({"group":"g","names":{"plural":"xs","kind":"X"},"defaultCompositionRef":)"
            R"({"name":"c"},"versions":[{"name":"v1","referenceable":true,"served":true}],)"
            R"("claimNames":{"plural":"cs","kind":"C"},"defaultCompositeDeletePolicy":)"
            R"("Foreground","connectionSecretKeys":["k"]})");
}

TEST(CompositeResourceDefinition, ConditionsAndCopies) {
  auto source = kube::decode_yaml<CompositeResourceDefinition>(kDefinition);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  // A copy must own its nested data. The changes below reach into the status, a list element and
  // the claim names, and each of them would show in the source if the two objects shared storage.
  CompositeResourceDefinition copy = *source;
  copy.set_conditions({{.type = "Established", .status = "True"}});
  // Index 1 is v1beta1. With its flag cleared, v1alpha1 is the one referenceable version left,
  // which is why the copy reports that version further down.
  copy.spec.versions[1].referenceable = false;
  copy.spec.claim_names->kind = "Other";
  EXPECT_EQ(copy.get_condition("Established").status, "True");
  // The condition was set on the copy, so the source still gives the fallback for a type it does
  // not hold.
  EXPECT_EQ(source->get_condition("Established").status, "Unknown");
  EXPECT_EQ(copy.get_composite_group_version_kind().version, "v1alpha1");
  // Still the kind from the YAML text, although the copy's claim kind is now "Other".
  EXPECT_EQ(source->get_claim_group_version_kind().kind, "Bucket");
}

TEST(Register, ConstantsAndRegistration) {
  kube::testing::expect_kind_constants(
      kCompositeResourceDefinitionKind, kCompositeResourceDefinitionGroupKind,
      kCompositeResourceDefinitionKindAPIVersion, kCompositeResourceDefinitionGroupVersionKind,
      {"apiextensions.velmora.io", "v2", "CompositeResourceDefinition"});
  kube::Scheme scheme;
  // Registration has to come first: the scheme starts out empty, and the decoding below depends on
  // the kinds added here.
  ASSERT_TRUE(add_to_scheme(scheme).has_value());
  // The list kind appears although only the object type is named in add_to_scheme. The vectors are
  // compared in order, so the order of the names counts too.
  EXPECT_EQ(
      scheme.known_kinds(kSchemeGroupVersion),
      (std::vector<std::string>{"CompositeResourceDefinition", "CompositeResourceDefinitionList"}));
  auto o = scheme.decode_yaml(kDefinition);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  // The scheme returns a general object; the cast gives null if it had built another C++ type.
  EXPECT_NE(kube::object_as<CompositeResourceDefinition>(**o), nullptr);
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v2
