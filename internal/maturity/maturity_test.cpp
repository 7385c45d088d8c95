/*
 * Gates a small command tree under different sets of enabled levels and checks the hidden mark,
 * one-line help and long help of its commands, plus the note on the application itself. The tree
 * is described lazily, so a command's children appear only once it is expanded, and lookups expand
 * nodes on their way. Gating must give the same marks whether it is set up before or after that
 * expansion. The last test parses and runs a hidden command, then checks that the list of expected
 * commands omits it.
 */
#include "internal/maturity/maturity.h"

#include <gtest/gtest.h>

#include "platform/cli/parser.h"

namespace velmora::maturity {
namespace {

struct Leaf {
  static void describe(cli::Record<Leaf>& r) { r.run(&Leaf::run); }
  Result<void> run() { return {}; }
};

// The first command has no level and takes its group's, while the second carries its own, which
// wins over the group's.
struct Group {
  Leaf plain, own_alpha;
  static void describe(cli::Record<Group>& r) {
    r.command("plain", &Group::plain).help("Plain.");
    r.command("own-alpha", &Group::own_alpha).help("Own alpha.").maturity("alpha");
  }
};

// One group type stands under no level, under beta and under alpha, so the same two commands show
// each kind of inheritance. The level of `odd` is one that no test enables.
struct Root {
  Group ga, beta, alpha;
  Leaf odd;
  static void describe(cli::Record<Root>& r) {
    r.command("ga", &Root::ga).help("GA.");
    r.command("beta", &Root::beta).help("Beta.").maturity("beta");
    r.command("alpha", &Root::alpha).help("Alpha.").maturity("alpha");
    r.command("odd", &Root::odd).help("Odd.").maturity("gamma");
  }
};

const cli::Node* find(const cli::Node& n, std::string_view path) {
  // Expansion comes before the comparison, not just before the descent: a command's note is put in
  // front of its long help only when the command itself is expanded, so a hit returned earlier
  // would lack it.
  n.expand();
  if (n.path() == path) return &n;
  for (const auto& c : n.children) {
    if (const cli::Node* hit = find(*c, path)) return hit;
  }
  return nullptr;
}

TEST(Gating, HidesAndMarksByLevel) {
  const std::string beta_note = "> **Note:** Beta features may change in a future release.\n\n";
  const std::string alpha_note =
      "> **Note:** Alpha features are experimental and may change or disappear in a future "
      "release.\n\n";
  struct Row {
    std::string path;
    bool hidden;
    std::string help, detail;
  };
  struct Case {
    const char* name;
    bool beta, alpha;
    std::vector<Row> rows;
    std::string app_note;
  };
  // The nearest level decides: "beta own-alpha" is alpha although its group is beta, and "alpha
  // plain" is alpha through its group. "odd" is hidden and marked [GAMMA], but its long help stays
  // empty because only alpha and beta have notes.
  const Case cases[] = {
      {"defaults",
       true,
       false,
       {{"ga", false, "GA.", ""},
        {"ga plain", false, "Plain.", ""},
        {"ga own-alpha", true, "[ALPHA] Own alpha.", alpha_note},
        {"beta", false, "[BETA] Beta.", beta_note},
        {"beta plain", false, "[BETA] Plain.", beta_note},
        {"alpha", true, "[ALPHA] Alpha.", alpha_note},
        {"alpha plain", true, "[ALPHA] Plain.", alpha_note},
        {"odd", true, "[GAMMA] Odd.", ""}},
       "> **Note:** Beta features are enabled. Manage enabled features with \"velmora config "
       "set\"."},
      {"all off",
       false,
       false,
       {{"ga", false, "GA.", ""}, {"beta", true, "[BETA] Beta.", beta_note},
        {"beta own-alpha", true, "[ALPHA] Own alpha.", alpha_note}},
       "> **Note:** Alpha and beta features are disabled. To enable them use \"velmora config "
       "set\"."},
      {"alpha on",
       true,
       true,
       {{"alpha plain", false, "[ALPHA] Plain.", alpha_note},
        {"ga own-alpha", false, "[ALPHA] Own alpha.", alpha_note}},
       "> **Note:** Alpha and beta features are enabled. Manage enabled features with \"velmora "
       "config set\"."},
      {"alpha only",
       false,
       true,
       {{"beta", true, "[BETA] Beta.", beta_note}, {"alpha", false, "[ALPHA] Alpha.", alpha_note}},
       "> **Note:** Alpha features are enabled. Manage enabled features with \"velmora config "
       "set\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    auto parser = cli::Parser::build(root, {.name = "velmora", .description = "Desc."});
    // Built afresh for each case, because apply() also writes the empty level into the map.
    std::map<Level, bool> enabled{{kBeta, c.beta}, {kAlpha, c.alpha}};
    apply(parser->model(), enabled);
    EXPECT_TRUE(enabled.at(""));
    EXPECT_EQ(parser->model().detail, "Desc.\n\n" + c.app_note);
    for (const Row& row : c.rows) {
      SCOPED_TRACE(row.path);
      const cli::Node* n = find(parser->model(), row.path);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->hidden, row.hidden);
      EXPECT_EQ(n->help, row.help);
      EXPECT_EQ(n->detail, row.detail);
    }
  }
}

// A command's mark and hidden state come with its parent's expansion, its note
// with its own, each once, whether the tree was described before gating or
// only after it, and in whichever order.
TEST(Gating, MarksEachCommandOnceWhenItsParentOrItselfIsDescribed) {
  const std::string beta_note = "> **Note:** Beta features may change in a future release.\n\n";
  for (bool described_first : {false, true}) {
    SCOPED_TRACE(described_first ? "described before gating" : "described after gating");
    Root root;
    auto parser = cli::Parser::build(root, {.name = "tool"});
    cli::Node& app = parser->model();
    if (described_first) app.expand_all();
    std::map<Level, bool> enabled{{kBeta, true}, {kAlpha, false}};
    apply(app, enabled);
    const cli::Node& ga = *app.children[0];
    const cli::Node& beta = *app.children[1];
    const cli::Node& alpha = *app.children[2];
    // The top level's commands are gated as listed, described or not.
    EXPECT_EQ(beta.pending == nullptr, described_first);
    EXPECT_EQ(beta.help, "[BETA] Beta.");
    EXPECT_FALSE(beta.hidden);
    EXPECT_EQ(alpha.help, "[ALPHA] Alpha.");
    EXPECT_TRUE(alpha.hidden);
    EXPECT_EQ(ga.help, "GA.");
    beta.expand();
    // The second call must change nothing; running the gating again would give "[BETA] [BETA]
    // Beta." and a doubled note.
    beta.expand();
    EXPECT_EQ(beta.help, "[BETA] Beta.");
    EXPECT_EQ(beta.detail, beta_note);
    const cli::Node& inherited = *beta.children[0];
    EXPECT_EQ(inherited.help, "[BETA] Plain.");
    ga.expand();
    const cli::Node& own_alpha = *ga.children[1];
    // Expanding `ga` marks this child without describing it, so when gating came first the child
    // is still pending here.
    EXPECT_EQ(own_alpha.pending == nullptr, described_first);
    EXPECT_EQ(own_alpha.help, "[ALPHA] Own alpha.");
    EXPECT_TRUE(own_alpha.hidden);
    // This reaches the nodes not yet expanded and passes again over those that were; neither may
    // gain a second mark.
    app.expand_all();
    EXPECT_EQ(inherited.help, "[BETA] Plain.");
    EXPECT_EQ(inherited.detail, beta_note);
    EXPECT_EQ(own_alpha.help, "[ALPHA] Own alpha.");
  }
}

TEST(Gating, HiddenCommandsStillParseAndRun) {
  Root root;
  auto parser = cli::Parser::build(root, {.name = "velmora"});
  // Alpha is absent, not false, and a missing level counts as disabled too, so "alpha plain" is
  // hidden when it is parsed below.
  std::map<Level, bool> enabled{{kBeta, false}};
  apply(parser->model(), enabled);
  std::ostringstream out, err;
  auto ctx = parser->parse({"alpha", "plain"}, out, err);
  ASSERT_TRUE(ctx) << ctx.error().text();
  EXPECT_TRUE(parser->run(**ctx));
  // ...but they are left out of the list of expected commands.
  auto missing = parser->parse({}, out, err);
  ASSERT_FALSE(missing);
  // Beta is disabled, and alpha and gamma are not in the map, so "ga" is the only command left to
  // suggest.
  EXPECT_EQ(missing.error().text(), R"(expected one of "ga")");
}

}  // namespace
}  // namespace velmora::maturity
