/*
 * Checks the content hash of compositions and the YAML and JSON forms of compositions and their
 * revisions. The hash tests start from one small composition whose YAML is spelled out, so the
 * expected digests can be worked out by hand from the text shown. The round trips use fuller
 * texts, and the composition's YAML is used again to show that copies are independent. The digests
 * depend on each byte of the YAML written, so a change in key order, quoting or omitted fields
 * breaks them.
 */
#include "apis/apiextensions/v1/composition.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::apiextensions::v1 {
namespace {


// Labels and annotations stay absent, so each test decides on them itself. The spec must match the
// YAML text in the hash test below; a change here changes the digests expected there.
Composition composition_with_one_step() {
  Composition c;
  c.metadata.name = "xr-aws";
  c.spec.composite_type_ref = {"example.org/v1", "XR"};
  c.spec.mode = "Pipeline";
  PipelineStep step;
  step.step = "a";
  step.function_ref.name = "f";
  c.spec.pipeline.push_back(step);
  return c;
}

// Each digest is sha256sum's over the bytes shown: the YAML of the labels,
// of the annotations and of the spec, one after the other.
TEST(Composition, HashIsTheDigestOfLabelsAnnotationsAndSpecAsYaml) {
  // The YAML has its keys in alphabetical order, so functionRef comes before step although the
  // record lists step first. Fields that are unset, such as the input and the credentials, leave
  // no trace in the text.
  constexpr std::string_view kSpec =
      "compositeTypeRef:\n  apiVersion: example.org/v1\n  kind: XR\nmode: Pipeline\n"
      "pipeline:\n- functionRef:\n    name: f\n  step: a\n";
  struct Case {
    const char* name;
    kube::Map<std::string> labels, annotations;
    // Not compared with anything: it is printed when a digest differs, so the reader can digest it
    // by hand and compare.
    std::string input;  // what is digested, for the reader
    std::string_view want;
  };
  // An absent map and an empty one give different hashes, because they're written as null and {}.
  // In the third case the labels are given as tier, app but written as app, tier, so the order of
  // insertion doesn't count; the quotes around "1" keep it a text instead of a number. The last
  // case has a control character in a label, which makes writing fail and gives "unknown".
  const Case cases[] = {
      {"absent maps are null documents",
       {},
       {},
       "null\nnull\n" + std::string(kSpec),
       "d5b140e7afcf3636d8cbb2932032cfdd3be0b0b3f08f1cd341d8dbcfd54e73d6"},
      {"empty maps are empty mappings", kube::Map<std::string>::empty_map(),
       kube::Map<std::string>::empty_map(), "{}\n{}\n" + std::string(kSpec),
       "f49b7ce2e43b55f5169aca9b4ee98a36dc0c578a769ab5828e6b7556a82f4b73"},
      {"labels and annotations",
       {{"tier", "1"}, {"app", "db"}},
       {{"note", "hello"}},
       "app: db\ntier: \"1\"\nnote: hello\n" + std::string(kSpec),
       "1ee42a025c2dd5ca438be7cf0d7271cd9ee0221ba0e6e5c585a7b84d054076eb"},
      {"unicode is written as it is",
       {{"name", "caf\u00e9 \u2615"}},
       {},
       "name: caf\u00e9 \u2615\nnull\n" + std::string(kSpec),
       "9d039afdd4ea7399e2f1f53497a9ea29e807e6559bdd3f8aa21a5e5c297949a2"},
      {"a text YAML cannot carry", {{"a", "x\x7f"}}, {}, "", "unknown"},
  };
  // Each case starts from a fresh composition and replaces both maps, so that the cases share only
  // the spec.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Composition comp = composition_with_one_step();
    comp.metadata.labels = c.labels;
    comp.metadata.annotations = c.annotations;
    EXPECT_EQ(comp.hash(), c.want) << "digested: " << c.input;
  }

  // Even with nothing set, compositeTypeRef is written with two empty texts, while mode and
  // pipeline are left out. An empty composition therefore has a real digest, not "unknown".
  Composition empty;
  // sha256sum of "null\nnull\ncompositeTypeRef:\n  apiVersion: \"\"\n  kind: \"\"\n".
  EXPECT_EQ(empty.hash(), "775265aaf20123c08e3eee3fc546e69c8f0bbff595a6030600dcf90fe9dd9ef1");
}

// First the fields that must not affect the hash are changed all at once, then those that must are
// changed one at a time, so that each has to make a difference by itself.
TEST(Composition, HashIgnoresEverythingButLabelsAnnotationsAndSpec) {
  Composition a = composition_with_one_step();
  a.metadata.annotations["note"] = "x";
  Composition b = a;
  // Name, namespace, uid, generation and the kind in the type data can differ between two
  // compositions with the same content. None of them reaches the digested text.
  b.metadata.name = "other";
  b.metadata.namespace_ = "elsewhere";
  b.metadata.uid = "1234";
  b.metadata.generation = 7;
  b.type_meta.kind = "Composition";
  EXPECT_EQ(a.hash(), b.hash());

  Composition changed_annotation = a;
  changed_annotation.metadata.annotations["note"] = "y";
  Composition changed_step = a;
  changed_step.spec.pipeline[0].function_ref.name = "g";
  // The labels are absent and the annotations hold one note, so the digested text starts with
  // "null" and then "note: x". After the swap it starts with "note: x" and then "null". The hash
  // thus depends on which map an entry is in.
  Composition labels_swapped_with_annotations = a;
  std::swap(labels_swapped_with_annotations.metadata.labels,
            labels_swapped_with_annotations.metadata.annotations);
  for (const Composition* c :
       {&changed_annotation, &changed_step, &labels_swapped_with_annotations}) {
    EXPECT_NE(c->hash(), a.hash());
    // "unknown" would also differ from the first hash, so inequality isn't enough. The length of
    // 64 and the digits show that a digest was really computed.
    EXPECT_EQ(c->hash().size(), 64u);
    EXPECT_EQ(c->hash().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// The first step fills in all its optional parts and the second has none, which covers both forms.
// One credential has a secretRef and the other does not; one required resource is chosen by labels
// and the other by name. The |- block ends without a line break, so the template text in the JSON
// ends at "Instance".
constexpr std::string_view kComposition = R"(apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  creationTimestamp: null
  name: xpostgres-aws
spec:
  compositeTypeRef:
    apiVersion: database.example.org/v1beta1
    kind: XPostgresInstance
  mode: Pipeline
  pipeline:
  - step: render
    functionRef:
      name: function-templates
    input:
      apiVersion: templates.fn.example.org/v1
      kind: Input
      source: Inline
      template: |-
        apiVersion: rds/v1
        kind: Instance
    credentials:
    - name: database
      source: Secret
      secretRef:
        name: db-creds
        namespace: velmora-system
    - name: none
      source: None
    requirements:
      requiredResources:
      - apiVersion: v1
        kind: ConfigMap
        matchLabels:
          app: db
        namespace: default
        requirementName: settings
      - apiVersion: v1
        kind: Secret
        name: root
        requirementName: root
      requiredSchemas:
      - apiVersion: rds/v1
        kind: Instance
        requirementName: instance
  - step: ready
    functionRef:
      name: function-auto-ready
  writeConnectionSecretsToNamespace: velmora-system
)";

// In the selectors requirementName comes first, as in their fields() functions, though the YAML
// puts it last. Absent parts have no key at all: the second credential ends after its source.
constexpr std::string_view kCompositionJson =
    R"({"kind":"Composition","apiVersion":"apiextensions.velmora.io/v1",)"
    R"("metadata":{"name":"xpostgres-aws","creationTimestamp":null},)"
    R"("spec":{"compositeTypeRef":{"apiVersion":"database.example.org/v1beta1",)"
    R"("kind":"XPostgresInstance"},"mode":"Pipeline",)"
    R"("pipeline":[{"step":"render","functionRef":{"name":"function-templates"},)"
    R"("input":{"apiVersion":"templates.fn.example.org/v1","kind":"Input","source":"Inline",)"
    R"("template":"apiVersion: rds/v1\nkind: Instance"},)"
    R"("credentials":[{"name":"database","source":"Secret",)"
    R"("secretRef":{"name":"db-creds","namespace":"velmora-system"}},)"
    R"({"name":"none","source":"None"}],)"
    R"("requirements":{"requiredResources":[{"requirementName":"settings","apiVersion":"v1",)"
    R"("kind":"ConfigMap","namespace":"default","matchLabels":{"app":"db"}},)"
    R"({"requirementName":"root","apiVersion":"v1","kind":"Secret","name":"root"}],)"
    R"("requiredSchemas":[{"requirementName":"instance","apiVersion":"rds/v1",)"
    R"("kind":"Instance"}]}},)"
    R"({"step":"ready","functionRef":{"name":"function-auto-ready"}}],)"
    R"("writeConnectionSecretsToNamespace":"velmora-system"}})";

TEST(Composition, RoundTrip) {
  const auto c =
      kube::testing::expect_round_trip<Composition>(VELMORA_GOREF_YAMLREF, kComposition, kCompositionJson);
  // Stops the test before the indexing below if a step was lost in decoding.
  ASSERT_EQ(c.spec.pipeline.size(), 2u);
  // Only the first step has requirements, so only there may the optional be dereferenced. Its
  // first resource is the ConfigMap selected by labels.
  const RequiredResourceSelector& settings = c.spec.pipeline[0].requirements->required_resources[0];
  EXPECT_EQ(settings.get_namespace(), "default");
  // A selector by labels must keep its name absent; an empty text would be a present name and
  // would be written out.
  EXPECT_FALSE(settings.get_name().has_value());
  EXPECT_EQ(*settings.get_match_labels().find("app"), "db");
}

// The condition's reason is empty here and must survive the round trip, unlike the optional fields
// that are dropped when absent.
constexpr std::string_view kRevision = R"(apiVersion: apiextensions.velmora.io/v1
kind: CompositionRevision
metadata:
  creationTimestamp: null
  labels:
    velmora.io/composition-name: xpostgres-aws
  name: xpostgres-aws-1a2b3c4
spec:
  compositeTypeRef:
    apiVersion: database.example.org/v1beta1
    kind: XPostgresInstance
  mode: Pipeline
  pipeline:
  - functionRef:
      name: function-auto-ready
    step: ready
  revision: 3
status:
  conditions:
  - lastTransitionTime: "2024-05-01T10:00:00Z"
    reason: ""
    status: "True"
    type: Ready
)";

constexpr std::string_view kRevisionJson =
    R"({"kind":"CompositionRevision","apiVersion":"apiextensions.velmora.io/v1",)"
    R"("metadata":{"name":"xpostgres-aws-1a2b3c4","creationTimestamp":null,)"
    R"("labels":{"velmora.io/composition-name":"xpostgres-aws"}},)"
    R"("spec":{"compositeTypeRef":{"apiVersion":"database.example.org/v1beta1",)"
    R"("kind":"XPostgresInstance"},"mode":"Pipeline",)"
    R"("pipeline":[{"step":"ready","functionRef":{"name":"function-auto-ready"}}],)"
    R"("revision":3},)"
    R"("status":{"conditions":[{"type":"Ready","status":"True",)"
    R"("lastTransitionTime":"2024-05-01T10:00:00Z","reason":""}]}})";

// The decoded revision is kept non-const because the test goes on to change its conditions.
TEST(CompositionRevision, RoundTrip) {
  auto r =
      kube::testing::expect_round_trip<CompositionRevision>(VELMORA_GOREF_YAMLREF, kRevision, kRevisionJson);
  EXPECT_EQ(r.get_condition("Ready").status, "True");
  // The new condition has the type of the decoded one and takes its place, so the reason changes
  // from empty to "Broken" and the count stays at one.
  r.set_conditions({{.type = "Ready", .status = "False", .reason = "Broken"}});
  EXPECT_EQ(r.get_condition("Ready").reason, "Broken");
  EXPECT_EQ(r.status.conditioned_status.conditions.size(), 1u);
}

// Empty optional fields are left out, while compositeTypeRef, functionRef,
// a credential's source and a revision's number (even 0) are always written.
TEST(Composition, LeavesOutEmptyOptionalFields) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // The first case gives a credential only a name, and its source is still written as an empty
  // text. In the second, null and an empty list both mean absent and disappear. In the third, the
  // namespace is an optional that holds an empty text; it is present, so it is written.
  const Case cases[] = {
      {"composition", R"({"spec":{"pipeline":[{"step":"a","credentials":[{"name":"c"}]}]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"compositeTypeRef":)"
       R"({"apiVersion":"","kind":""},"pipeline":[{"step":"a","functionRef":{"name":""},)"
       R"("credentials":[{"name":"c","source":""}]}]}})"},
      {"step without input, credentials or requirements",
       R"({"spec":{"pipeline":[{"step":"a","functionRef":{"name":"f"},"input":null,)"
       R"("credentials":[],"requirements":null}]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"compositeTypeRef":)"
       R"({"apiVersion":"","kind":""},"pipeline":[{"step":"a","functionRef":{"name":"f"}}]}})"},
      {"a present empty namespace is written",
       R"({"spec":{"writeConnectionSecretsToNamespace":""}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"compositeTypeRef":)"
       R"({"apiVersion":"","kind":""},"writeConnectionSecretsToNamespace":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto comp = kube::decode_json<Composition>(c.json);
    // Stops before the dereference below and prints the decoding error when the input is rejected.
    ASSERT_TRUE(comp.has_value()) << comp.error().text();
    EXPECT_EQ(*kube::encode_json(*comp), c.want);
  }
  // A revision with nothing set shows the number 0 in the output, since that field has no
  // omit-empty option. Its status is an empty object because the conditions are embedded straight
  // into it and there are none.
  CompositionRevision r;
  EXPECT_EQ(*kube::encode_json(r),
            R"({"metadata":{"creationTimestamp":null},"spec":{"compositeTypeRef":)"
            R"({"apiVersion":"","kind":""},"revision":0},"status":{}})");
}

TEST(Composition, CopiesShareNothing) {
  auto source = kube::decode_yaml<Composition>(kComposition);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  // Kept to compare the source with after the edits; const, so that the test can't change it by
  // mistake.
  const Composition before = *source;
  Composition copy = *source;
  // The input is kept as raw JSON, so its object is edited directly. This and the next two edits
  // need the first step, as the second has no input, credentials or requirements.
  copy.spec.pipeline[0].input->raw.as_object()["source"] = "Environment";
  copy.spec.pipeline[0].credentials[0].secret_ref->name = "other";
  copy.spec.pipeline[0].requirements->required_resources[0].match_labels["app"] = "web";
  copy.spec.pipeline[1].step = "renamed";
  // The text has no labels, so this insertion also turns an absent map into a present one, in the
  // copy alone.
  copy.metadata.labels["new"] = "label";
  EXPECT_TRUE(kube::equal(*source, before));
  // Compares with the literal from the YAML text, so this check doesn't depend on another copy
  // being independent.
  EXPECT_EQ(source->spec.pipeline[0].input->raw.find("source")->as_string(), "Inline");
  // The edits touch both the labels and the spec, which are digested, so the two hashes must
  // differ.
  EXPECT_NE(copy.hash(), source->hash());
}

}  // namespace
}  // namespace velmora::apis::apiextensions::v1
