#include "platform/cli/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/cli/parser.h"
#include "test/tempdir/tempdir.h"

namespace velmora::cli {
namespace {

// The directory the records below name in their defaults.
std::string g_dir;

struct CheckedCmd {
  std::string root, tarball, cache, out;
  std::vector<std::string> files;
  static void describe(Record<CheckedCmd>& r) {
    r.flag("root", &CheckedCmd::root).short_name('f').default_value(g_dir).env("TEST_ROOT").path();
    require_existing(*r.node().flags.back(), PathKind::kDirectory);
    r.flag("tarball", &CheckedCmd::tarball).path();
    require_existing(*r.node().flags.back(), PathKind::kFile);
    r.flag("files", &CheckedCmd::files).short_name('p');
    require_existing(*r.node().flags.back(), PathKind::kFile);
    r.flag("cache", &CheckedCmd::cache).default_value(g_dir + "/absent").path();
    require_existing(*r.node().flags.back(), PathKind::kDirectory,
                     {.default_may_be_missing = true});
    r.flag("out", &CheckedCmd::out).short_name('o').path();
    require_output_path(*r.node().flags.back());
    r.run(&CheckedCmd::run);
  }
  Result<void> run() { return {}; }
};

struct StrictCmd {
  std::string dir;
  static void describe(Record<StrictCmd>& r) {
    r.flag("dir", &StrictCmd::dir).default_value(g_dir + "/absent").path();
    require_existing(*r.node().flags.back(), PathKind::kDirectory);
    r.run(&StrictCmd::run);
  }
  Result<void> run() { return {}; }
};

struct Root {
  CheckedCmd checked;
  StrictCmd strict;
  static void describe(Record<Root>& r) {
    r.command("checked", &Root::checked).help("Checks its paths.");
    r.command("strict", &Root::strict).help("Has a default that must exist.");
  }
};

// Every miss is a usage error under the flag's long name, whether the value came from
// the line (long or short form), an environment variable or a default.
TEST(PathFlags, MissesAreUsageErrorsUnderTheLongName) {
  const test::TempDir dir("velmora-cli");
  g_dir = dir.path;
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> args;
    std::string env_root;  // TEST_ROOT, when set
    std::string message;   // empty: parses
  };
  const Case cases[] = {
      {{"checked", "-f", dir.path + "/nope"}, "",
       "--root: path \"" + dir.path + "/nope\" does not exist"},
      {{"checked", "--root", file}, "", "--root: \"" + file + "\" exists but is not a directory"},
      {{"checked"}, dir.path + "/env", "--root: path \"" + dir.path + "/env\" does not exist"},
      {{"checked", "--tarball", dir.path}, "",
       "--tarball: \"" + dir.path + "\" exists but is a directory"},
      {{"checked", "-p", file + "," + dir.path + "/gone"}, "",
       "--files: path \"" + dir.path + "/gone\" does not exist"},
      {{"checked", "--cache", dir.path + "/nope"}, "",
       "--cache: path \"" + dir.path + "/nope\" does not exist"},
      {{"checked", "-o", ""}, "", "--out: path must not be empty"},
      {{"strict"}, "", "--dir: path \"" + dir.path + "/absent\" does not exist"},
      {{"checked", "--tarball", "-", "-p", file, "-o", "new"}, "", ""},
      {{"checked"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "parses" : c.message);
    if (!c.env_root.empty()) ::setenv("TEST_ROOT", c.env_root.c_str(), 1);
    Root root;
    auto parser = Parser::build(root, {.name = "tool"});
    std::ostringstream out, err;
    auto ctx = parser->parse(c.args, out, err);
    ::unsetenv("TEST_ROOT");
    if (c.message.empty()) {
      ASSERT_TRUE(ctx) << ctx.error().text();
      continue;
    }
    ASSERT_FALSE(ctx);
    EXPECT_EQ(errors::exit_status(ctx.error()), 80);
    EXPECT_EQ(ctx.error().text(), c.message);
  }
  // "-" is kept as it is, and an output path need not exist.
  Root root;
  auto parser = Parser::build(root, {.name = "tool"});
  std::ostringstream out, err;
  ASSERT_TRUE(parser->parse({"checked", "--tarball", "-", "-o", dir.path + "/new"}, out, err));
  EXPECT_EQ(root.checked.tarball, "-");
  EXPECT_EQ(root.checked.out, dir.path + "/new");
  EXPECT_EQ(root.checked.cache, dir.path + "/absent");
}

// A list of existing files takes the backslash escape as any list does: a
// file whose name holds the separator or a backslash is one path, and the
// backslash of its name is written once.
TEST(PathFlags, ListsOfExistingFilesTakeEscapedSeparators) {
  const test::TempDir dir("velmora-cli");
  g_dir = dir.path;
  const std::string odd = dir.path + "/a,b\\c";
  const std::string plain = dir.path + "/plain";
  std::ofstream(odd) << "x";
  std::ofstream(plain) << "x";
  Root root;
  auto parser = Parser::build(root, {.name = "tool"});
  std::ostringstream out, err;
  auto ctx = parser->parse({"checked", "-p", dir.path + "/a\\,b\\c," + plain}, out, err);
  ASSERT_TRUE(ctx) << ctx.error().text();
  EXPECT_EQ(root.checked.files, (std::vector<std::string>{odd, plain}));
}

}  // namespace
}  // namespace velmora::cli
