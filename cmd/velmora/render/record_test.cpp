// The render command records parse a command line into the render's options:
// every flag and argument lands in its own member, and the filesystem is set
// once the flags are applied.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/velmora/render/op/cmd.h"
#include "cmd/velmora/render/vr/cmd.h"
#include "platform/cli/parser.h"
#include "test/tempdir/tempdir.h"

namespace velmora::cmd::render {
namespace {

// Puts both command records under one root, as the tool's command tree would, so that a test
// passes the words after the tool's name and then reads the options straight out of the member
// whose command was given.
struct Root {
  vr::Cmd composition;
  op::Cmd operation;
  static void describe(cli::Record<Root>& r) {
    r.command("composition", &Root::composition);
    r.command("operation", &Root::operation);
  }
};

class RenderRecords : public ::testing::Test {
 protected:
  // Makes an argument that names an existing file. Paths the tests join by hand, such as the
  // functions path, are never created, and the parse is still expected to accept them.
  std::string file(const std::string& name) {
    const std::string path = dir_.path + "/" + name;
    // The unnamed stream closes at the end of this statement, so the content is on disk before the
    // path goes into a command line.
    std::ofstream(path) << "x: 1\n";
    return path;
  }
  // Parses `args` and returns the parse's error text ("" when it parsed).
  std::string parse(const std::vector<std::string>& args) {
    // The parser is built over root_ and kept in the fixture, so both outlive this call and the
    // tests can read the bound values after it returns.
    parser_ = cli::Parser::build(root_, {.name = "velmora"});
    std::ostringstream out, err;
    auto ctx = parser_->parse(args, out, err);
    return ctx ? std::string() : ctx.error().text();
  }

  test::TempDir dir_{"velmora-render-record"};
  Root root_;
  std::unique_ptr<cli::Parser> parser_;
};

TEST_F(RenderRecords, CompositionRenderBindsEveryFlagIntoItsOptions) {
  const std::string d = dir_.path;
  // Switches such as -r, -x and -c stand directly before another flag, which shows that they take
  // no value. The repeated -a shows that a list flag collects its values.
  ASSERT_EQ(parse({"composition", file("vr.yaml"), file("comp.yaml"), d + "/fns", "-r", "-x", "-o", d + "/obs",
                   "--extra-resources", d + "/extra", "-e", d + "/req", "-s", d + "/schemas", "-c",
                   "--function-credentials", d + "/creds", "-a", "k=v", "-a", "l=w", "--context-files",
                   "a.org/f=" + d + "/f.json", "--context-values", "b.org/v=1", "--cache-dir", d + "/cache",
                   "--max-concurrency", "3", "-f", d + "/project.yaml", "--timeout", "2s", "--vrd",
                   file("vrd.yaml"), "--velmora-version", "v2.0.0"}),
            "");
  const auto& o = root_.composition.options;
  EXPECT_EQ(o.composite_resource, d + "/vr.yaml");
  EXPECT_EQ(o.composition, d + "/comp.yaml");
  EXPECT_EQ(o.functions, d + "/fns");
  EXPECT_TRUE(o.include_function_results);
  EXPECT_TRUE(o.include_full_vr);
  EXPECT_EQ(o.observed_resources, d + "/obs");
  EXPECT_EQ(o.extra_resources, d + "/extra");
  EXPECT_EQ(o.required_resources, d + "/req");
  EXPECT_EQ(o.required_schemas, d + "/schemas");
  EXPECT_TRUE(o.include_context);
  EXPECT_EQ(o.function_credentials, d + "/creds");
  // Annotations stay whole strings in command line order, while the two context flags are split at
  // the equals sign: "b.org/v=1" becomes key "b.org/v" with value "1".
  EXPECT_EQ(o.function_annotations, (std::vector<std::string>{"k=v", "l=w"}));
  EXPECT_EQ(o.context_files, (std::map<std::string, std::string>{{"a.org/f", d + "/f.json"}}));
  EXPECT_EQ(o.context_values, (std::map<std::string, std::string>{{"b.org/v", "1"}}));
  EXPECT_EQ(o.cache_dir, d + "/cache");
  EXPECT_EQ(o.max_concurrency, 3u);
  EXPECT_EQ(o.project_file, d + "/project.yaml");
  EXPECT_EQ(o.timeout, std::chrono::seconds(2));
  EXPECT_EQ(o.vrd, d + "/vrd.yaml");
  EXPECT_EQ(o.engine_flags.velmora_version, "v2.0.0");
  EXPECT_TRUE(o.engine_flags.velmora_image.empty());
  EXPECT_NE(o.fs, nullptr) << "after_apply sets the filesystem";
}

TEST_F(RenderRecords, OperationRenderBindsEveryFlagIntoItsOptions) {
  const std::string d = dir_.path;
  // Here -o is a switch for the full operation, unlike in the composition command, where it takes
  // the observed resources' path. The -w after it must therefore be read as the next flag and not
  // as its value.
  ASSERT_EQ(parse({"operation", file("op.yaml"), d + "/fns", "-o", "-w", file("watched.yaml"), "-r", "-c", "-e",
                   d + "/req", "--required-schemas", d + "/schemas", "--function-credentials", d + "/creds", "-a",
                   "k=v", "--velmora-binary", file("engine")}),
            "");
  const auto& o = root_.operation.options;
  EXPECT_EQ(o.operation, d + "/op.yaml");
  EXPECT_EQ(o.functions, d + "/fns");
  EXPECT_TRUE(o.include_full_operation);
  EXPECT_EQ(o.watched_resource, d + "/watched.yaml");
  EXPECT_TRUE(o.include_function_results);
  EXPECT_TRUE(o.include_context);
  EXPECT_EQ(o.required_resources, d + "/req");
  EXPECT_EQ(o.required_schemas, d + "/schemas");
  EXPECT_EQ(o.function_credentials, d + "/creds");
  EXPECT_EQ(o.function_annotations, std::vector<std::string>{"k=v"});
  // The engine's path lands in the nested engine flags.
  EXPECT_EQ(o.engine_flags.velmora_binary, d + "/engine");
  // Defaults where nothing was given.
  EXPECT_EQ(o.max_concurrency, 8u);
  EXPECT_EQ(o.timeout, std::chrono::minutes(1));
  EXPECT_NE(o.fs, nullptr);
}

}  // namespace
}  // namespace velmora::cmd::render
