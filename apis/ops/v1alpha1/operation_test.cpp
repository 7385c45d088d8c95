/*
 * Tests the operation records in two ways. Tables of cases check is_complete() and
 * AppliedResourceRef::equals(), and the remaining tests pass whole objects through the codec and
 * compare the exact text. The YAML sample kOperation and its JSON twin kOperationJson describe one
 * object and must be changed together; the copy test decodes the same YAML. Further tests cover
 * which keys an empty object still writes, what condition equality looks at, and whether changing
 * a copy leaves its source alone.
 */
#include "apis/ops/v1alpha1/operation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::ops::v1alpha1 {
namespace {


TEST(Operation, IsComplete) {
  struct Case {
    const char* name;
    std::vector<core::v2::Condition> conditions;
    bool want;
  };
  // The last two rows hold repeated Succeeded entries. Unknown before True gives false and False
  // before Unknown gives true, so a search that took the last match, or the first final one, would
  // fail a row.
  const Case cases[] = {
      {"no conditions", {}, false},
      {"other types only", {{.type = "Ready", .status = "True"}}, false},
      {"succeeded", {{.type = "Succeeded", .status = "True"}}, true},
      {"failed", {{.type = "Succeeded", .status = "False"}}, true},
      {"unknown", {{.type = "Succeeded", .status = "Unknown"}}, false},
      {"status differs in case", {{.type = "Succeeded", .status = "true"}}, false},
      {"type differs in case", {{.type = "succeeded", .status = "True"}}, false},
      {"the first of two decides",
       {{.type = "Succeeded", .status = "Unknown"}, {.type = "Succeeded", .status = "True"}},
       false},
      {"the first of two decides, the other way",
       {{.type = "Ready", .status = "False"},
        {.type = "Succeeded", .status = "False"},
        {.type = "Succeeded", .status = "Unknown"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Operation op;
    // Set directly: set_conditions would merge two entries of one type.
    op.status.conditioned_status.conditions = kube::List<core::v2::Condition>(c.conditions);
    EXPECT_EQ(op.is_complete(), c.want);
  }
}

TEST(AppliedResourceRef, Equals) {
  // The version is fixed at v1 and the name defaults to a, so a row spells out only what matters
  // to it. The api version row has to build its second record by hand.
  const auto ref = [](std::string kind, std::optional<std::string> ns, std::string name = "a") {
    return AppliedResourceRef{"v1", std::move(kind), std::move(ns), std::move(name)};
  };
  struct Case {
    const char* name;
    AppliedResourceRef a, b;
    bool want;
  };
  const Case cases[] = {
      {"same", ref("ConfigMap", "ns"), ref("ConfigMap", "ns"), true},
      {"absent and empty namespace", ref("ConfigMap", std::nullopt), ref("ConfigMap", ""), true},
      {"both absent", ref("ConfigMap", std::nullopt), ref("ConfigMap", std::nullopt), true},
      {"absent and non-empty namespace", ref("ConfigMap", std::nullopt), ref("ConfigMap", "ns"),
       false},
      {"kind differs in case", ref("ConfigMap", "ns"), ref("Configmap", "ns"), false},
      {"name", ref("ConfigMap", "ns", "a"), ref("ConfigMap", "ns", "b"), false},
      {"api version", ref("ConfigMap", "ns"), {"v2", "ConfigMap", "ns", "a"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair is compared in both directions, so the absent namespace is tried once on the left
    // and once on the right of the empty one.
    EXPECT_EQ(c.a.equals(c.b), c.want);
    EXPECT_EQ(c.b.equals(c.a), c.want);
  }
}

// Keys are in alphabetical order at each level, unlike the JSON below. The values include easily
// lost cases: a retryLimit of 0, a selector with a name but neither labels nor namespace, and an
// applied ClusterRole without a namespace.
constexpr std::string_view kOperation = R"(apiVersion: ops.velmora.io/v1alpha1
kind: Operation
metadata:
  creationTimestamp: null
  name: rotate-certificates
  namespace: default
spec:
  mode: Pipeline
  pipeline:
  - credentials:
    - name: registry
      secretRef:
        name: registry-creds
        namespace: velmora-system
      source: Secret
    functionRef:
      name: function-rotate
    input:
      apiVersion: rotate.fn.example.org/v1
      kind: Input
      validity: 720h
    requirements:
      requiredResources:
      - apiVersion: v1
        kind: Secret
        matchLabels:
          type: tls
        namespace: default
        requirementName: certificates
      - apiVersion: ops.velmora.io/v1alpha1
        kind: Operation
        name: previous
        requirementName: ops.velmora.io/watched-resource
      requiredSchemas:
      - apiVersion: v1
        kind: Secret
        requirementName: secret-schema
    step: rotate
  retryLimit: 0
status:
  appliedResourceRefs:
  - apiVersion: v1
    kind: Secret
    name: web-tls
    namespace: default
  - apiVersion: rbac.authorization.k8s.io/v1
    kind: ClusterRole
    name: reader
  conditions:
  - lastTransitionTime: "2024-05-01T10:00:00Z"
    message: rotated 1 certificate
    reason: PipelineSuccess
    status: "True"
    type: Succeeded
  failures: 2
  pipeline:
  - output:
      rotated: 1
    step: rotate
)";

// The same object with keys in the order of the fields() calls: a pipeline entry starts with step
// here, while in the YAML step comes last. Reordering calls in a fields() changes this text.
constexpr std::string_view kOperationJson =
    R"({"kind":"Operation","apiVersion":"ops.velmora.io/v1alpha1",)"
    R"("metadata":{"name":"rotate-certificates","namespace":"default","creationTimestamp":null},)"
    R"("spec":{"mode":"Pipeline","pipeline":[{"step":"rotate","functionRef":)"
    R"({"name":"function-rotate"},"input":{"apiVersion":"rotate.fn.example.org/v1",)"
    R"("kind":"Input","validity":"720h"},"credentials":[{"name":"registry","source":"Secret",)"
    R"("secretRef":{"name":"registry-creds","namespace":"velmora-system"}}],)"
    R"("requirements":{"requiredResources":[{"requirementName":"certificates",)"
    R"("apiVersion":"v1","kind":"Secret","matchLabels":{"type":"tls"},"namespace":"default"},)"
    R"({"requirementName":"ops.velmora.io/watched-resource","apiVersion":)"
    R"("ops.velmora.io/v1alpha1","kind":"Operation","name":"previous"}],)"
    R"("requiredSchemas":[{"requirementName":"secret-schema","apiVersion":"v1",)"
    R"("kind":"Secret"}]}}],"retryLimit":0},)"
    R"("status":{"conditions":[{"type":"Succeeded","status":"True",)"
    R"("lastTransitionTime":"2024-05-01T10:00:00Z","reason":"PipelineSuccess",)"
    R"("message":"rotated 1 certificate"}],"failures":2,)"
    R"("pipeline":[{"step":"rotate","output":{"rotated":1}}],)"
    R"("appliedResourceRefs":[{"apiVersion":"v1","kind":"Secret","namespace":"default",)"
    R"("name":"web-tls"},{"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole",)"
    R"("name":"reader"}]}})";

TEST(Operation, RoundTrip) {
  const Operation op =
      kube::testing::expect_round_trip<Operation>(VELMORA_GOREF_YAMLREF, kOperation, kOperationJson);
  EXPECT_TRUE(op.is_complete());
  ASSERT_TRUE(op.spec.retry_limit.has_value());
  // Zero must come back as a present value, since an absent limit means something different to a
  // reader of the spec.
  EXPECT_EQ(*op.spec.retry_limit, 0);
  // Index 1 is the selector that asks for the object named previous. Its YAML has no namespace
  // key, so the optional must stay absent and not turn into empty text.
  const RequiredResourceSelector& watched = op.spec.pipeline[0].requirements->required_resources[1];
  EXPECT_EQ(watched.get_name(), "previous");
  EXPECT_FALSE(watched.get_namespace().has_value());
}

TEST(Operation, WritesWhatIsAlwaysWritten) {
  // A default object has neither kind nor apiVersion to write, yet metadata, spec and status still
  // appear, as do mode and pipeline inside the spec.
  EXPECT_EQ(*kube::encode_json(Operation{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"mode":"","pipeline":null},)"
            R"("status":{}})");
  // The input gives failures as 0 and a step with nothing but its name. On writing, the 0
  // disappears, the spec step gains a functionRef with an empty name, and the status step stays as
  // it was because output is optional.
  auto op = kube::decode_json<Operation>(
      R"({"spec":{"pipeline":[{"step":"s"}]},"status":{"failures":0,"pipeline":[{"step":"s"}]}})");
  ASSERT_TRUE(op.has_value()) << op.error().text();
  EXPECT_EQ(*kube::encode_json(*op),
            R"({"metadata":{"creationTimestamp":null},"spec":{"mode":"","pipeline":)"
            R"([{"step":"s","functionRef":{"name":""}}]},"status":{"pipeline":[{"step":"s"}]}})");
}

TEST(Operation, ConditionsAndStatusEquality) {
  Operation op;
  op.set_conditions({{.type = "Succeeded", .status = "True"}});
  EXPECT_TRUE(op.is_complete());
  OperationStatus other = op.status;
  other.failures = 3;
  other.applied_resource_refs.push_back({"v1", "Secret", std::nullopt, "s"});
  // The failure count and the applied resources lie outside conditioned_status, so the two changes
  // above do not affect this comparison. Turning Succeeded from True to False below does.
  EXPECT_TRUE(other.conditioned_status.equal(op.status.conditioned_status));
  other.conditioned_status.set_conditions({{.type = "Succeeded", .status = "False"}});
  EXPECT_FALSE(other.conditioned_status.equal(op.status.conditioned_status));
}

TEST(OperationSpec, CopiesShareNothing) {
  auto source = kube::decode_yaml<Operation>(kOperation);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  const OperationSpec before = source->spec;
  OperationSpec copy = source->spec;
  // The writes go through different kinds of holder: a raw document, an optional record in a
  // nested list, a map and an optional number.
  copy.pipeline[0].input->raw.as_object()["validity"] = "24h";
  copy.pipeline[0].credentials[0].secret_ref->namespace_ = "other";
  copy.pipeline[0].requirements->required_resources[0].match_labels["type"] = "opaque";
  *copy.retry_limit = 5;
  EXPECT_TRUE(kube::equal(source->spec, before));

  OperationSpec absent;
  OperationSpec empty;
  // A default list has no value, while empty_list() has a value with no elements. Copying must
  // keep that difference, since the first is written as null and the second as [].
  empty.pipeline = kube::List<PipelineStep>::empty_list();
  const OperationSpec absent_copy = absent, empty_copy = empty;
  EXPECT_FALSE(absent_copy.pipeline.has_value());
  EXPECT_TRUE(empty_copy.pipeline.has_value());
  EXPECT_EQ(*kube::encode_json(absent_copy), R"({"mode":"","pipeline":null})");
  EXPECT_EQ(*kube::encode_json(empty_copy), R"({"mode":"","pipeline":[]})");
}

}  // namespace
}  // namespace velmora::apis::ops::v1alpha1
