/*
 * Checks help pages at two levels. Some tests send whole command lines through a parser with
 * string streams as output; others call the print and collect functions directly on hand-built
 * nodes, flags and writers. Pages are compared byte for byte, with golden files or literals, so
 * blank lines and column widths count. The later tests turn to the real application: its report of
 * a command line error, and the rendering of its command tree at several widths.
 */
#include "cmd/velmora/help/printer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/velmora/app.h"
#include "cmd/velmora/help/demo_tree.h"
#include "cmd/velmora/help/golden.h"
#include "cmd/velmora/help/real_tree.h"
#include "internal/style/style.h"

namespace velmora::cmd::help {
namespace {

struct Printed {
  std::string out, err;
  int status = 0;
};

// Parses `args` against the demo tree with standard output redirected to memory.
Printed run_demo(const std::vector<std::string>& args) {
  // Declared before the parser that is built on it, so it is destroyed after it.
  demo::Demo root;
  auto parser = demo::new_parser(root);
  std::ostringstream out, err;
  Printed p;
  auto ctx = parser->parse(args, out, err);
  if (ctx) {
    // A parse that requests no exit counts as status 0; -1 below is kept for a parse that failed.
    p.status = (*ctx)->exit_requested().value_or(0);
  } else {
    p.status = -1;
  }
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(HelpPages, MatchTheGoldenPagesWhenRedirected) {
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  // The build and push cases leave out the required source and --registry, yet expect status 0 and
  // no error text: asking for help comes before the check for missing values.
  const Case cases[] = {
      {{"--help"}, "app.txt"},
      {{"package", "--help"}, "group.txt"},
      {{"package", "build", "-h"}, "leaf.txt"},
      // The help flag may stand anywhere, and aliases select the same page.
      {{"package", "--help", "p"}, "push.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const Printed p = run_demo(c.args);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    testing::expect_golden(c.golden, p.out);
  }
}

TEST(HelpPages, SummaryModeStopsAfterTheHelpLine) {
  demo::Demo root;
  auto parser = demo::new_parser(root);
  std::ostringstream out, err;
  // "src" fills the required argument, so the parse succeeds with build selected and the page can
  // be requested from its context.
  auto ctx = parser->parse({"package", "build", "src"}, out, err);
  ASSERT_TRUE(ctx.has_value());
  ASSERT_TRUE((*ctx)->print_help({.summary = true}).has_value());
  EXPECT_EQ(out.str(),
            "Usage: demo package build <source> [<extra> ...] [flags]\n"
            "\n"
            "Build a package.\n"
            "\n"
            "Run \"demo package build --help\" for more information.\n");
}

TEST(HelpPages, OptionsOmitTheUsageAndMoveFlagsLast) {
  demo::Demo root;
  auto parser = demo::new_parser(root);
  std::ostringstream out, err;
  auto ctx = parser->parse({"package", "push", "--registry", "r"}, out, err);
  ASSERT_TRUE(ctx.has_value());
  // The renderer returns its input unchanged, which keeps markdown styling out of the expected
  // text.
  HelpWriter w({.no_usage = true, .flags_last = true}, 0,
               [](std::string_view md) { return std::string(md); });
  print_command(w, parser->model(), (*ctx)->selected());
  std::ostringstream page;
  ASSERT_TRUE(w.write(page).has_value());
  // The page opens with an empty line because print_node_detail puts one before the help text and
  // no usage line precedes it. The application's flags and the command's own form two lists with
  // an empty line between them, but share one help column, set by the widest entry,
  // --registry=STRING.
  EXPECT_EQ(page.str(),
            "\n"
            "Push a package to a registry.\n"
            "\n"
            "Flags:\n"
            "  -h, --help               Show context-sensitive help.\n"
            "      --config=PATH        Path to the configuration file ($DEMO_CONFIG).\n"
            "      --verbose            Print verbose logging statements.\n"
            "\n"
            "      --registry=STRING    Registry to push to.\n");
}

TEST(HelpPages, GroupsAndTheirTitles) {
  cli::Node app;
  app.kind = cli::NodeKind::kApplication;
  app.name = "t";
  const cli::Group ops{.key = "ops", .title = "Operations:", .description = "Day-two work."};
  // The parent pointer is needed as well as the entry in children, because group and hidden
  // lookups climb through it.
  auto add = [&app](std::string name, const cli::Group* g) {
    auto n = std::make_unique<cli::Node>();
    n->name = std::move(name);
    n->help = "Help of " + n->name + ".";
    n->group = g;
    n->parent = &app;
    app.children.push_back(std::move(n));
    return app.children.back().get();
  };
  // Grouped and ungrouped commands alternate, so the result shows that "Commands:" comes first
  // although backup, a grouped command, was added before init.
  add("backup", &ops);
  add("init", nullptr);
  add("restore", &ops);
  add("status", nullptr);
  std::vector<const cli::Node*> nodes;
  for (const auto& c : app.children) nodes.push_back(c.get());
  const auto groups = collect_command_groups(nodes);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].title, "Commands:");
  EXPECT_EQ(groups[0].commands, (std::vector<const cli::Node*>{nodes[1], nodes[3]}));
  EXPECT_EQ(groups[1].title, "Operations:");
  EXPECT_EQ(groups[1].commands, (std::vector<const cli::Node*>{nodes[0], nodes[2]}));

  // A command without a group of its own is listed under its closest ancestor's.
  cli::Node nested{.name = "full", .parent = app.children[0].get()};
  // nested has no group and its parent is backup, so the lookup climbs one step to "Operations:".
  // The unused "Commands:" entry is dropped, which leaves one group.
  const auto inherited = collect_command_groups({&nested});
  ASSERT_EQ(inherited.size(), 1u);
  EXPECT_EQ(inherited[0].title, "Operations:");

  HelpWriter w({}, 0, [](std::string_view md) { return std::string(md); });
  print_app(w, app);
  std::ostringstream page;
  ASSERT_TRUE(w.write(page).has_value());
  // Each list sets its own column: four blanks after "status" in the first, four after "restore"
  // in the second. No "Run ..." line follows, since this application has no help flag.
  EXPECT_EQ(page.str(),
            "Usage: t <command>\n"
            "\n"
            "Commands:\n"
            "  init      Help of init.\n"
            "  status    Help of status.\n"
            "\n"
            "Operations:\n"
            "  Day-two work.\n"
            "\n"
            "  backup     Help of backup.\n"
            "  restore    Help of restore.\n");
}

TEST(HelpPages, FlagGroupsKeepOneListPerLevel) {
  cli::Flag a{.name = "a"}, b{.name = "b", .group = "net"}, c{.name = "c"},
      d{.name = "d", .group = "net"}, hidden{.name = "h", .hidden = true};
  // "net" has flags on the first and third levels only, and the level between leaves no empty list
  // in it. The hidden flag appears nowhere.
  const auto groups = collect_flag_groups({{&a, &b, &hidden}, {&c}, {&d}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].title, "Flags:");
  EXPECT_EQ(groups[0].flags, (std::vector<std::vector<const cli::Flag*>>{{&a}, {&c}}));
  EXPECT_EQ(groups[1].key, "net");
  EXPECT_EQ(groups[1].flags, (std::vector<std::vector<const cli::Flag*>>{{&b}, {&d}}));
}

TEST(HelpPages, CommandLineErrorPrintsThePageThenTheReport) {
  // The concerned command's page on standard output, an empty line after it, and
  // the report on standard error.
  ::setenv("VELMORA_CONFIG", "/nonexistent/velmora-help-test/config.yaml", 1);
  std::ostringstream help_out, help_err;
  // This page serves as the reference for the failing run below, so the test need not repeat its
  // text.
  ASSERT_EQ(run_app({"vpkg", "build", "--help"}, help_out, help_err), 0);
  std::ostringstream out, err;
  // A command line error exits with status 80, while the help page itself exits with 0.
  EXPECT_EQ(run_app({"vpkg", "build", "--bogus"}, out, err), 80);
  EXPECT_EQ(out.str(), help_out.str() + "\n");
  EXPECT_EQ(err.str(), "velmora: error: unknown flag --bogus\n");
  EXPECT_TRUE(out.str().starts_with("Usage: velmora vpkg build"));
}

TEST(HelpPages, EveryPageOfTheRealTreeRendersAtEveryWidth) {
  Cli root;
  auto parser = testing::new_real_parser(root);
  std::vector<const cli::Node*> nodes;
  parser->model().visit([&nodes](cli::Node& n) { nodes.push_back(&n); });
  // Without a lower bound, a visit that found no nodes would let the loops below pass without
  // checking anything.
  ASSERT_GT(nodes.size(), 30u);
  for (int width : {0, 20, 80, 120}) {
    for (const cli::Node* n : nodes) {
      SCOPED_TRACE(n->full_path() + " at " + std::to_string(width));
      // Markdown is rendered for the same width as the writer, with colours on, so styled text
      // goes through the layout as well.
      HelpWriter w({}, width, [width](std::string_view md) {
        return style::render_markdown(md, style::StyleChoice::kDark, width,
                                      term::ColorProfile::kTrueColor);
      });
      // Makes the same choice as help_printer, but keeps the writer at hand so that its lines can
      // be examined before they are written.
      if (n->kind == cli::NodeKind::kApplication) {
        print_app(w, *n);
      } else {
        print_command(w, parser->model(), *n);
      }
      // front() on an empty list is undefined, so the test has to stop here rather than go on.
      ASSERT_FALSE(w.lines().empty());
      EXPECT_TRUE(w.lines().front().starts_with("Usage: velmora"));
      std::ostringstream page;
      EXPECT_TRUE(w.write(page).has_value());
    }
  }
}

TEST(HelpPages, WriteErrorIsReturned) {
  HelpWriter w({}, 0, [](std::string_view md) { return std::string(md); });
  w.print("line");
  std::ostringstream closed;
  // The stream is already bad before the write, so the failure has to come back as a Result, the
  // same one help_printer returns to its caller.
  closed.setstate(std::ios::badbit);
  auto r = w.write(closed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kUnavailable);
}

}  // namespace
}  // namespace velmora::cmd::help
