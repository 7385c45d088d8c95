/*
 * Tests validation end to end: YAML text becomes CRDs and resources, schema_validation runs over
 * them, and the exact output and error text are compared. The helpers build Widget CRDs from
 * schema fragments and collect both results in a RunResult. Most cases go through run(), while
 * those that look at the resources afterwards call schema_validation themselves, because it
 * changes its input. Comparing whole outputs also pins the order of the lines and the summary
 * counts.
 */
#include "internal/validate/validate.h"

#include <gtest/gtest.h>

#include "internal/load/load.h"
#include "platform/kube/codec.h"

namespace velmora::internal::validate {
namespace {

// A decoding error marks the test as failed but does not stop it; an empty CRD is returned so that
// the caller can go on.
CRD crd(std::string_view text) {
  auto c = kube::decode_yaml<CRD>(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? *c : CRD{};
}

// The objects of a YAML stream, read as the manifest loaders read them.
std::vector<kube::Unstructured> objects(std::string_view stream) {
  auto reader = io::string_reader(std::string(stream));
  auto docs = load::yaml_stream(*reader);
  EXPECT_TRUE(docs.has_value());
  // EXPECT does not leave the function, so this return keeps a failed result from being
  // dereferenced below.
  if (!docs) return {};
  auto objs = load::to_objects(*docs);
  EXPECT_TRUE(objs.has_value()) << (objs ? "" : objs.error().text());
  return objs ? *objs : std::vector<kube::Unstructured>{};
}

// A CRD of example.org/Widget whose versions have the given schemas ("" for
// a version without one).
std::string widget_crd(std::string_view name, std::vector<std::pair<std::string, std::string>> versions,
                       std::string_view kind = "Widget") {
  // Flow and block YAML are mixed, so the indentation matters: each schema fragment is pasted
  // under openAPIV3Schema and must itself start eight spaces deep.
  std::string s = "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
                  "metadata: {name: " + std::string(name) + "}\n"
                  "spec:\n  group: example.org\n  scope: Namespaced\n"
                  "  names: {kind: " + std::string(kind) + ", plural: widgets}\n  versions:\n";
  for (const auto& [v, schema] : versions) {
    s += "  - name: " + v + "\n    served: true\n    storage: true\n";
    if (!schema.empty()) s += "    schema:\n      openAPIV3Schema:\n" + schema;
  }
  return s;
}

// Each part can fail on its own: `minimum` by the OpenAPI check, size against max by the CEL rule,
// and unlisted fields by pruning. The default of 10 lets the rule work on a resource that gives no
// max.
constexpr std::string_view kWidgetSchema = R"(        type: object
        properties:
          spec:
            type: object
            x-kubernetes-validations:
            - rule: self.size <= self.max
              message: size must not exceed max
            properties:
              size: {type: integer, minimum: 0}
              max: {type: integer, default: 10}
              forProvider:
                type: object
                properties:
                  region: {type: string}
)";

struct RunResult {
  std::string out;
  std::string error;  // empty on success
};

// Parses fresh objects for each call, so the defaults and pruning of one run cannot leak into
// another. The output is returned even when validation fails, as lines are written before the
// error is known.
RunResult run(const std::vector<CRD>& crds, std::string_view resources, ValidationOptions options = {}) {
  std::vector<kube::Unstructured> objs = objects(resources);
  std::string out;
  io::StringWriter w(out);
  auto r = schema_validation(Ctx{}, objs, crds, options, w);
  return {out, r ? "" : r.error().text()};
}

// One resource for each kind of result, in an order the output must keep. The document holding
// only a comment still counts as a resource, with an empty group, version and kind, which makes
// seven in total and two missing.
TEST(SchemaValidation, ReportsEachResourceAndTheSummary) {
  const std::vector<CRD> crds = {crd(widget_crd("widgets.example.org", {{"v1", std::string(kWidgetSchema)}}))};
  RunResult r = run(crds, R"(
apiVersion: example.org/v1
kind: Widget
metadata: {name: good}
spec: {size: 3}
---
apiVersion: example.org/v1
kind: Widget
metadata: {name: typo}
spec:
  size: 3
  forProvider: {regoin: eu}
---
apiVersion: example.org/v1
kind: Widget
metadata: {name: big}
spec: {size: 11}
---
apiVersion: example.org/v1
kind: Widget
metadata: {name: negative}
spec: {size: -1, max: 5}
---
apiVersion: example.org/v1
kind: Gadget
metadata: {name: unknown}
---
# only a comment
---
apiVersion: example.org/v1
kind: Widget
metadata:
  annotations: {velmora.io/composition-resource-name: from-annotation}
spec: {size: 1}
)");
  // The big one fails the rule because 11 exceeds the default max of 10. The negative one
  // satisfies the rule, as -1 <= 5, and breaks only the minimum. The last has no name and is shown
  // by its annotation.
  EXPECT_EQ(r.out,
            "[\u2713] example.org/v1, Kind=Widget, good validated successfully\n"
            "[x] schema validation error example.org/v1, Kind=Widget, typo : "
            "spec.forProvider.regoin: Invalid value: \"regoin\": unknown field: \"regoin\"\n"
            "[x] CEL validation error example.org/v1, Kind=Widget, big : spec: Invalid value: "
            "\"object\": size must not exceed max\n"
            "[x] schema validation error example.org/v1, Kind=Widget, negative : spec.size: "
            "Invalid value: -1: spec.size in body should be greater than or equal to 0\n"
            "[!] could not find CRD/VRD for: example.org/v1, Kind=Gadget\n"
            "[!] could not find CRD/VRD for: /, Kind=\n"
            "[\u2713] example.org/v1, Kind=Widget, from-annotation validated successfully\n"
            "Total 7 resources: 2 missing schemas, 2 success cases, 3 failure cases\n");
  EXPECT_EQ(r.error, "could not validate all resources");
}

// The 1300 resources span three batches, 0 to 511, 512 to 1023 and 1024 to 1299, so the order must
// also hold across batch borders.
TEST(SchemaValidation, PackedResourcesGiveTheSameLinesAndAreFreedOnceReported) {
  const std::vector<CRD> crds = {
      crd(widget_crd("widgets.example.org", {{"v1", std::string(kWidgetSchema)}}))};
  // More resources than are written at once, every seventh failing a rule.
  std::string stream;
  for (int i = 0; i < 1300; ++i) {
    // The extra field is unknown to the schema, so every resource fails. Where i is a multiple of
    // 7, the size of 20 also breaks the rule against the default max of 10.
    stream += "---\napiVersion: example.org/v1\nkind: Widget\nmetadata: {name: w" +
              std::to_string(i) + "}\nspec: {size: " + std::to_string(i % 7 == 0 ? 20 : 3) +
              ", extra" + std::to_string(i % 3) + ": 1}\n";
  }
  for (int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    const ValidationOptions options{.jobs = jobs};
    // Parsed again for each job count, because the first overload defaults and prunes these
    // objects in place.
    std::vector<kube::Unstructured> objs = objects(stream);
    std::string want;
    io::StringWriter to_want(want);
    auto want_result = schema_validation(Ctx{}, objs, crds, options, to_want);
    // Packed from the same text, not from `objs`, which has already been changed by the run above.
    load::Objects packed(objects(stream));
    std::string got;
    io::StringWriter to_got(got);
    auto got_result = schema_validation(Ctx{}, packed, crds, options, to_got);
    EXPECT_EQ(got, want);
    // Must stop the test here, since error() is read next and needs a failed result.
    ASSERT_FALSE(got_result.has_value());
    EXPECT_EQ(got_result.error().text(), want_result.error().text());
    ASSERT_EQ(packed.size(), 1300u);
    // An entry that was taken reads back as an empty object, which shows that its content was
    // given up. The size stays 1300, so indices do not shift while workers take entries.
    for (std::size_t i = 0; i < packed.size(); ++i) {
      ASSERT_EQ(packed.at(i).value(), json::Value(json::Object())) << i;
    }
  }
}

// A broken pattern does not stop the validators from being made; it shows up only when a value is
// checked against it. Resource b has no name field, so it gets just the email format error.
TEST(SchemaValidation, APatternThatDoesNotCompileIsReportedAtTheValue) {
  const std::string schema = R"(        type: object
        properties:
          spec:
            type: object
            properties:
              name: {type: string, pattern: '[a-'}
              contact: {type: string, format: email}
)";
  const std::vector<CRD> crds = {crd(widget_crd("widgets.example.org", {{"v1", schema}}))};
  RunResult r = run(crds,
                    "apiVersion: example.org/v1\nkind: Widget\nmetadata: {name: a}\nspec: {name: x}\n---\n"
                    "apiVersion: example.org/v1\nkind: Widget\nmetadata: {name: b}\nspec: {contact: nobody}\n");
  EXPECT_EQ(r.out,
            "[x] schema validation error example.org/v1, Kind=Widget, a : spec.name: Invalid value: "
            "\"x\": spec.name in body should match '[a-, but pattern is invalid: error parsing regexp: "
            "missing closing ]: `[a-`'\n"
            "[x] schema validation error example.org/v1, Kind=Widget, b : spec.contact: Invalid value: "
            "\"nobody\": spec.contact in body must be of type email: \"nobody\"\n"
            "Total 2 resources: 0 missing schemas, 0 success cases, 2 failure cases\n");
  EXPECT_EQ(r.error, "could not validate all resources");
}

// Replacing the empty string inserts the text around every character, so length n grows to n + (n
// + 1) * n. For 3000 characters that is already 9,006,000 before the outer replace, while `ab`
// gives 8 and then 8 + 9 * 8 = 80. The short resource comes second to show that it starts with a
// full budget.
TEST(SchemaValidation, ARuleOutOfBudgetEndsThatObjectOnly) {
  const std::string schema = R"(        type: object
        properties:
          spec:
            type: object
            x-kubernetes-validations:
            - rule: self.name.replace('', self.name).replace('', self.name.replace('', self.name)).size() > 0
            properties:
              name: {type: string}
)";
  const std::vector<CRD> crds = {crd(widget_crd("widgets.example.org", {{"v1", schema}}))};
  RunResult r = run(crds, "apiVersion: example.org/v1\nkind: Widget\nmetadata: {name: long}\nspec: {name: " +
                              std::string(3000, 'x') + "}\n---\n"
                              "apiVersion: example.org/v1\nkind: Widget\nmetadata: {name: short}\nspec: {name: ab}\n");
  EXPECT_EQ(r.out,
            "[x] CEL validation error example.org/v1, Kind=Widget, long : spec: Invalid value: "
            "\"object\": validation failed due to running out of cost budget, no further validation "
            "rules will be run\n"
            "[\u2713] example.org/v1, Kind=Widget, short validated successfully\n"
            "Total 2 resources: 0 missing schemas, 1 success cases, 1 failure cases\n");
  EXPECT_EQ(r.error, "could not validate all resources");
}

// Calls schema_validation directly, since run() would discard the changed objects that are
// examined here.
TEST(SchemaValidation, DefaultsApplyBeforeValidationAndPruningBeforeCel) {
  const std::vector<CRD> crds = {crd(widget_crd("widgets.example.org", {{"v1", std::string(kWidgetSchema)}}))};
  std::vector<kube::Unstructured> objs = objects(R"(
apiVersion: example.org/v1
kind: Widget
metadata: {name: w}
spec: {size: 3, extra: 1}
)");
  std::string out;
  io::StringWriter w(out);
  // Fails because of the unknown field alone; the object is nevertheless defaulted and pruned by
  // then.
  ASSERT_FALSE(schema_validation(Ctx{}, objs, crds, {}, w).has_value());
  // The default of max is in place (so the rule passes), the unknown field gone.
  const json::Value& spec = *objs[0].value().find("spec");
  EXPECT_EQ(*spec.find("max"), json::Value(10));
  // Pruning removes the field although it is also reported as an error.
  EXPECT_EQ(spec.find("extra"), nullptr);
  EXPECT_EQ(out,
            "[x] schema validation error example.org/v1, Kind=Widget, w : spec.extra: Invalid "
            "value: \"extra\": unknown field: \"extra\"\n"
            "Total 1 resources: 0 missing schemas, 0 success cases, 1 failure cases\n");
}

// The limits of 5 and 3 lie on either side of the size 4 used throughout, so the output tells
// which CRD's validator refused it.
TEST(SchemaValidation, VersionsAndCrdsOfTheSameKind) {
  const std::string schema = "        type: object\n        properties:\n          spec:\n"
                             "            type: object\n            properties:\n"
                             "              size: {type: integer, maximum: 5}\n";
  const std::string schema2 = "        type: object\n        properties:\n          spec:\n"
                              "            type: object\n            properties:\n"
                              "              size: {type: integer, maximum: 3}\n";
  constexpr std::string_view v2 = "apiVersion: example.org/v2\nkind: Widget\nmetadata: {name: w}\nspec: {size: 4}\n";
  // Only v1 defined: a v2 resource is missing a schema, and nothing is said of defaults.
  EXPECT_EQ(run({crd(widget_crd("a", {{"v1", schema}}))}, v2).out,
            "[!] could not find CRD/VRD for: example.org/v2, Kind=Widget\n"
            "Total 1 resources: 1 missing schemas, 0 success cases, 0 failure cases\n");
  // The first CRD lacks v2, the second has it: validated against the second,
  // while defaulting, which reads the first, reports.
  RunResult r = run({crd(widget_crd("first", {{"v1", schema}})), crd(widget_crd("second", {{"v2", schema}}))}, v2);
  // The warning about defaults and the success line stand together: failed defaulting is reported
  // but not counted, so the error below is empty.
  EXPECT_EQ(r.out,
            "[!] failed to apply defaults for example.org/v2, Kind=Widget, w: no schema found for "
            "version v2 in CRD first\n"
            "[\u2713] example.org/v2, Kind=Widget, w validated successfully\n"
            "Total 1 resources: 0 missing schemas, 1 success cases, 0 failure cases\n");
  EXPECT_EQ(r.error, "");
  // Two CRDs define the same group-version-kind: two passes, one count, each
  // pass with its own errors.
  r = run({crd(widget_crd("a", {{"v2", schema}})), crd(widget_crd("b", {{"v2", schema2}}))}, v2);
  // The pass for CRD a allows 4 and adds nothing, while the pass for b refuses it. One failing
  // pass is enough to withhold the success line, and the resource counts once.
  EXPECT_EQ(r.out,
            "[x] schema validation error example.org/v2, Kind=Widget, w : spec.size: Invalid "
            "value: 4: spec.size in body should be less than or equal to 3\n"
            "Total 1 resources: 0 missing schemas, 0 success cases, 1 failure cases\n");
  // With both passes clear, the success line must appear once and not once per CRD.
  r = run({crd(widget_crd("a", {{"v2", schema}})), crd(widget_crd("b", {{"v2", schema}}))},
          "apiVersion: example.org/v2\nkind: Widget\nmetadata: {name: w}\nspec: {size: 4}\n");
  EXPECT_EQ(r.out,
            "[\u2713] example.org/v2, Kind=Widget, w validated successfully\n"
            "Total 1 resources: 0 missing schemas, 1 success cases, 0 failure cases\n");
}

TEST(SchemaValidation, MissingSchemasAndSkippedSuccesses) {
  const std::vector<CRD> crds = {crd(widget_crd("w", {{"v1", std::string(kWidgetSchema)}}))};
  constexpr std::string_view two =
      "apiVersion: example.org/v1\nkind: Widget\nmetadata: {name: a}\nspec: {size: 1}\n---\n"
      "apiVersion: example.org/v1\nkind: Nope\nmetadata: {name: b}\n";
  // By default a missing schema is only reported, so the run succeeds.
  EXPECT_EQ(run(crds, two).error, "");
  // Skipping successes hides neither the missing-schema line nor the success count in the summary.
  // The error arises from the missing schema alone, as nothing failed.
  RunResult r = run(crds, two, {.error_on_missing_schemas = true, .skip_success_results = true});
  EXPECT_EQ(r.out,
            "[!] could not find CRD/VRD for: example.org/v1, Kind=Nope\n"
            "Total 2 resources: 1 missing schemas, 1 success cases, 0 failure cases\n");
  EXPECT_EQ(r.error, "could not validate all resources, schema(s) missing");
  // With no line left to show, the summary is still written.
  r = run(crds, "apiVersion: example.org/v1\nkind: Widget\nmetadata: {name: a}\nspec: {size: 1}\n",
          {.skip_success_results = true});
  EXPECT_EQ(r.out, "Total 1 resources: 0 missing schemas, 1 success cases, 0 failure cases\n");
}

// The spec property has a description but no type, which a structural schema requires. The tables
// are built before the first resource is looked at, so the output stays empty, without even a
// summary.
TEST(SchemaValidation, ASchemaThatIsNotStructuralFailsBeforeAnyLine) {
  const std::vector<CRD> crds = {
      crd(widget_crd("w", {{"v1", "        type: object\n        properties:\n          spec: {description: x}\n"}}))};
  RunResult r = run(crds, "apiVersion: example.org/v1\nkind: Widget\nmetadata: {name: a}\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.error,
            "cannot create schema validators: properties[spec].type: Required value: must not be "
            "empty for specified object fields");
}

// All 300 resources fit in one batch, so eight workers compete for the slots of the same vector,
// and the slot order alone must give the order of the lines.
TEST(SchemaValidation, ManyThreadsWriteTheSameBytesAsOne) {
  const std::vector<CRD> crds = {crd(widget_crd("w", {{"v1", std::string(kWidgetSchema)}}))};
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    // Sizes run from -1 to 11, so some break the minimum and some the rule, while the unknown x
    // field makes every resource fail. The separator after the last one adds no resource, as the
    // total of 300 confirms.
    stream += "apiVersion: example.org/v1\nkind: Widget\nmetadata: {name: w" + std::to_string(i) +
              "}\nspec: {size: " + std::to_string(i % 13 - 1) + ", x" + std::to_string(i % 3) +
              ": 1}\n---\n";
  }
  RunResult one = run(crds, stream, {.jobs = 1});
  RunResult many = run(crds, stream, {.jobs = 8});
  EXPECT_EQ(one.out, many.out);
  EXPECT_EQ(one.error, many.error);
  EXPECT_NE(one.out.find("Total 300 resources: 0 missing schemas, 0 success cases, 300 failure cases"),
            std::string::npos);
}

// Covers the three steps in turn: the name wins over the annotation, the annotation stands in for
// a missing name, and with neither the result is empty.
TEST(SchemaValidation, ResourceNames) {
  const auto objs = objects(
      "kind: A\nmetadata: {name: alpha, annotations: {velmora.io/composition-resource-name: c}}\n---\n"
      "kind: A\nmetadata: {annotations: {velmora.io/composition-resource-name: c}}\n---\nkind: A\n");
  EXPECT_EQ(get_resource_name(objs[0]), "alpha");
  EXPECT_EQ(get_resource_name(objs[1]), "c");
  EXPECT_EQ(get_resource_name(objs[2]), "");
}

}  // namespace
}  // namespace velmora::internal::validate
