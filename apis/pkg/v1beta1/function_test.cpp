/*
 * Checks the v1beta1 function kinds and the registration of their API group version. One Function
 * document, kept as YAML and as the equal JSON, is shared by the tests: it makes a round trip, is
 * read as the v1 record and back, and is decoded through a scheme. The scheme test also compares
 * the kind constants with their expected texts and creates an object from its group, version and
 * kind.
 */
#include "apis/pkg/v1beta1/function.h"

#include <gtest/gtest.h>

#include "apis/pkg/v1/kinds.h"
#include "apis/pkg/v1/register.h"
#include "apis/pkg/v1beta1/register.h"
#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::pkg::v1beta1 {
namespace {


// Keys are sorted here, as the YAML writer sorts them, so the text can also serve as the expected
// output.
constexpr std::string_view kFunctionYaml =
    "apiVersion: pkg.velmora.io/v1beta1\n"
    "kind: Function\n"
    "metadata:\n"
    "  creationTimestamp: null\n"
    "  name: function-go-templating\n"
    "spec:\n"
    "  package: registry.example.org/fn/go-templating:v0.9.0\n"
    "  packagePullPolicy: IfNotPresent\n"
    "  revisionHistoryLimit: 1\n"
    "  runtimeConfigRef:\n"
    "    name: default\n"
    "status:\n"
    "  conditions:\n"
    "  - lastTransitionTime: \"2024-05-03T12:00:00Z\"\n"
    "    reason: HealthyPackageRevision\n"
    "    status: \"True\"\n"
    "    type: Healthy\n"
    "  currentRevision: function-go-templating-5e6f\n"
    "  resolvedPackage: registry.example.org/fn/go-templating:v0.9.0\n";
// The same object as the YAML above, with keys in the order of the record fields, such as
// revisionHistoryLimit before packagePullPolicy.
constexpr std::string_view kFunctionJson =
    R"({"kind":"Function","apiVersion":"pkg.velmora.io/v1beta1","metadata":{)"
    R"("name":"function-go-templating","creationTimestamp":null},"spec":{)"
    R"("package":"registry.example.org/fn/go-templating:v0.9.0","revisionHistoryLimit":1,)"
    R"("packagePullPolicy":"IfNotPresent","runtimeConfigRef":{"name":"default"}},)"
    R"("status":{"conditions":[{"type":"Healthy","status":"True",)"
    R"("lastTransitionTime":"2024-05-03T12:00:00Z","reason":"HealthyPackageRevision"}],)"
    R"("currentRevision":"function-go-templating-5e6f",)"
    R"("resolvedPackage":"registry.example.org/fn/go-templating:v0.9.0"}})";

TEST(FunctionV1beta1, RoundTripsFunctionsAndRevisions) {
  kube::testing::expect_round_trip<Function>(VELMORA_GOREF_YAMLREF, kFunctionYaml, kFunctionJson);
  // The status mixes fields of the embedded revision status, such as resolvedImage and
  // capabilities, with the function's own endpoint, which comes last in the JSON.
  kube::testing::expect_round_trip<FunctionRevision>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1beta1\n"
      "kind: FunctionRevision\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: function-go-templating-5e6f\n"
      "spec:\n"
      "  desiredState: Active\n"
      "  image: registry.example.org/fn/go-templating:v0.9.0\n"
      "  revision: 3\n"
      "  tlsServerSecretName: function-go-templating-tls-server\n"
      "status:\n"
      "  capabilities:\n"
      "  - composition\n"
      "  - operation\n"
      "  endpoint: dns:///function-go-templating.velmora-system:9443\n"
      "  resolvedImage: registry.example.org/fn/go-templating:v0.9.0\n",
      R"({"kind":"FunctionRevision","apiVersion":"pkg.velmora.io/v1beta1","metadata":{)"
      R"("name":"function-go-templating-5e6f","creationTimestamp":null},"spec":{)"
      R"("desiredState":"Active","image":"registry.example.org/fn/go-templating:v0.9.0",)"
      R"("revision":3,"tlsServerSecretName":"function-go-templating-tls-server"},"status":{)"
      R"("resolvedImage":"registry.example.org/fn/go-templating:v0.9.0",)"
      R"("capabilities":["composition","operation"],)"
      R"("endpoint":"dns:///function-go-templating.velmora-system:9443"}})");
  // Fields without the omit-empty option appear even in a default object: package as an empty
  // text, and status as an empty object.
  EXPECT_EQ(*kube::encode_json(Function{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"package":""},"status":{}})");
  // For a revision, desiredState, image and revision are the fields written regardless of value,
  // so revision shows as 0.
  EXPECT_EQ(*kube::encode_json(FunctionRevision{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"desiredState":"","image":"",)"
            R"("revision":0},"status":{}})");
}

TEST(FunctionV1beta1, ReadsAsTheV1RecordAndBackWithoutLoss) {
  // Decoding straight into a type does not reject the other version: the document says v1beta1 and
  // is still read as a v1 Function.
  auto as_v1 = kube::decode_yaml<v1::Function>(kFunctionYaml);
  ASSERT_TRUE(as_v1.has_value()) << as_v1.error().text();
  EXPECT_EQ(as_v1->get_current_revision(), "function-go-templating-5e6f");
  EXPECT_EQ(as_v1->get_condition("Healthy").status, "True");
  const std::string v1_json = *kube::encode_json(*as_v1);
  // The expected JSON still names v1beta1, so the apiVersion that was read is kept and not
  // replaced by that of the v1 type.
  EXPECT_EQ(v1_json, kFunctionJson);
  auto back = kube::decode_json<Function>(v1_json);
  ASSERT_TRUE(back.has_value());
  // Both sides are v1beta1 objects, one that passed through the v1 record and one read directly,
  // so a field lost on the way would show here.
  EXPECT_TRUE(kube::equal(*back, *kube::decode_yaml<Function>(kFunctionYaml)));
  EXPECT_EQ(back->status.conditioned_status.get_condition("Installed").status, "Unknown");
}

TEST(PackageV1beta1Scheme, RegistersTheFiveKindsWithTheirLists) {
  kube::Scheme s;
  ASSERT_TRUE(add_to_scheme(s).has_value());
  // The comparison depends on order: each kind is followed by its list, with Lock first and
  // ImageConfig last.
  EXPECT_EQ(
      s.known_kinds(kSchemeGroupVersion),
      (std::vector<std::string>{"Lock", "LockList", "Function", "FunctionList", "FunctionRevision",
                                "FunctionRevisionList", "DeploymentRuntimeConfig",
                                "DeploymentRuntimeConfigList", "ImageConfig", "ImageConfigList"}));
  struct Case {
    std::string_view got;
    std::string_view want;
  };
  // The texts take two forms: kind and group joined by a dot, as in Lock.pkg.velmora.io, and the
  // same followed by a slash and the version.
  const Case cases[] = {
      {kLockKind, "Lock"},
      {kLockGroupKind, "Lock.pkg.velmora.io"},
      {kLockKindAPIVersion, "Lock.pkg.velmora.io/v1beta1"},
      {kImageConfigKindAPIVersion, "ImageConfig.pkg.velmora.io/v1beta1"},
      {kDeploymentRuntimeConfigGroupKind, "DeploymentRuntimeConfig.pkg.velmora.io"},
      {kFunctionKindAPIVersion, "Function.pkg.velmora.io/v1beta1"},
      {kFunctionRevisionGroupKind, "FunctionRevision.pkg.velmora.io"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // The two versions' constants share names and differ by version.
  EXPECT_EQ(kFunctionGroupVersionKind.version, "v1beta1");
  EXPECT_EQ(v1::kFunctionGroupVersionKind.version, "v1");

  // Here the scheme picks the type from the document's apiVersion and kind, unlike the direct
  // decoding above.
  auto o = s.decode_yaml(kFunctionYaml);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  ASSERT_NE(kube::object_as<Function>(**o), nullptr);
  // The cast yields null for the v1 type although both versions share their spec and status
  // records, because the kinds are separate types.
  EXPECT_EQ(kube::object_as<v1::Function>(**o), nullptr);
  // A registered kind can also be created without a document, from its group, version and kind
  // alone.
  auto lock = s.new_object(kLockGroupVersionKind);
  ASSERT_TRUE(lock.has_value());
  EXPECT_NE(kube::object_as<Lock>(**lock), nullptr);
}

}  // namespace
}  // namespace velmora::apis::pkg::v1beta1
