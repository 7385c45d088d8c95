/*
 * Checks the package types from three sides: as documents, through their interfaces and in a type
 * registry. Literal YAML and JSON texts pin the written form, including which unset fields are
 * left out and which are written as null, zero or an empty string. The interface tests build each
 * kind behind a base pointer, set values, take a deep copy and compare the copy's JSON with one
 * expected text shared by the kinds. Other tests cover names derived from the object name, the
 * independence of copies and list views, and decoding through a filled scheme. Tests share just
 * constant tables and a helper, so they can run in any order.
 */
#include "apis/pkg/v1/kinds.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apis/pkg/v1/register.h"
#include "platform/json/encode.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/kube/scheme.h"

namespace velmora::apis::pkg::v1 {
namespace {


using core::v2::Condition;
using kube::testing::expect_round_trip;

// Each call pairs a YAML text, whose keys stand in alphabetical order, with a JSON text, whose
// spec keys stand in the order of the record's fields() function. A field added to a record
// therefore goes into a different place in each of the two texts.
TEST(PackageKinds, RoundTripRealisticDocuments) {
  // Sets every spec field of a Provider, so it covers the whole order of ProviderSpec: the
  // embedded PackageSpec first, then runtimeConfigRef. ignoreVelmoraConstraints is false here and
  // still appears, because the omit flag on an optional drops an absent value, not a false one.
  expect_round_trip<Provider>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1\n"
      "kind: Provider\n"
      "metadata:\n"
      "  creationTimestamp: \"2024-05-01T09:58:00Z\"\n"
      "  labels:\n"
      "    team: platform\n"
      "  name: provider-aws\n"
      "spec:\n"
      "  commonAnnotations:\n"
      "    note: managed\n"
      "  commonLabels:\n"
      "    owner: infra\n"
      "  ignoreVelmoraConstraints: false\n"
      "  package: registry.example.org/velmora/provider-aws:v1.2.0\n"
      "  packagePullPolicy: IfNotPresent\n"
      "  packagePullSecrets:\n"
      "  - name: regcred\n"
      "  revisionActivationPolicy: Automatic\n"
      "  revisionHistoryLimit: 3\n"
      "  runtimeConfigRef:\n"
      "    apiVersion: pkg.velmora.io/v1beta1\n"
      "    kind: DeploymentRuntimeConfig\n"
      "    name: default\n"
      "  skipDependencyResolution: true\n"
      "status:\n"
      "  appliedImageConfigRefs:\n"
      "  - name: mirror\n"
      "    reason: RewriteImage\n"
      "  conditions:\n"
      "  - lastTransitionTime: \"2024-05-01T10:00:00Z\"\n"
      "    reason: HealthyPackageRevision\n"
      "    status: \"True\"\n"
      "    type: Healthy\n"
      "  currentIdentifier: registry.example.org/velmora/provider-aws:v1.2.0\n"
      "  currentRevision: provider-aws-1a2b3c\n"
      "  resolvedPackage: mirror.example.org/velmora/provider-aws:v1.2.0\n",
      R"({"kind":"Provider","apiVersion":"pkg.velmora.io/v1",)"
      R"("metadata":{"name":"provider-aws","creationTimestamp":"2024-05-01T09:58:00Z",)"
      R"("labels":{"team":"platform"}},)"
      R"("spec":{"package":"registry.example.org/velmora/provider-aws:v1.2.0",)"
      R"("revisionActivationPolicy":"Automatic","revisionHistoryLimit":3,)"
      R"("packagePullSecrets":[{"name":"regcred"}],"packagePullPolicy":"IfNotPresent",)"
      R"("ignoreVelmoraConstraints":false,"skipDependencyResolution":true,)"
      R"("commonLabels":{"owner":"infra"},"commonAnnotations":{"note":"managed"},)"
      R"("runtimeConfigRef":{"apiVersion":"pkg.velmora.io/v1beta1",)"
      R"("kind":"DeploymentRuntimeConfig","name":"default"}},)"
      R"("status":{"conditions":[{"type":"Healthy","status":"True",)"
      R"("lastTransitionTime":"2024-05-01T10:00:00Z","reason":"HealthyPackageRevision"}],)"
      R"("currentRevision":"provider-aws-1a2b3c",)"
      R"("currentIdentifier":"registry.example.org/velmora/provider-aws:v1.2.0",)"
      R"("appliedImageConfigRefs":[{"name":"mirror","reason":"RewriteImage"}],)"
      R"("resolvedPackage":"mirror.example.org/velmora/provider-aws:v1.2.0"}})");

  // The member called package is written as image in a revision. tlsServerSecretName occurs in
  // both spec and status, as two separate fields. The server name precedes the client name in
  // JSON, by declaration, but follows it in YAML, by alphabet.
  expect_round_trip<ProviderRevision>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1\n"
      "kind: ProviderRevision\n"
      "metadata:\n"
      "  creationTimestamp: \"2024-05-01T09:58:30Z\"\n"
      "  name: provider-aws-1a2b3c\n"
      "  ownerReferences:\n"
      "  - apiVersion: pkg.velmora.io/v1\n"
      "    controller: true\n"
      "    kind: Provider\n"
      "    name: provider-aws\n"
      "    uid: 0b5c-41\n"
      "spec:\n"
      "  desiredState: Active\n"
      "  image: registry.example.org/velmora/provider-aws:v1.2.0\n"
      "  revision: 2\n"
      "  runtimeConfigRef:\n"
      "    name: default\n"
      "  tlsClientSecretName: provider-aws-tls-client\n"
      "  tlsServerSecretName: provider-aws-tls-server\n"
      "status:\n"
      "  capabilities:\n"
      "  - safe-start\n"
      "  conditions:\n"
      "  - lastTransitionTime: \"2024-05-01T10:00:00Z\"\n"
      "    message: all objects ready\n"
      "    observedGeneration: 4\n"
      "    reason: HealthyPackageRevision\n"
      "    status: \"True\"\n"
      "    type: Healthy\n"
      "  foundDependencies: 2\n"
      "  installedDependencies: 1\n"
      "  objectRefs:\n"
      "  - apiVersion: apiextensions.k8s.io/v1\n"
      "    kind: CustomResourceDefinition\n"
      "    name: buckets.s3.aws.example.org\n"
      "    uid: 7f1e\n"
      "  resolvedImage: mirror.example.org/velmora/provider-aws:v1.2.0\n"
      "  tlsServerSecretName: provider-aws-tls-server\n",
      R"({"kind":"ProviderRevision","apiVersion":"pkg.velmora.io/v1","metadata":{)"
      R"("name":"provider-aws-1a2b3c","creationTimestamp":"2024-05-01T09:58:30Z",)"
      R"("ownerReferences":[{"apiVersion":"pkg.velmora.io/v1","kind":"Provider",)"
      R"("name":"provider-aws","uid":"0b5c-41","controller":true}]},)"
      R"("spec":{"desiredState":"Active","image":"registry.example.org/velmora/provider-aws:v1.2.0",)"
      R"("revision":2,"runtimeConfigRef":{"name":"default"},)"
      R"("tlsServerSecretName":"provider-aws-tls-server","tlsClientSecretName":"provider-aws-tls-client"},)"
      R"("status":{"conditions":[{"type":"Healthy","status":"True",)"
      R"("lastTransitionTime":"2024-05-01T10:00:00Z","reason":"HealthyPackageRevision",)"
      R"("message":"all objects ready","observedGeneration":4}],)"
      R"("objectRefs":[{"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",)"
      R"("name":"buckets.s3.aws.example.org","uid":"7f1e"}],)"
      R"("foundDependencies":2,"installedDependencies":1,)"
      R"("resolvedImage":"mirror.example.org/velmora/provider-aws:v1.2.0",)"
      R"("capabilities":["safe-start"],"tlsServerSecretName":"provider-aws-tls-server"}})");

  // The message holds a colon followed by a space, which YAML would read as a mapping key, so the
  // YAML text has it in single quotes. The status is quoted for a similar reason: a bare False
  // would be a boolean, while the field is a string.
  expect_round_trip<Configuration>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1\n"
      "kind: Configuration\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: platform-ref\n"
      "spec:\n"
      "  package: registry.example.org/acme/platform-ref:v0.4.1\n"
      "  revisionActivationPolicy: Manual\n"
      "status:\n"
      "  conditions:\n"
      "  - lastTransitionTime: \"2024-05-02T08:00:00Z\"\n"
      "    message: 'cannot resolve package dependencies: missing provider-gcp'\n"
      "    reason: UnhealthyPackageRevision\n"
      "    status: \"False\"\n"
      "    type: Healthy\n"
      "  currentRevision: platform-ref-9f8e\n",
      R"({"kind":"Configuration","apiVersion":"pkg.velmora.io/v1","metadata":{"name":"platform-ref",)"
      R"("creationTimestamp":null},"spec":{"package":"registry.example.org/acme/platform-ref:v0.4.1",)"
      R"("revisionActivationPolicy":"Manual"},"status":{"conditions":[{"type":"Healthy",)"
      R"("status":"False","lastTransitionTime":"2024-05-02T08:00:00Z","reason":"UnhealthyPackageRevision",)"
      R"("message":"cannot resolve package dependencies: missing provider-gcp"}],)"
      R"("currentRevision":"platform-ref-9f8e"}})");

  // A revision of 0 is present in both texts because that field has no omit flag. In the status
  // just one of the three dependency counts appears, since the other two are zero.
  expect_round_trip<ConfigurationRevision>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1\n"
      "kind: ConfigurationRevision\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: platform-ref-9f8e\n"
      "spec:\n"
      "  commonLabels:\n"
      "    tier: gold\n"
      "  desiredState: Inactive\n"
      "  image: registry.example.org/acme/platform-ref:v0.4.1\n"
      "  ignoreVelmoraConstraints: true\n"
      "  packagePullPolicy: Always\n"
      "  revision: 0\n"
      "status:\n"
      "  invalidDependencies: 1\n",
      R"({"kind":"ConfigurationRevision","apiVersion":"pkg.velmora.io/v1","metadata":{)"
      R"("name":"platform-ref-9f8e","creationTimestamp":null},"spec":{"desiredState":"Inactive",)"
      R"("image":"registry.example.org/acme/platform-ref:v0.4.1","packagePullPolicy":"Always",)"
      R"("revision":0,"ignoreVelmoraConstraints":true,"commonLabels":{"tier":"gold"}},)"
      R"("status":{"invalidDependencies":1}})");

  // The two image config entries stay in the order signed, creds in both texts: map keys are
  // sorted for YAML, but list elements keep their positions.
  expect_round_trip<Function>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1\n"
      "kind: Function\n"
      "metadata:\n"
      "  annotations:\n"
      "    velmora.io/runtime: docker\n"
      "  creationTimestamp: null\n"
      "  name: function-patch-and-transform\n"
      "spec:\n"
      "  package: registry.example.org/fn/patch-and-transform:v0.8.2\n"
      "  runtimeConfigRef:\n"
      "    name: debug\n"
      "status:\n"
      "  appliedImageConfigRefs:\n"
      "  - name: signed\n"
      "    reason: VerifyImage\n"
      "  - name: creds\n"
      "    reason: SetImagePullSecret\n",
      R"({"kind":"Function","apiVersion":"pkg.velmora.io/v1","metadata":{)"
      R"("name":"function-patch-and-transform","creationTimestamp":null,)"
      R"("annotations":{"velmora.io/runtime":"docker"}},)"
      R"("spec":{"package":"registry.example.org/fn/patch-and-transform:v0.8.2",)"
      R"("runtimeConfigRef":{"name":"debug"}},"status":{"appliedImageConfigRefs":[)"
      R"({"name":"signed","reason":"VerifyImage"},{"name":"creds","reason":"SetImagePullSecret"}]}})");

  // Here endpoint comes first in the YAML status and last in the JSON one, after resolvedImage,
  // which again shows the two orderings. The false skipDependencyResolution is kept as a present
  // value.
  expect_round_trip<FunctionRevision>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1\n"
      "kind: FunctionRevision\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: function-patch-and-transform-77aa\n"
      "spec:\n"
      "  desiredState: Active\n"
      "  image: registry.example.org/fn/patch-and-transform:v0.8.2\n"
      "  packagePullSecrets:\n"
      "  - name: regcred\n"
      "  revision: 1\n"
      "  skipDependencyResolution: false\n"
      "  tlsServerSecretName: function-patch-and-transform-tls-server\n"
      "status:\n"
      "  endpoint: dns:///function-patch-and-transform.velmora-system:9443\n"
      "  resolvedImage: registry.example.org/fn/patch-and-transform:v0.8.2\n",
      R"({"kind":"FunctionRevision","apiVersion":"pkg.velmora.io/v1","metadata":{)"
      R"("name":"function-patch-and-transform-77aa","creationTimestamp":null},)"
      R"("spec":{"desiredState":"Active","image":"registry.example.org/fn/patch-and-transform:v0.8.2",)"
      R"("packagePullSecrets":[{"name":"regcred"}],"revision":1,"skipDependencyResolution":false,)"
      R"("tlsServerSecretName":"function-patch-and-transform-tls-server"},)"
      R"("status":{"resolvedImage":"registry.example.org/fn/patch-and-transform:v0.8.2",)"
      R"("endpoint":"dns:///function-patch-and-transform.velmora-system:9443"}})");

  // Items of a list carry no apiVersion or kind of their own; just the list does. An item's empty
  // status is written as an empty object and not dropped. The resourceVersion is a string, so YAML
  // has to quote 4711 to keep it from being read as a number.
  expect_round_trip<ProviderList>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1\n"
      "items:\n"
      "- metadata:\n"
      "    creationTimestamp: null\n"
      "    name: provider-helm\n"
      "  spec:\n"
      "    package: registry.example.org/velmora/provider-helm:v0.19.0\n"
      "  status: {}\n"
      "kind: ProviderList\n"
      "metadata:\n"
      "  resourceVersion: \"4711\"\n",
      R"({"kind":"ProviderList","apiVersion":"pkg.velmora.io/v1","metadata":{"resourceVersion":"4711"},)"
      R"("items":[{"metadata":{"name":"provider-helm","creationTimestamp":null},)"
      R"("spec":{"package":"registry.example.org/velmora/provider-helm:v0.19.0"},"status":{}}]})");
}

// Default-built objects have no kind or apiVersion set, and neither key is written. What remains
// is the fixed minimum of each document, so a new field without the omit flag makes these texts
// change.
TEST(PackageKinds, EmptyKindsWriteTheFieldsThatAreAlwaysWritten) {
  EXPECT_EQ(*kube::encode_json(Function{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"package":""},"status":{}})");
  // desiredState, image and revision are the PackageRevisionSpec fields declared without the omit
  // flag, hence two empty strings and a zero. The embedded runtime spec adds nothing, as its
  // fields are all omitted when absent.
  EXPECT_EQ(*kube::encode_json(FunctionRevision{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"desiredState":"","image":"",)"
            R"("revision":0},"status":{}})");
  // A list that was never filled is null, which differs from a present list with no elements. The
  // items key is written in either case, here as null.
  EXPECT_EQ(*kube::encode_json(ConfigurationRevisionList{}), R"({"metadata":{},"items":null})");
}

// One maker per package kind: the interface must answer the same for each.
struct PackageKind {
  // Goes into the test trace, so a failure inside the shared loop tells which kind it came from.
  std::string_view name;
  // Each lambda returns a pointer to its concrete type, which std::function converts to the
  // interface pointer. The loop thus reaches the object through virtual calls alone, and gets a
  // new object on each turn with nothing left from the one before.
  std::function<std::unique_ptr<Package>()> make;
};
// The interface test covers just the kinds in this table, so a new package kind needs a row here.
const PackageKind kPackageKinds[] = {
    {"Provider", [] { return std::make_unique<Provider>(); }},
    {"Configuration", [] { return std::make_unique<Configuration>(); }},
    {"Function", [] { return std::make_unique<Function>(); }},
};

// Leaves the transition time, message and observed generation unset. In the expected JSON the time
// then shows as null, while the other two keys are missing.
Condition healthy() {
  Condition c;
  c.type = "Healthy";
  c.status = "True";
  c.reason = "HealthyPackageRevision";
  return c;
}

// Works in two phases for each kind. The first sets the shared fields and compares the JSON of a
// copy and the getters; the second clears some of them and checks that their keys vanish.
TEST(PackageInterface, AnswersForEveryPackageKind) {
  for (const PackageKind& k : kPackageKinds) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<Package> p = k.make();
    p->get_object_meta().name = "pkg";
    p->set_source("registry.example.org/acme/pkg:v1");
    p->set_activation_policy(std::string(kManualActivation));
    // Zero is a present value of this optional field, so the JSON below must contain
    // revisionHistoryLimit with 0. Just nullopt, used further down, removes the key.
    p->set_revision_history_limit(0);
    // The outer braces make the list and the inner ones a single reference, so this is one secret
    // named regcred.
    p->set_package_pull_secrets({{"regcred"}});
    p->set_package_pull_policy(std::string(kube::kPullNever));
    p->set_ignore_velmora_constraints(true);
    p->set_skip_dependency_resolution(false);
    p->set_common_labels({{"a", "1"}});
    p->set_common_annotations({{"b", "2"}});
    p->set_current_revision("pkg-1");
    p->set_current_identifier("registry.example.org/acme/pkg");
    p->set_resolved_source("mirror.example.org/acme/pkg:v1");
    p->set_applied_image_config_refs({{"mirror", std::string(kImageConfigReasonRewrite)}});
    p->set_conditions({healthy()});

    // Taken while the fields are still set and kept until the end of the loop body, where it is
    // read once more after the original has been cleared.
    std::unique_ptr<kube::Object> o = p->deep_copy_object();
    const json::Value v = o->to_json();
    // One text fits all three kinds because no runtime config reference is set: Provider and
    // Function then omit that key, and Configuration has no such field.
    EXPECT_EQ(
        *json::encode(*v.find("spec")),
        R"({"package":"registry.example.org/acme/pkg:v1","revisionActivationPolicy":"Manual",)"
        R"("revisionHistoryLimit":0,"packagePullSecrets":[{"name":"regcred"}],)"
        R"("packagePullPolicy":"Never","ignoreVelmoraConstraints":true,)"
        R"("skipDependencyResolution":false,"commonLabels":{"a":"1"},)"
        R"("commonAnnotations":{"b":"2"}})");
    EXPECT_EQ(*json::encode(*v.find("status")),
              R"({"conditions":[{"type":"Healthy","status":"True","lastTransitionTime":null,)"
              R"("reason":"HealthyPackageRevision"}],"currentRevision":"pkg-1",)"
              R"("currentIdentifier":"registry.example.org/acme/pkg",)"
              R"("appliedImageConfigRefs":[{"name":"mirror","reason":"RewriteImage"}],)"
              R"("resolvedPackage":"mirror.example.org/acme/pkg:v1"})");
    // The getters read the original, not the copy, so these lines also show that copying and
    // encoding left it as it was.
    EXPECT_EQ(p->get_source(), "registry.example.org/acme/pkg:v1");
    EXPECT_EQ(p->get_revision_history_limit(), 0);
    EXPECT_EQ(p->get_condition("Healthy").status, "True");
    // Asking for a condition type that was never set does not fail; it yields a condition whose
    // status is Unknown.
    EXPECT_EQ(p->get_condition("Installed").status, "Unknown");

    // Setting an absent value clears the field; clean_conditions leaves an
    // empty, present list, which is not written.
    p->set_activation_policy(std::nullopt);
    // Passing nullopt is the way to unset the limit; passing 0 would keep the key in the document.
    p->set_revision_history_limit(std::nullopt);
    // Entries are removed by reason, not by name. The single entry, mirror, has the rewrite
    // reason, so the list ends up empty and its key is no longer written.
    p->clear_applied_image_config_ref(kImageConfigReasonRewrite);
    p->clean_conditions();
    const json::Value after = p->deep_copy_object()->to_json();
    // find gives a null pointer for a missing key. The outer lookups are dereferenced without a
    // check, which works because spec and status both still hold fields that were not cleared,
    // such as package and currentRevision.
    EXPECT_EQ(after.find("spec")->find("revisionActivationPolicy"), nullptr);
    EXPECT_EQ(after.find("spec")->find("revisionHistoryLimit"), nullptr);
    EXPECT_EQ(after.find("status")->find("conditions"), nullptr);
    EXPECT_EQ(after.find("status")->find("appliedImageConfigRefs"), nullptr);
    // Tells the present but empty list apart from an absent one, a difference the JSON cannot show
    // because both leave the key out.
    EXPECT_TRUE(p->conditioned_status().conditions.has_value());
    EXPECT_EQ(p->get_condition("Healthy").status, "Unknown");
    // The copy made before is independent of the object.
    EXPECT_NE(o->to_json().find("status")->find("conditions"), nullptr);
  }
}

// The counterpart of PackageKind for revisions: a label for the trace and a maker that hands out a
// new object behind the PackageRevision interface.
struct RevisionKind {
  std::string_view name;
  std::function<std::unique_ptr<PackageRevision>()> make;
};
const RevisionKind kRevisionKinds[] = {
    {"ProviderRevision", [] { return std::make_unique<ProviderRevision>(); }},
    {"ConfigurationRevision", [] { return std::make_unique<ConfigurationRevision>(); }},
    {"FunctionRevision", [] { return std::make_unique<FunctionRevision>(); }},
};

// Follows the same pattern as the package test, with the fields that just revisions have: desired
// state, revision number, dependency counts, installed objects and capabilities.
TEST(PackageRevisionInterface, AnswersForEveryRevisionKind) {
  for (const RevisionKind& k : kRevisionKinds) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<PackageRevision> r = k.make();
    r->set_source("registry.example.org/acme/pkg:v1");
    r->set_desired_state(std::string(kPackageRevisionActive));
    r->set_revision(7);
    r->set_package_pull_policy(std::string(kube::kPullIfNotPresent));
    // The arguments are found, installed and invalid, in that order. Three different numbers are
    // used so that a swap would show up as, say, foundDependencies 2 instead of 3.
    r->set_dependency_status(3, 2, 1);
    core::v2::TypedReference crd;
    crd.api_version = "apiextensions.k8s.io/v1";
    crd.kind = "CustomResourceDefinition";
    crd.name = "widgets.example.org";
    // The reference has no uid, so the expected objectRefs entry stops after name.
    r->set_objects({crd});
    r->set_capabilities({"composition"});
    r->set_resolved_source("mirror.example.org/acme/pkg:v1");
    r->set_applied_image_config_refs({{"creds", std::string(kImageConfigReasonSetPullSecret)}});
    r->set_conditions({healthy()});

    const json::Value v = r->deep_copy_object()->to_json();
    // set_source fills the key image here, whereas the same call on a package fills the key
    // package. The runtime fields stay unset, which lets ConfigurationRevision share this text
    // with the other two kinds.
    EXPECT_EQ(*json::encode(*v.find("spec")),
              R"({"desiredState":"Active","image":"registry.example.org/acme/pkg:v1",)"
              R"("packagePullPolicy":"IfNotPresent","revision":7})");
    EXPECT_EQ(*json::encode(*v.find("status")),
              R"({"conditions":[{"type":"Healthy","status":"True","lastTransitionTime":null,)"
              R"("reason":"HealthyPackageRevision"}],"objectRefs":[{"apiVersion":)"
              R"("apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",)"
              R"("name":"widgets.example.org"}],"foundDependencies":3,"installedDependencies":2,)"
              R"("invalidDependencies":1,"appliedImageConfigRefs":[{"name":"creds",)"
              R"("reason":"SetImagePullSecret"}],"resolvedImage":"mirror.example.org/acme/pkg:v1",)"
              R"("capabilities":["composition"]})");
    // The extra parentheses are required: the preprocessor does not treat braces as grouping, so
    // the commas in the initializer would otherwise split it into several macro arguments.
    EXPECT_EQ(r->get_dependency_status(), (DependencyStatus{3, 2, 1}));
    EXPECT_EQ(r->get_revision(), 7);
    EXPECT_EQ(r->get_objects().size(), 1u);

    // Zero counts are left out of the status, unlike a zero history limit, because a count does
    // not distinguish zero from unset. The getter still answers 0, 0, 0 afterwards.
    r->set_dependency_status(0, 0, 0);
    r->clean_conditions();
    const json::Value after = r->deep_copy_object()->to_json();
    for (const char* key :
         {"foundDependencies", "installedDependencies", "invalidDependencies", "conditions"}) {
      // The key is added to the failure message, since every turn of this loop fails on the same
      // source line.
      EXPECT_EQ(after.find("status")->find(key), nullptr) << key;
    }
    EXPECT_EQ(r->get_dependency_status(), (DependencyStatus{0, 0, 0}));
  }
}

// The secret names are the object name, cut to 242 bytes, plus a suffix. Both suffixes have 11
// bytes, so the longest result is 242 + 11 = 253 bytes, the bound checked below. A longer suffix
// would need a shorter cut.
TEST(PackageWithRuntime, MakesTLSSecretNamesFromTheName) {
  const std::string n242(242, 'a');
  // "é" is two bytes: the cut at byte 242 splits it.
  const std::string split = std::string(241, 'b') + "\xc3\xa9" + "tail";
  struct Case {
    std::string_view name;
    std::string object_name;
    std::string server;
    std::string client;
  };
  // The rows sit on both sides of the limit. With 243 bytes the final z is dropped, so that row
  // expects the same names as the row with 242. An empty object name is not rejected and gives the
  // bare suffix.
  const Case cases[] = {
      {"short name", "p", "p-tls-server", "p-tls-client"},
      {"empty name", "", "-tls-server", "-tls-client"},
      {"242 bytes kept whole", n242, n242 + "-tls-server", n242 + "-tls-client"},
      {"243 bytes cut", n242 + "z", n242 + "-tls-server", n242 + "-tls-client"},
      {"cut counts bytes", split, split.substr(0, 242) + "-tls-server",
       split.substr(0, 242) + "-tls-client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p;
    p.metadata.name = c.object_name;
    // The const interface reference makes sure that the names can be asked for without changing
    // the object and without knowing its concrete kind.
    const PackageWithRuntime& view = p;
    EXPECT_EQ(view.get_tls_server_secret_name(), c.server);
    EXPECT_EQ(view.get_tls_client_secret_name(), c.client);
    EXPECT_LE(view.get_tls_server_secret_name()->size(), 253u);
    Function f;
    f.metadata.name = c.object_name;
    const PackageWithRuntime& fn = f;
    EXPECT_EQ(fn.get_tls_server_secret_name(), c.server);
    // A Function has a server secret but no client secret, so the result is an absent value, not
    // an empty string or a derived name.
    EXPECT_EQ(fn.get_tls_client_secret_name(), std::nullopt);
  }
}

TEST(PackageWithRuntime, RuntimeConfigRefForProvidersAndFunctions) {
  Provider p;
  Function f;
  // The casts give both list elements one type; a braced list of a Provider pointer and a Function
  // pointer would not compile as a loop range. The pointers do not own the objects, which live on
  // the stack for the whole test.
  for (PackageWithRuntime* k :
       {static_cast<PackageWithRuntime*>(&p), static_cast<PackageWithRuntime*>(&f)}) {
    RuntimeConfigReference ref;
    ref.name = "debug";
    k->set_runtime_config_ref(ref);
    // The copy and its JSON value are temporaries that last until the end of this full expression,
    // just long enough for the pointer from find. Keeping that pointer in a variable would leave
    // it dangling.
    EXPECT_EQ(*json::encode(*k->deep_copy_object()->to_json().find("spec")),
              R"({"package":"","runtimeConfigRef":{"name":"debug"}})");
    k->set_runtime_config_ref(std::nullopt);
    EXPECT_FALSE(k->get_runtime_config_ref().has_value());
  }
}

// A revision stores two pairs of TLS names, one in the spec and one observed in the status.
// Different values for each show that no setter writes to the other pair.
TEST(PackageRevisionWithRuntime, KeepsSpecAndObservedTLSNamesApart) {
  ProviderRevision pr;
  FunctionRevision fr;
  for (PackageRevisionWithRuntime* r : {static_cast<PackageRevisionWithRuntime*>(&pr),
                                        static_cast<PackageRevisionWithRuntime*>(&fr)}) {
    r->get_object_meta().name = "named";
    // Nothing is made from the name.
    EXPECT_EQ(r->get_tls_server_secret_name(), std::nullopt);
    EXPECT_EQ(r->get_tls_client_secret_name(), std::nullopt);
    r->set_tls_server_secret_name("spec-server");
    r->set_tls_client_secret_name("spec-client");
    r->set_observed_tls_server_secret_name("seen-server");
    r->set_observed_tls_client_secret_name("");
    // The braces fill the members in declaration order: API version, kind, name. The absent API
    // version is then missing from the expected JSON.
    r->set_runtime_config_ref(
        RuntimeConfigReference{std::nullopt, "DeploymentRuntimeConfig", "rc"});
    const json::Value v = r->deep_copy_object()->to_json();
    EXPECT_EQ(
        *json::encode(*v.find("spec")),
        R"({"desiredState":"","image":"","revision":0,"runtimeConfigRef":{)"
        R"("kind":"DeploymentRuntimeConfig","name":"rc"},"tlsServerSecretName":"spec-server",)"
        R"("tlsClientSecretName":"spec-client"})");
    // A present empty name is still written.
    EXPECT_EQ(*json::encode(*v.find("status")),
              R"({"tlsServerSecretName":"seen-server","tlsClientSecretName":""})");
    EXPECT_EQ(r->get_observed_tls_server_secret_name(), "seen-server");
  }
}

// Checks that the views keep the order of the items, and that writing through a view leaves the
// list alone.
TEST(PackageLists, ViewsAreCopiesOfTheItemsInOrder) {
  ProviderList list;
  EXPECT_TRUE(get_packages(list).empty());
  // Moves the list from null to present but empty; both states must give no views.
  list.items = kube::List<Provider>::empty_list();
  EXPECT_TRUE(get_packages(list).empty());
  Provider a, b;
  a.metadata.name = "a";
  b.metadata.name = "b";
  list.items.push_back(a);
  list.items.push_back(b);
  auto views = get_packages(list);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]->get_object_meta().name, "a");
  EXPECT_EQ(views[1]->get_object_meta().name, "b");
  // Two different fields are changed, one in the metadata and one in the spec, so a copy that
  // shared either part with its list item would be caught.
  views[0]->get_object_meta().name = "renamed";
  views[1]->set_source("elsewhere");
  EXPECT_EQ(list.items[0].metadata.name, "a");
  // The extra package_spec step exists just in C++: the record is embedded, so its fields appear
  // directly under spec in a document.
  EXPECT_EQ(list.items[1].spec.package_spec.package, "");

  FunctionRevisionList revisions;
  EXPECT_TRUE(get_revisions(revisions).empty());
  FunctionRevision r;
  // Default revisions have number 0, so 4 proves that the view was made from this item and is not
  // a fresh object.
  r.spec.revision_spec.revision = 4;
  revisions.items.push_back(r);
  auto rviews = get_revisions(revisions);
  ASSERT_EQ(rviews.size(), 1u);
  EXPECT_EQ(rviews[0]->get_revision(), 4);
  EXPECT_EQ(get_packages(ConfigurationList{}).size(), 0u);
}

// Runs each change against two ways of copying, plain copy construction and deep_copy_object, and
// expects the source to stay the same.
TEST(PackageKinds, CopiesShareNothing) {
  // The text needs no apiVersion or kind because the template argument already names the type. The
  // quotes around 1 and True keep them strings.
  auto source = kube::decode_yaml<Provider>(
      "metadata: {name: p, labels: {a: '1'}}\n"
      "spec:\n  package: x\n  packagePullSecrets: [{name: s}]\n  runtimeConfigRef: {name: rc}\n"
      "  commonLabels: {l: v}\n"
      "status:\n  conditions: [{type: Healthy, status: 'True', reason: r}]\n");
  ASSERT_TRUE(source.has_value()) << source.error().text();
  // The encoded text serves as a snapshot of the source and is compared again after every case.
  const std::string before = *kube::encode_json(*source);
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Provider&);
  };
  // The changes reach into a map, a list, an optional and the embedded records, the places where a
  // shallow copy could still share storage with the source.
  const Case cases[] = {
      {"label", [](Provider& p) { p.metadata.labels["a"] = "2"; }},
      {"pull secret", [](Provider& p) { p.spec.package_spec.package_pull_secrets[0].name = "t"; }},
      {"runtime ref", [](Provider& p) { p.spec.runtime_spec.runtime_config_ref->kind = "K"; }},
      {"common label", [](Provider& p) { p.spec.package_spec.common_labels["l"] = "w"; }},
      {"condition",
       [](Provider& p) { p.status.conditioned_status.conditions[0].status = "False"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Provider copy = *source;
    c.change(copy);
    // If the copy shared the changed part, the source would change with it and the two would
    // compare equal. The check also shows that the change had an effect.
    EXPECT_FALSE(kube::equal(copy, *source));
    std::unique_ptr<kube::Object> o = source->deep_copy_object();
    // The deep copy comes back as a general object, so it is turned into a Provider before the
    // change. The unchecked dereference relies on the copy having the same concrete type as its
    // source.
    c.change(*kube::object_as<Provider>(*o));
    EXPECT_EQ(*kube::encode_json(*source), before);
  }
}

TEST(PackageScheme, RegistersTheSixKindsWithTheirLists) {
  kube::Scheme s;
  ASSERT_TRUE(add_to_scheme(s).has_value());
  // The expected order is that of the type list in add_to_scheme, with each kind followed by its
  // list kind. It is not alphabetical, so reordering the types there breaks this check.
  EXPECT_EQ(s.known_kinds(kSchemeGroupVersion),
            (std::vector<std::string>{"Configuration", "ConfigurationList", "ConfigurationRevision",
                                      "ConfigurationRevisionList", "Provider", "ProviderList",
                                      "ProviderRevision", "ProviderRevisionList", "Function",
                                      "FunctionList", "FunctionRevision", "FunctionRevisionList"}));
  EXPECT_EQ(kProviderKind, "Provider");
  EXPECT_EQ(kProviderGroupKind, "Provider.pkg.velmora.io");
  EXPECT_EQ(kProviderKindAPIVersion, "Provider.pkg.velmora.io/v1");
  EXPECT_EQ(kFunctionRevisionGroupVersionKind,
            (kube::GroupVersionKind{"pkg.velmora.io", "v1", "FunctionRevision"}));
  EXPECT_EQ(kConfigurationRevisionKindAPIVersion, "ConfigurationRevision.pkg.velmora.io/v1");

  // Here the scheme picks the type from apiVersion and kind in the text, so both must be present
  // and registered, unlike in the typed decoding above.
  auto o = s.decode_yaml("apiVersion: pkg.velmora.io/v1\nkind: Function\nmetadata: {name: f}\n");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  // The first star unwraps the result and the second the pointer it holds. f points into that
  // object, so o has to stay alive while f is used.
  Function* f = kube::object_as<Function>(**o);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->get_tls_server_secret_name(), "f-tls-server");
  EXPECT_EQ(f->type_meta.group_version_kind(), kFunctionGroupVersionKind);
}

}  // namespace
}  // namespace velmora::apis::pkg::v1
