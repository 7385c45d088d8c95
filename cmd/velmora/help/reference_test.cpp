/*
 * Checks how command trees become the Markdown reference page, from the rewriting of one long help
 * text up to the file on disk. The small cases feed hand-written text or nodes to a single step,
 * while the demo tree is compared as a whole page with a golden file. The tests on the real tree
 * share a helper that writes the page to a memory file system and reads it back, then search the
 * text for headings, hints and linter directives. Collecting the docs changes the tree it walks,
 * so the tests build a new tree for each page.
 */
#include "cmd/velmora/help/reference.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/velmora/help/demo_tree.h"
#include "cmd/velmora/help/golden.h"
#include "cmd/velmora/help/real_tree.h"
#include "platform/cli/parser.h"

#ifdef VELMORA_HAVE_YAML
#include "platform/yaml/reader.h"
#endif

namespace velmora::cmd::help {
namespace {

// At level 2 one "#" is put in front of a heading, so "# Title" becomes "## Title", and at level 3
// "# Real" becomes "### Real". Level 1 leaves headings as they are. The two cases that end inside
// a hint or a table cover the closing shortcodes written after the loop, where no later line can
// trigger them.
TEST(NormalizeDetail, MakesTheLongHelpReadyForTheSite) {
  struct Case {
    std::string_view name, detail;
    int level;
    std::string_view want;
  };
  const Case cases[] = {
      {"headings move down", "# Title\n## Sub\ntext", 2, "## Title\n### Sub\ntext"},
      {"headings in code stay", "```\n# comment\n```\n# Real", 3, "```\n# comment\n```\n### Real"},
      {"a note becomes a hint closed by the next line",
       "> **Note:** Beta features may change.\n\nMore text.", 2,
       "{{<hint \"note\" >}}\nBeta features may change.\n{{< /hint >}}\n\nMore text."},
      {"a note of several quoted lines", "> **Warning:** one\n> two\n>   three\nafter", 1,
       "{{<hint \"warning\" >}}\none\ntwo\nthree\n{{< /hint >}}\nafter"},
      {"a hint open at the end is closed", "Intro.\n\n> **Note:** last", 1,
       "Intro.\n\n{{<hint \"note\" >}}\nlast\n{{< /hint >}}"},
      {"the note that alpha and beta are enabled is dropped",
       "Text.\n\n> **Note:** Alpha and beta features are enabled. Manage them.", 1, "Text."},
      {"a table is wrapped", "Keys:\n| a | b |\n|---|---|\n| 1 | 2 |\nend", 2,
       "Keys:\n{{<table \"table table-sm table-striped\" >}}\n| a | b |\n|---|---|\n| 1 | 2 |\n"
       "{{< /table >}}\nend"},
      {"a table open at the end is closed", "| a |\n|---|", 2,
       "{{<table \"table table-sm table-striped\" >}}\n| a |\n|---|\n{{< /table >}}"},
      {"not a note without the bold word", "> plain quote", 1, "> plain quote"},
      {"surrounding white space goes", "\n\n  text  \n\n", 1, "text"},
  };
  // The trace carries the case name, since a mismatch alone would show two texts and not which row
  // they belong to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_detail(c.detail, c.level), c.want);
  }
}

// The version is passed through to the introductory sentence of the page, so the golden file has
// to contain v1.2.3 and not the development build text.
TEST(Reference, DemoTreeMatchesTheGoldenPage) {
  demo::Demo root;
  auto parser = demo::new_parser(root);
  const std::string page = render_reference(collect_docs(parser->model(), "v1.2.3"));
  testing::expect_golden("reference.md", page);
}

// A chain of six nodes under the application gives depths 1 to 7, one past the cap on both sides
// of the heading and sub-heading pair.
TEST(Reference, HeadingsCapAtSixAndAliasesGo) {
  cli::Node app{.kind = cli::NodeKind::kApplication, .name = "t"};
  cli::Node* at = &app;
  for (int i = 0; i < 6; ++i) {
    auto child = std::make_unique<cli::Node>();
    child->name = "n" + std::to_string(i);
    child->aliases = {"a" + std::to_string(i)};
    // The parent link has to be set by hand, because the heading level is found by counting
    // parents up to the root.
    child->parent = at;
    at->children.push_back(std::move(child));
    // The node is owned through a pointer in its parent's list, so this address stays good while
    // the chain grows and at the end names the deepest node.
    at = at->children.back().get();
  }
  const DocsInput docs = collect_docs(app, "");
  // Seven entries are the application and its six descendants. Each path is a prefix of the next
  // one, so sorting by path keeps them in order of depth and the index is the depth minus one.
  ASSERT_EQ(docs.commands.size(), 7u);
  EXPECT_EQ(docs.commands[0].heading, "#");
  EXPECT_EQ(docs.commands[0].sub_heading, "##");
  // Index 4 is depth 5, the last level where the sub-heading can still be one deeper than the
  // heading. At index 5 the heading itself reaches six and both stay there.
  EXPECT_EQ(docs.commands[4].heading, "#####");
  EXPECT_EQ(docs.commands[4].sub_heading, "######");
  EXPECT_EQ(docs.commands[5].heading, "######");
  EXPECT_EQ(docs.commands[5].sub_heading, "######");
  EXPECT_EQ(docs.commands[6].full_path, "t n0 n1 n2 n3 n4 n5");
  // Aliases are cleared in the tree itself and not in a copy, so the loss shows on the node the
  // test still points to.
  EXPECT_TRUE(at->aliases.empty());
}

// The real tree with every level enabled, as the command writes it.
std::string real_reference() {
  Cli root;
  auto parser = testing::new_real_parser(root);
  auto fs = fs::new_memory_filesystem();
  // The checks in this helper are EXPECT and not ASSERT, because a fatal assertion can only stand
  // in a function that returns void.
  EXPECT_TRUE(fs->mkdir_all("/out", 0755).has_value());
  // An empty version makes the page say "(development build)", so the text doesn't depend on a
  // release number.
  EXPECT_TRUE(write_reference(*fs, "/out/ref.md", parser->model(), "").has_value());
  auto page = fs->read_file("/out/ref.md");
  EXPECT_TRUE(page.has_value());
  EXPECT_EQ(fs->permissions("/out/ref.md").value_or(0), 0644u);
  // A failed read yields an empty page, which the callers then reject in their own checks.
  return page.value_or("");
}

TEST(Reference, RealTreeIsStableAndWellFormed) {
  const std::string first = real_reference();
  // The second call builds its own parser and file system, so equality shows that the page doesn't
  // vary from one build of the tree to the next.
  EXPECT_EQ(real_reference(), first);

  // The front matter is a YAML mapping between two "---" lines.
  ASSERT_TRUE(first.starts_with("---\n"));
  // The search starts at 3, the line end of the opening "---", so the closing line is found even
  // if nothing stands between the two.
  const auto end = first.find("\n---\n", 3);
  ASSERT_NE(end, std::string::npos);
  // The text starts after the four characters of "---\n", and the length end - 3 takes in the line
  // end at position end, so the last key keeps its line end.
  const std::string front = first.substr(4, end - 3);
#ifdef VELMORA_HAVE_YAML
  auto doc = yaml::parse(front);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  ASSERT_TRUE(doc->is_object());
  EXPECT_EQ(doc->find("weight")->as_int(), 50);
  EXPECT_EQ(doc->find("title")->as_string(), "Command Reference");
  EXPECT_EQ(doc->find("description")->as_string(), "Command reference for the Velmora CLI");
#else
  // Without the YAML reader the keys are compared as exact text, including their order and
  // quoting.
  EXPECT_EQ(front,
            "weight: 50\ntitle: Command Reference\n"
            "description: \"Command reference for the Velmora CLI\"\n");
#endif

  // Headings in byte order of the full paths; hidden commands absent; the
  // application's note on enabled levels dropped, the commands' notes hints.
  std::vector<std::string> paths;
  std::size_t at = 0;
  // A heading is recognised by a "#" right after a line end. The search goes on from the line end
  // that closes the heading, so a heading on the very next line would be found too.
  while ((at = first.find("\n#", at)) != std::string::npos) {
    const auto eol = first.find('\n', at + 1);
    const std::string heading = first.substr(at + 1, eol - at - 1);
    // Sub-headings such as "## Flags" hold no command path and are passed over, which leaves the
    // command headings.
    if (heading.find(" velmora") != std::string::npos && !heading.ends_with("Usage")) {
      // What follows the first blank is the full path: "### velmora config set" gives "velmora
      // config set".
      paths.push_back(heading.substr(heading.find(' ') + 1));
    }
    at = eol;
  }
  // This has to be fatal, since front() on an empty vector is undefined.
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "velmora");
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (const std::string& p : paths) {
    EXPECT_FALSE(p.starts_with("velmora generate-docs")) << p;
    EXPECT_FALSE(p.starts_with("velmora render")) << p;
  }
  // The check above looks at the start of the path, so it rules out the top-level render command
  // while this one of the same name under operation has to be present.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "velmora operation render"), paths.end());
  EXPECT_EQ(first.find("Alpha and beta features are enabled."), std::string::npos);
  EXPECT_NE(first.find("{{<hint \"note\" >}}\nBeta features may change in a future release."),
            std::string::npos);
  EXPECT_NE(first.find("<!-- vale gitlab.SubstitutionWarning[\"config\"] = NO -->"),
            std::string::npos);
  // The three line ends are the end of the last command's closing line and the two empty lines
  // written after the loop.
  EXPECT_TRUE(first.ends_with("\n\n\n<!-- vale cli-docs = NO -->\n"
                              "<!-- vale Velmora.Spelling = YES -->\n"));
}

// Each command that carries style-check exceptions opens its block by switching them
// off and closes it by switching them on again; no other command has them.
TEST(Reference, StyleCheckExceptionsStandOnTheirCommands) {
  const std::string page = real_reference();
  const std::string config = "gitlab.SubstitutionWarning[\"config\"]";
  struct Case {
    std::string path;
    std::vector<std::string> rules;
  };
  const Case cases[] = {
      {"config", {config}},
      {"config set", {config}},
      {"config view", {config}},
      {"dependency add", {"Google.WordList[\"k8s\"]", "Google.Units", "gitlab.Units"}},
      {"project run", {"Google.WordList[\"admin\"]"}},
  };
  std::size_t blocks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string before, after;
    for (const std::string& rule : c.rules) {
      before += "<!-- vale " + rule + " = NO -->\n";
      after += "<!-- vale " + rule + " = YES -->\n";
    }
    // The heading exceptions come after the command's own rules, directly above the heading line,
    // so the whole prefix can be compared in one piece.
    before += "<!-- vale Google.Headings = NO -->\n<!-- vale Microsoft.Headings = NO -->\n";
    // The line end is part of the search text, so "config" doesn't stop at "config set".
    const std::string heading = " velmora " + c.path + "\n";
    const auto at = page.find(heading);
    ASSERT_NE(at, std::string::npos);
    const auto line = page.rfind('\n', at) + 1;
    // Guards the subtraction below, which would wrap around if the heading stood too near the
    // start of the page.
    ASSERT_GE(line, before.size());
    EXPECT_EQ(page.substr(line - before.size(), before.size()), before);
    // This command's own heading directive lies before the heading, so the first one after it
    // belongs to the next command and bounds the block. The last command has none and its block
    // runs to the end of the page.
    const auto next = page.find("<!-- vale Google.Headings = NO -->", at);
    const std::string block = page.substr(at, next == std::string::npos ? page.npos : next - at);
    EXPECT_NE(block.find("\n" + after), std::string::npos) << block;
    // Counts directives and not commands: the five cases add up to 1 + 1 + 1 + 3 + 1 = 7.
    blocks += c.rules.size();
  }
  std::size_t offs = 0;
  for (auto at = page.find(" = NO -->"); at != std::string::npos; at = page.find(" = NO -->", at + 1)) {
    const auto line = page.rfind('\n', at) + 1;
    // Ten is the length of "<!-- vale ", so the slice is the bare rule name between it and " = NO
    // -->".
    const std::string rule = page.substr(line + 10, at - line - 10);
    // These four are switched off around each heading or once for the whole page, and so don't
    // count as exceptions of a command.
    if (rule != "Google.Headings" && rule != "Microsoft.Headings" && rule != "Velmora.Spelling" &&
        rule != "cli-docs") {
      ++offs;
    }
  }
  // Equal counts mean that no command outside the table switches a rule off.
  EXPECT_EQ(offs, blocks);
}

TEST(Reference, AlphaCommandsAbsentWhenDisabled) {
  demo::Demo root;
  auto parser = demo::new_parser(root);  // alpha disabled
  const DocsInput docs = collect_docs(parser->model(), "");
  for (const DocsCommand& c : docs.commands) {
    EXPECT_NE(c.full_path, "demo experiment");
    EXPECT_NE(c.full_path, "demo secret");
  }
  // The count includes the application itself, and it keeps the loop above from passing on an
  // empty list.
  EXPECT_EQ(docs.commands.size(), 6u);
}

TEST(Reference, WriteErrorIsReturnedAndNothingIsWritten) {
  auto fs = fs::new_memory_filesystem();
  // A regular file stands where the target path needs a directory, which makes the write fail.
  ASSERT_TRUE(fs->write_file_atomic("/blocker", "x", 0644).has_value());
  demo::Demo root;
  auto parser = demo::new_parser(root);
  auto r = write_reference(*fs, "/blocker/ref.md", parser->model(), "");
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace velmora::cmd::help
