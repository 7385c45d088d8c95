// `composition generate` driven through the built binary in scratch projects
// that depend on the readiness function already, so nothing is fetched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/velmora/help/golden.h"
#include "test/e2e/binary.h"
#include "test/tempdir/tempdir.h"

namespace {

namespace sfs = std::filesystem;
using velmora::cmd::help::testing::expect_golden;
using velmora::e2e::Binary;
using velmora::e2e::Outcome;

void write_file(const sfs::path& p, const std::string& data) {
  // Parent directories come first, because opening the stream does not create them.
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The constraint differs from the >=v0.0.0 that the command records itself, so an entry it rewrote
// would show in the comparison of the project file.
constexpr std::string_view kProject = R"(apiVersion: dev.velmora.io/v1alpha1
kind: Project
metadata:
  name: demo
spec:
  repository: registry.example.org/acme/demo
  dependencies:
  - type: vpkg
    vpkg:
      apiVersion: pkg.velmora.io/v1
      kind: Function
      package: vpkg.velmora.io/velmora-contrib/function-greenlight
      version: '>=v0.1.0'
)";

// The plural equals the lower-case kind here, which lets the test tell the --plural value from the
// definition's own plural.
constexpr std::string_view kVrd = R"(apiVersion: apiextensions.velmora.io/v2
kind: CompositeResourceDefinition
metadata:
  name: postgres.db.demo
spec:
  group: db.demo
  names:
    kind: Postgres
    plural: postgres
  versions:
  - name: v1beta1
    served: true
    referenceable: true
)";

TEST(CompositionGenerate, WritesTheCompositionAndRefusesToOverwriteIt) {
  velmora::test::TempDir dir("composition-generate");
  velmora::test::TempDir cache("composition-generate-cache");
  const sfs::path root(dir.path);
  write_file(root / "velmora-project.yaml", std::string(kProject));
  write_file(root / "apis/postgres/definition.yaml", std::string(kVrd));
  Binary bin;
  bin.setenv("VELMORA_VPKG_CACHE", cache.path);
  // The arguments are kept because the same command runs twice: once to create the file and once
  // to be refused.
  const std::vector<std::string> args = {
      "composition", "generate",   "apis/postgres/definition.yaml",
      "--plural",    "postgreses", "--name",
      "aws",         "-f",         (root / "velmora-project.yaml").string()};
  const Outcome o = bin.run(args);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // Progress goes to standard error, one line at the start and one at the end of each step;
  // standard output stays empty.
  EXPECT_EQ(o.err,
            "Ensuring function-greenlight dependency...\n✓ Ensuring function-greenlight "
            "dependency\nWriting Composition...\n✓ Writing Composition\n");
  // The directory comes from --plural, not from the definition's directory, and the --name prefix
  // becomes a suffix of the file name.
  const sfs::path out = root / "apis/postgreses/composition-aws.yaml";
  // The name joins prefix, plural and group: aws, postgreses and db.demo give
  // aws.postgreses.db.demo. The API version joins the group with the referenceable version
  // v1beta1.
  EXPECT_EQ(read_file(out), R"(apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: aws.postgreses.db.demo
spec:
  compositeTypeRef:
    apiVersion: db.demo/v1beta1
    kind: Postgres
  mode: Pipeline
  pipeline:
  - functionRef:
      name: velmora-contrib-function-greenlight
    step: velmora-contrib-function-greenlight
)");
  EXPECT_EQ(read_file(root / "velmora-project.yaml"), kProject);

  // Content that the command would never write itself makes an overwrite visible in the last
  // check.
  write_file(out, "mine\n");
  const Outcome again = bin.run(args);
  EXPECT_EQ(again.status, 1);
  // The path in the message is relative to the project's APIs directory.
  EXPECT_EQ(
      again.err,
      "velmora: error: file \"postgreses/composition-aws.yaml\" already exists, use --path to "
      "specify a different output path or delete the existing file\n");
  EXPECT_EQ(read_file(out), "mine\n");
}

TEST(CompositionGenerate, HelpPageMatchesTheGoldenFile) {
  Binary bin;
  const Outcome o = bin.run({"composition", "generate", "--help"});
  ASSERT_EQ(o.status, 0) << o.err;
  expect_golden("generate_help.txt", o.out);
}

}  // namespace
