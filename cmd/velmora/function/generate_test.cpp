// `function generate` driven through the built binary in scratch projects.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/velmora/help/golden.h"
#include "test/e2e/binary.h"
#include "test/e2e/full_disk.h"
#include "test/tempdir/tempdir.h"

namespace {

namespace sfs = std::filesystem;
using velmora::cmd::help::testing::expect_golden;
using velmora::e2e::Binary;
using velmora::e2e::Outcome;

// Creates the missing parent directories first, since opening an output stream does not create
// them.
void write(const sfs::path& p, const std::string& data) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string read(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `root` and what it holds ("<dir>" for a directory).
std::map<std::string, std::string> snapshot(const sfs::path& root) {
  // The map is ordered by relative path, so two snapshots compare equal whatever order the
  // directory iteration had.
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    out[sfs::relative(e.path(), root).string()] = e.is_directory() ? "<dir>" : read(e.path());
  }
  return out;
}

// The last line of the error output: the frame prints the help before a
// failure of the set-up.
std::string last_line(const std::string& err) {
  // For "a\nb\n" the final newline is dropped and the text after the remaining one, "b", is
  // returned. With no newline left, rfind gives npos, and adding 1 wraps to 0, so the whole string
  // comes back.
  std::string s = err;
  if (s.ends_with('\n')) s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

// Holds a YAML comment and a `step` key ahead of `functionRef`, so a rewrite through the typed
// form shows up as a lost comment and reordered keys.
constexpr std::string_view kComposition = R"(apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: buckets.acme.example.org
spec:
  compositeTypeRef:
    apiVersion: acme.example.org/v1alpha1
    kind: Bucket
  mode: Pipeline
  pipeline:
  - step: render # the existing step
    functionRef:
      name: function-patch
)";

// Gives each test its own project directory with a project file and one Composition, so changes
// made by one test never reach another.
class FunctionGenerate : public ::testing::Test {
 protected:
  FunctionGenerate() {
    write(root() / "velmora-project.yaml",
          "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\n"
          "spec:\n  repository: registry.example.org/acme/demo\n");
    write(root() / "apis/buckets/composition.yaml", std::string(kComposition));
  }
  sfs::path root() const { return dir_.path; }
  Outcome run(std::vector<std::string> args) const {
    // Arguments from a test sit between the subcommand and the project flag: {"fn1"} becomes
    // `function generate fn1 --project-file=...`.
    args.insert(args.begin(), {"function", "generate"});
    args.push_back("--project-file=" + (root() / "velmora-project.yaml").string());
    return bin_.run(args);
  }

  velmora::test::TempDir dir_{"function-generate"};
  Binary bin_;
};

TEST_F(FunctionGenerate, ScaffoldsAndAddsTheStepOnce) {
  // Both rounds use the same Composition, so the second starts from the first one's result and
  // must put fn2 ahead of fn1. The expected function names join the repository path and the
  // function name: acme/demo with fn1 gives acme-demofn1.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string name = i == 0 ? "fn1" : "fn2";
    const Outcome o = run({name, "apis/buckets/composition.yaml", "--language", "kcl"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    // Progress goes to the error output, and the text is matched whole, so a changed, missing or
    // reordered stage fails here.
    EXPECT_EQ(o.err,
              "Generating schemas...\n✓ Generating schemas\nGenerating kcl function...\n"
              "✓ Generating kcl function\nWriting function files...\n✓ Writing function files\n"
              "Adding pipeline step to composition...\n✓ Adding pipeline step to composition\n");
    EXPECT_TRUE(sfs::is_regular_file(root() / "functions" / name / "main.k"));
    // read_symlink returns the stored target without resolving it. Relative to functions/fn1, the
    // two parent steps lead to the project root and then to schemas/kcl.
    EXPECT_EQ(sfs::read_symlink(root() / "functions" / name / "model"), "../../schemas/kcl");
  }
  // The comment goes, keys are sorted, and each new step comes first.
  EXPECT_EQ(read(root() / "apis/buckets/composition.yaml"),
            R"(apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: buckets.acme.example.org
spec:
  compositeTypeRef:
    apiVersion: acme.example.org/v1alpha1
    kind: Bucket
  mode: Pipeline
  pipeline:
  - functionRef:
      name: acme-demofn2
    step: fn2
  - functionRef:
      name: acme-demofn1
    step: fn1
  - functionRef:
      name: function-patch
    step: render
)");
}

TEST_F(FunctionGenerate, RefusalsWriteNothing) {
  // One file is enough to make the directory count as not empty, and the snapshots below also show
  // that its content survives.
  write(root() / "functions/taken/keep.txt", "mine\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 80 is expected for a flag value outside the accepted list, and 1 for the refusals of
  // the name, the directory and the pipeline path.
  const Case cases[] = {
      {{"fn_1"},
       1,
       "velmora: error: invalid function name \"fn_1\": a DNS-1035 label must consist of lower "
       "case alphanumeric characters or '-', start with an alphabetic character, and end with an "
       "alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for validation is "
       "'[a-z]([-a-z0-9]*[a-z0-9])?')"},
      {{"taken"},
       1,
       "velmora: error: function directory \"taken\" already exists and is not empty"},
      {{"fn1", "apis/missing.yaml"},
       1,
       "velmora: error: pipeline path \"apis/missing.yaml\" does not exist"},
      {{"fn1", "--language", "rust"},
       80,
       "velmora: error: --language must be one of \"go\", \"go-templating\", \"kcl\", \"python\" "
       "but got \"rust\""},
  };
  // Taken once, after the setup, so anything a refused case leaves behind also fails the
  // comparisons of the cases after it.
  const auto before = snapshot(root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(last_line(o.err), c.message);
    EXPECT_EQ(snapshot(root()), before);
  }
}

// A run that finds the disk full leaves the project as it found it, with no schemas
// directory it made, and the same command goes through once there is room.
TEST(FunctionGenerateFullDisk, LeavesTheProjectAsFoundForTheRetry) {
  velmora::test::TempDir scratch;
  // Skips where the mounts this test depends on cannot be made, so such a machine reports no false
  // failure.
  if (!velmora::e2e::private_disks_work(scratch.path)) {
    GTEST_SKIP() << "no private tmpfs mounts here";
  }
  const std::string project =
      "mkdir -p p/apis && printf 'apiVersion: dev.velmora.io/v1alpha1\\nkind: Project\\n"
      "metadata:\\n  name: demo\\nspec:\\n  repository: registry.example.org/acme/demo\\n' "
      "> p/velmora-project.yaml";
  // The listing expected after the failed run: directories end in a slash and files are followed
  // by their content. It has no functions or schemas entry, so leftovers of either would break the
  // match.
  const std::string found =
      "./p/\n./p/apis/\n./p/velmora-project.yaml: apiVersion: dev.velmora.io/v1alpha1\n"
      "kind: Project\nmetadata:\n  name: demo\nspec:\n  repository: "
      "registry.example.org/acme/demo\n";
  // Each language gets a new disk and a new Binary, so neither files nor the run_through setting
  // carry over.
  for (const std::string language : {"kcl", "python"}) {
    SCOPED_TRACE(language);
    velmora::test::TempDir disk;
    Binary bin;
    bin.run_through(velmora::e2e::on_full_disk(disk.path, project, 0, true));
    const Outcome o = bin.run({"function", "generate", "fn1", "--language", language,
                               "--project-file=" + disk.path + "/p/velmora-project.yaml"});
    // The output holds the failed run's status and listing, then the retry's status. This has to
    // be an ASSERT: the substr below skips the same prefix and would throw on output shorter than
    // that.
    ASSERT_TRUE(o.out.starts_with("status 1\n" + found + "status 0\n")) << o.out << o.err;
    const std::string retried = o.out.substr(("status 1\n" + found + "status 0\n").size());
    EXPECT_NE(retried.find("./p/functions/fn1/"), std::string::npos) << retried;
    EXPECT_NE(retried.find("./p/schemas/"), std::string::npos) << retried;
    // A search rather than an exact match, because the error output may carry other text around
    // the disk error.
    EXPECT_NE(o.err.find("no space left on device"), std::string::npos) << o.err;
  }
}

TEST(FunctionHelp, PagesMatchTheGoldenFiles) {
  Binary bin;
  // The first element spells out the pair type because a nested brace list gives the loop nothing
  // to deduce from; the second element then converts to that type.
  for (auto [args, golden] : {std::pair<std::vector<std::string>, const char*>{
                                  {"function", "--help"}, "function_help.txt"},
                              {{"function", "generate", "--help"}, "generate_help.txt"}}) {
    SCOPED_TRACE(golden);
    const Outcome o = bin.run(args);
    // Stops before the golden comparison when help fails, so the error output is shown instead of
    // a page mismatch.
    ASSERT_EQ(o.status, 0) << o.err;
    expect_golden(golden, o.out);
  }
}

}  // namespace
