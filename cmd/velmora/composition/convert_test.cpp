// `composition convert composition-environment`, driven through the built binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/velmora/help/golden.h"
#include "platform/kube/round_trip_for_test.h"
#include "test/e2e/binary.h"
#include "test/tempdir/tempdir.h"

namespace {

namespace sfs = std::filesystem;
using velmora::cmd::help::testing::expect_golden;
using velmora::e2e::Binary;
using velmora::e2e::Outcome;

// When this is empty, the round trip through the reference YAML encoder is skipped, while the
// golden comparison still runs.
constexpr std::string_view kYamlref = VELMORA_GOREF_YAMLREF;

void write(const sfs::path& p, const std::string& data) {
  // The temporary stream is flushed and closed at the end of this statement, so a binary started
  // next reads the whole file. Binary mode keeps the bytes as given, which the exact comparisons
  // need.
  std::ofstream(p, std::ios::binary) << data;
}

std::string read(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tests derive their variants from this text by searching for exact pieces such as "mode:
// Pipeline", so rewording it here breaks the edits in Refusals.
constexpr std::string_view kComposition = R"(# the environment below moves into a function step
apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: databases
spec:
  compositeTypeRef:
    apiVersion: acme.example.org/v1
    kind: XDatabase
  mode: Pipeline
  environment:
    defaultData:
      region: eu-west-1
    environmentConfigs:
    - type: Reference
      ref:
        name: base
    policy:
      resolution: Required
    patches:
    - type: FromCompositeFieldPath
      fromFieldPath: spec.region
      toFieldPath: region
  pipeline:
  - step: render
    functionRef:
      name: function-templates
)";

class CompositionEnvironment : public ::testing::Test {
 protected:
  sfs::path dir() const { return sfs::path(tmp_.path); }
  // Puts the command words in front, so a test passes only its own arguments. The input becomes
  // the binary's standard input.
  Outcome convert(std::vector<std::string> args, const std::string& input = "") const {
    std::vector<std::string> all{"composition", "convert", "composition-environment"};
    all.insert(all.end(), args.begin(), args.end());
    return bin_.run(all, input);
  }
  velmora::test::TempDir tmp_;
  Binary bin_;
};

TEST_F(CompositionEnvironment, MovesTheEnvironmentIntoAFunctionStep) {
  write(dir() / "composition.yaml", std::string(kComposition));
  const Outcome o = convert({(dir() / "composition.yaml").string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  expect_golden("composition_environment.yaml", o.out);
  if (!kYamlref.empty()) {
    auto back = velmora::kube::testing::yamlref(kYamlref, "yaml-stream", "yaml", o.out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o.out);
  }

  // The same from standard input, and into a file that held more than that.
  write(dir() / "out.yaml", std::string(4 * o.out.size(), '#'));
  // Without a path argument the command reads standard input. The output file held four times as
  // many bytes as the result, so a write that did not truncate it would leave '#' characters
  // behind and fail the comparison below.
  const Outcome to_file = convert({"-o", (dir() / "out.yaml").string()}, std::string(kComposition));
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read(dir() / "out.yaml"), o.out);
}

TEST_F(CompositionEnvironment, FunctionReferenceFlag) {
  // An empty flag value has to fall back to the default name instead of giving a step with an
  // empty function name. The first pair is spelled out so that the type of the list can be deduced
  // from it.
  for (auto [value, want] : {std::pair{"local-envelope", "local-envelope"}, {"", "function-envelope"}}) {
    SCOPED_TRACE(value);
    const Outcome o =
        convert({"-", std::string("--function-envelope-ref=") + value}, std::string(kComposition));
    ASSERT_EQ(o.status, 0) << o.err;
    // The newline at the end of the search text makes the name match in full, not just as the
    // start of a longer one.
    EXPECT_NE(o.out.find("  - functionRef:\n      name: " + std::string(want) + "\n"), std::string::npos)
        << o.out;
  }
}

TEST_F(CompositionEnvironment, OnlyTheFirstDocumentIsConverted) {
  const Outcome o = convert({}, std::string(kComposition) + "---\n" + std::string(kComposition));
  ASSERT_EQ(o.status, 0) << o.err;
  // The output begins with a separator, and the second search starts at offset 1, so another
  // separator anywhere would mean that the second document was converted too.
  EXPECT_EQ(o.out.find("---"), 0u);
  EXPECT_EQ(o.out.find("---", 1), std::string::npos);
}

TEST_F(CompositionEnvironment, NothingToChangeWritesNothing) {
  // An environment with nothing but patches needs no function step: the command succeeds, says so
  // on standard error and does not even create the output file.
  const std::string patches_only =
      "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata: {name: c}\n"
      "spec:\n  mode: Pipeline\n  environment:\n    patches: [{type: FromCompositeFieldPath}]\n"
      "  pipeline: []\n";
  const Outcome o = convert({"-o", (dir() / "out.yaml").string()}, patches_only);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "No changes needed.\n");
  EXPECT_FALSE(sfs::exists(dir() / "out.yaml"));
}

TEST_F(CompositionEnvironment, Refusals) {
  // This content is compared again at the end, to show that no refused run given this path
  // truncated or replaced it.
  write(dir() / "out.yaml", "keep\n");
  std::string resources(kComposition);
  // The counts in these edits are the lengths of the searched texts: 14 for "mode: Pipeline", 17
  // for the whole mode line with its indentation and newline, 17 for "kind: Composition" and 24
  // for the group.
  resources.replace(resources.find("mode: Pipeline"), 14, "mode: Resources");
  std::string no_mode(kComposition);
  no_mode.erase(no_mode.find("  mode: Pipeline\n"), 17);
  std::string vrd(kComposition);
  vrd.replace(vrd.find("kind: Composition"), 17, "kind: CompositeResourceDefinition");
  std::string other(kComposition);
  other.replace(other.find("apiextensions.velmora.io"), 24, "example.org");
  // A Composition without a mode is treated like one in Resources mode, so both cases expect this
  // message.
  const std::string mode_error =
      "Error generating new Composition: Composition is using Resources mode, run "
      "pipeline-composition command instead";
  const std::pair<std::string, std::string> cases[] = {
      {resources, mode_error},
      {no_mode, mode_error},
      {vrd, "Error generating new Composition: GroupVersionKind Kind is not Composition"},
      {other, "Error generating new Composition: GroupVersionKind Group is not apiextensions.velmora.io"},
      {"", "Error generating new Composition: GroupVersionKind is empty"},
      {"metadata: {name: x}\n",
       "Unmarshalling Error: error unmarshaling JSON: while decoding JSON: Object 'Kind' is missing "
       "in '{\"metadata\":{\"name\":\"x\"}}'"},
  };
  for (const auto& [input, err] : cases) {
    SCOPED_TRACE(err);
    const Outcome o = convert({"-o", (dir() / "out.yaml").string()}, input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "velmora: error: " + err + "\n");
  }
  // No output path is given here, as the run has to fail while reading its input.
  const Outcome missing = convert({(dir() / "missing.yaml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("velmora: error: Unable to read inputFile: ")) << missing.err;
  EXPECT_EQ(read(dir() / "out.yaml"), "keep\n");
}

TEST(CompositionConvertHelp, PagesMatchTheGoldenFiles) {
  Binary bin;
  for (auto [args, golden] :
       {std::pair<std::vector<std::string>, const char*>{{"composition", "convert", "--help"},
                                                        "convert_help.txt"},
        {{"composition", "convert", "composition-environment", "--help"},
         "composition_environment_help.txt"}}) {
    SCOPED_TRACE(golden);
    const Outcome o = bin.run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    expect_golden(golden, o.out);
  }
}

}  // namespace
