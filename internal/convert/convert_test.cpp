/*
 * Checks the conversion, the decoding and the input reading against small YAML texts written in
 * the tests. Conversion cases build a document from a shared header, run it, and compare the
 * result as emitted text, so a mismatch prints readably. Files come from an in-memory filesystem
 * and standard input from a string reader, so the tests touch neither the disk nor the process's
 * own input.
 */
#include "internal/convert/convert.h"

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::internal::convert {
namespace {

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns one. A bad text is therefore recorded as a failure and the test goes on with a null
// value.
json::Value parse(std::string_view yaml) {
  auto v = yaml::parse(yaml);
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : json::Value();
}

// Dereferences the encoder's result unchecked, so it is meant for values known to encode.
std::string compact(const json::Value& v) { return *json::encode(v); }
// Keys sorted, as the command writes them.
std::string yaml_of(const json::Value& v) { return *yaml::emit(v); }

// Ends in a newline so that each test can append its own spec at the top level.
constexpr std::string_view kHead =
    "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata: {name: c}\n";

// The environment also holds policy.resolve and patches, which the expected text lacks: resolution
// is the one policy field copied, and the rest goes with spec.environment. The two existing steps
// must keep their order behind the new one.
TEST(ConvertToFunctionEnvelope, MovesTheEnvironmentIntoAFirstStep) {
  const json::Value in = parse(std::string(kHead) + R"(spec:
  mode: Pipeline
  environment:
    defaultData: {region: eu}
    environmentConfigs:
    - type: Reference
      ref: {name: base}
    policy: {resolution: Required, resolve: Always}
    patches:
    - type: FromCompositeFieldPath
  pipeline:
  - step: render
    functionRef: {name: function-templates}
  - step: ready
    functionRef: {name: function-ready}
)");
  auto out = convert_to_function_envelope(&in, "function-envelope");
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(*out);
  // Both sides go through the same emitter with sorted keys, so the order in which the conversion
  // inserts fields does not matter.
  EXPECT_EQ(yaml_of(**out),
            yaml_of(parse(std::string(kHead) + R"(spec:
  mode: Pipeline
  pipeline:
  - step: environment-configs
    functionRef: {name: function-envelope}
    input:
      apiVersion: environmentconfigs.fn.velmora.io/v1beta1
      kind: Input
      spec:
        defaultData: {region: eu}
        environmentConfigs:
        - type: Reference
          ref: {name: base}
        policy: {resolution: Required}
  - step: render
    functionRef: {name: function-templates}
  - step: ready
    functionRef: {name: function-ready}
)")));
}

// Presence is what counts, not content: the empty list in `environmentConfigs: []` still triggers
// a conversion and is copied as it is. The empty function_ref also exercises the default name.
TEST(ConvertToFunctionEnvelope, EachEnvironmentFieldAloneIsEnough) {
  const std::pair<const char*, const char*> cases[] = {
      {"policy: {resolution: Optional}", R"({"policy":{"resolution":"Optional"}})"},
      {"defaultData: {a: 1}", R"({"defaultData":{"a":1}})"},
      {"environmentConfigs: []", R"({"environmentConfigs":[]})"},
  };
  for (const auto& [env, want] : cases) {
    SCOPED_TRACE(env);
    const json::Value in = parse(std::string(kHead) + "spec:\n  mode: Pipeline\n  environment: {" +
                                 env + "}\n  pipeline: []\n");
    auto out = convert_to_function_envelope(&in, "");
    ASSERT_TRUE(out && *out);
    // The source pipeline is empty, so element 0 can only be the inserted step.
    const json::Value& step = (**out).find("spec")->find("pipeline")->as_array().at(0);
    EXPECT_EQ(compact(*step.find("functionRef")), R"({"name":"function-envelope"})");
    EXPECT_EQ(compact(*step.find("input")->find("spec")), want);
  }
}

// Patches alone, a resolution that is the number 1, and an empty environment each leave nothing to
// move.
TEST(ConvertToFunctionEnvelope, NothingToConvert) {
  for (const char* env : {"{patches: [{type: FromCompositeFieldPath}]}", "{policy: {resolution: 1}}",
                          "{}"}) {
    SCOPED_TRACE(env);
    const json::Value in = parse(std::string(kHead) + "spec:\n  mode: Pipeline\n  environment: " +
                                 env + "\n  pipeline: []\n");
    auto out = convert_to_function_envelope(&in, "x");
    // Two layers are checked: the Result must hold a value, and the optional inside it must be
    // empty.
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_FALSE(*out);
  }
}

// Each document passes the checks before the one it targets, so the message shows which check
// stopped it. The last two need defaultData, even as `{}`, because without it the function returns
// early and never reaches the pipeline.
TEST(ConvertToFunctionEnvelope, Refusals) {
  const std::string resources =
      "Composition is using Resources mode, run pipeline-composition command instead";
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "GroupVersionKind is empty"},
      {"apiVersion: other.example.org/v1\nkind: Composition\n",
       "GroupVersionKind Group is not apiextensions.velmora.io"},
      {"apiVersion: apiextensions.velmora.io/v1\nkind: CompositeResourceDefinition\n",
       "GroupVersionKind Kind is not Composition"},
      {std::string(kHead) + "spec: {environment: {defaultData: {a: 1}}}\n", resources},
      {std::string(kHead) + "spec: {mode: Resources, environment: {defaultData: {a: 1}}}\n",
       resources},
      {std::string(kHead) + "spec: {mode: Pipeline, environment: {defaultData: {a: 1}}}\n",
       "failed to get pipeline: .spec.pipeline: no such field"},
      {std::string(kHead) + "spec: {mode: Pipeline, environment: {defaultData: {}}, pipeline: [1]}\n",
       "failed to get pipeline: .spec.pipeline accessor error: value is not a list of maps"},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    const json::Value in = parse(doc);
    auto out = convert_to_function_envelope(&in, "");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), want);
  }
  // A null pointer cannot be written as a YAML case, so it is tried apart from the table.
  auto none = convert_to_function_envelope(nullptr, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "input is nil");
}

TEST(DecodeObject, FirstDocumentEmptyAndKindless) {
  auto empty = decode_object("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(compact(*empty), "{}");
  auto first = decode_object("kind: A\n---\nkind: B\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(compact(*first), R"({"kind":"A"})");
  auto kindless = decode_object("a: 1\n");
  ASSERT_FALSE(kindless);
  // Searches for the part decode_object builds itself, leaving any text the codec puts around it
  // untested.
  EXPECT_NE(kindless.error().text().find("Object 'Kind' is missing in '{\"a\":1}'"),
            std::string::npos)
      << kindless.error().text();
}

// The middle of the expanded relative path depends on the working directory, so just its start and
// end are checked. The last case shows that "." segments are removed.
TEST(InputPath, KeepsTheDashAndMakesOthersAbsolute) {
  EXPECT_EQ(input_path("-"), "-");
  EXPECT_TRUE(input_path("a/b.yaml").starts_with("/")) << input_path("a/b.yaml");
  EXPECT_TRUE(input_path("a/b.yaml").ends_with("/a/b.yaml")) << input_path("a/b.yaml");
  EXPECT_EQ(input_path("/x/./y.yaml"), "/x/y.yaml");
}

TEST(ReadInput, DashReadsTheStreamAndPathsTheFilesystem) {
  auto fs = fs::new_memory_filesystem();
  fs::FileSystem& mem = *fs;
  ASSERT_TRUE(mem.write_file("/in.yaml", "kind: X\n", 0644));
  auto stdin_reader = io::string_reader("from stdin");
  auto dash = read_input(mem, "-", *stdin_reader);
  ASSERT_TRUE(dash);
  EXPECT_EQ(*dash, "from stdin");
  // The reader is passed here too, but a path other than "-" must take its content from the
  // filesystem.
  auto file = read_input(mem, "/in.yaml", *stdin_reader);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "kind: X\n");
  auto missing = read_input(mem, "/nope.yaml", *stdin_reader);
  ASSERT_FALSE(missing);
  // Fixes the wrapping prefix and leaves the filesystem's own wording open.
  EXPECT_TRUE(missing.error().text().starts_with("Unable to read inputFile: ")) << missing.error().text();
}

}  // namespace
}  // namespace velmora::internal::convert
