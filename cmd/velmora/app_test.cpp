/*
 * Checks one invocation of the tool from its arguments to its exit status, along with the helpers
 * it uses on the way. The helpers are called directly, while the fixture calls run_app in this
 * process with string streams and a temporary home, so tests can compare status, output and error
 * text exactly. Settings reach a run through the configuration file in that home and through
 * environment variables, which belong to the whole process, so these tests cannot share it in
 * parallel threads. The last test drives the parser without run_app, because it has to look at
 * what a parse has bound.
 */
#include "cmd/velmora/app.h"

#include "cmd/velmora/root.h"
#include "platform/log/logger.h"
#include "test/tempdir/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::cmd {
namespace {

TEST(ConfigFlag, PreScan) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    bool fails = false;
  };
  // The scan knows nothing of the real flags. "--configuration" begins with "--config" and has no
  // "=", so the next word, "x", is its path; "--" does not stop the scan, and "--help" is taken as
  // a path like any other word. The first match decides. A missing value fails, but an empty word
  // after "--config" counts as given and yields an empty path.
  const Case cases[] = {
      {{}, ""},
      {{"version"}, ""},
      {{"--config=a.yaml", "version"}, "a.yaml"},
      {{"--config", "b.yaml"}, "b.yaml"},
      {{"--configuration", "x", "version"}, "x"},
      {{"--", "--config", "--help"}, "--help"},
      {{"--config=first", "--config=second"}, "first"},
      {{"--config"}, "", true},
      {{"--config=", "version"}, "", true},
      {{"version", "--config"}, "", true},
      {{"--config", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = config_flag(c.args);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "flag --config requires a value");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.path);
    }
  }
}

// The prefix "velmora: error: " is 16 characters wide, hence the 16 spaces before each further
// line. Both trailing breaks go before the message is split, so they leave no blank lines.
TEST(Report, IndentsFollowingLinesAndDropsTrailingBreaks) {
  EXPECT_EQ(format_report("velmora", "one\ntwo\nthree\n\n"),
            "velmora: error: one\n"
            "                two\n"
            "                three\n");
  EXPECT_EQ(format_report("velmora", "single"), "velmora: error: single\n");
  // An empty message still gets its one line, since the prefix is written before the loop looks
  // for an end.
  EXPECT_EQ(format_report("velmora", ""), "velmora: error: \n");
}

// Runs the tool in-process with a private home and no outside configuration.
class App : public ::testing::Test {
 protected:
  // Keeps the settings of whoever runs the tests out of them. A COMP_LINE left in the environment
  // would turn each run into a completion request.
  void SetUp() override {
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("VELMORA_CONFIG");
    unsetenv("COMP_LINE");
  }
  // Empties both streams first, so a test sees the text of its latest run only and must copy what
  // it wants to keep. No guard is passed, so none is started. As out_ is not std::cout, a failed
  // run cannot end with kClosedOutputStatus.
  int run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return run_app(args, out_, err_);
  }
  // Replaces any earlier file, so one test can go through several configurations. The stream is a
  // temporary that closes at the end of the statement, which puts the text on disk before the next
  // run.
  void write_config(const std::string& text) {
    std::filesystem::create_directories(home_ + "/.config/velmora");
    std::ofstream(home_ + "/.config/velmora/config.yaml") << text;
  }
  test::TempDir tmp_{"velmora-app"};
  // A second name for the path in tmp_, not a copy, so it is declared after it.
  const std::string& home_ = tmp_.path;
  std::ostringstream out_, err_;
};

// A completion request is answered from the whole command tree, whose every
// flag and argument must name a known predictor.
TEST_F(App, AnswersCompletionRequests) {
  struct Case {
    std::string line;
    std::string out;
  };
  const Case cases[] = {
      {"velmora vp", "vpkg\n"},
      {"velmora vpkg bui", "build\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    setenv("COMP_LINE", c.line.c_str(), 1);
    // The words to complete come from COMP_LINE, not from the arguments. Without that variable an
    // empty argument list ends with status 80, so a 0 here shows that the completion was answered.
    EXPECT_EQ(run({}), 0);
    // Cleared before the checks, so that no later run in this process is taken for a completion.
    unsetenv("COMP_LINE");
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(App, StatusesAndReports) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    bool help_on_out;
  };
  // The prefix tells how far a run got. "velmora: " alone comes from the scan for --config, which
  // ends with 1 before a parser exists, so even a later --help prints nothing. "velmora: error: "
  // comes after that; parse errors there give 80 and show help. With "--configuration" the scan
  // accepts "x" as the path and it is the parser that refuses the flag. The unknown flag also wins
  // over the --help behind it. The bad project name gives 1 without help.
  const Case cases[] = {
      {{}, 80,
       "velmora: error: expected one of \"cluster\", \"composition\", \"config\", "
       "\"dependency\", \"function\", \"project\", \"resource\", \"version\", \"vpkg\", "
       "\"vrd\", \"completions\"\n",
       true},
      {{"--bogus", "--help"}, 80, "velmora: error: unknown flag --bogus\n", true},
      {{"--configuration", "x", "version"}, 80, "velmora: error: unknown flag --configuration\n",
       true},
      {{"--config"}, 1, "velmora: flag --config requires a value\n", false},
      {{"--config=", "version", "--help"}, 1, "velmora: flag --config requires a value\n", false},
      {{"--help"}, 0, "", true},
      {{"vpkg", "build", "-h"}, 0, "", true},
      {{"project", "init", "My_Project"}, 1,
       "velmora: error: 'My_Project' is not a valid project name. DNS-1035 constraints: a "
       "DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
       "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
       "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_EQ(err_.str(), c.err);
    if (c.help_on_out) {
      EXPECT_TRUE(out_.str().starts_with("Usage: velmora")) << out_.str();
    } else {
      EXPECT_EQ(out_.str(), "");
    }
  }
}

// The help shown is that of the deepest command reached, here vpkg and not the root. The page ends
// with its own line break and run_app adds another, which makes the empty line.
TEST_F(App, ParseErrorPrintsHelpThenAnEmptyLine) {
  EXPECT_EQ(run({"vpkg", "nope"}), 80);
  const std::string out = out_.str();
  EXPECT_TRUE(out.starts_with("Usage: velmora vpkg <command>")) << out;
  EXPECT_TRUE(out.ends_with("\n\n")) << out;
}

// Commands are described only as far as a run needs them, and gated as they
// are: a command's page is the same however it is reached, and the line a list
// of commands gives it (which does not describe it) is its page's own help,
// under every set of enabled levels.
TEST_F(App, AHelpPageIsTheSameHoweverItIsReachedAndListedAsItsOwnHelpSays) {
  struct Levels {
    const char* config;
    std::vector<std::string> listed, unlisted;
  };
  // Beta commands are on and alpha commands off unless the file says otherwise: operation is
  // listed only with enableAlpha, and project and cluster disappear with disableBeta. The version
  // line is needed in each, as a file without it is refused.
  const Levels levels[] = {
      {"version: 1\n", {"vpkg", "project", "cluster"}, {"operation"}},
      {"version: 1\nfeatures:\n  enableAlpha: true\n", {"vpkg", "project", "operation"}, {}},
      {"version: 1\nfeatures:\n  disableBeta: true\n", {"vpkg", "composition"},
       {"project", "cluster", "operation"}},
  };
  for (const Levels& l : levels) {
    SCOPED_TRACE(l.config);
    write_config(l.config);
    ASSERT_EQ(run({"--help"}), 0) << err_.str();
    const std::string root = out_.str();
    // Unlisted commands are tried too: gating takes them out of the root list, but their own pages
    // must still answer.
    std::vector<std::string> commands = l.listed;
    commands.insert(commands.end(), l.unlisted.begin(), l.unlisted.end());
    for (const std::string& name : commands) {
      SCOPED_TRACE(name);
      std::vector<std::string> pages;
      for (const auto& args : std::vector<std::vector<std::string>>{
               {name, "--help"}, {"--help", name}, {name, "-h"}, {"--verbose", name, "--help"}}) {
        ASSERT_EQ(run(args), 0) << err_.str();
        pages.push_back(out_.str());
      }
      for (const std::string& page : pages) EXPECT_EQ(page, pages.front());
      // "Usage: ...", an empty line, then the one-line help.
      const std::string& page = pages.front();
      const auto first = page.find("\n\n");
      ASSERT_NE(first, std::string::npos) << page;
      // Skips the two line breaks at first and stops before the next one. With first at 20 and the
      // next break at 50, it takes the 28 characters from position 22.
      const std::string help = page.substr(first + 2, page.find('\n', first + 2) - first - 2);
      const bool listed = std::find(l.listed.begin(), l.listed.end(), name) != l.listed.end();
      // Names are padded to a column of 15 after an indent of two, so vpkg is followed by 11
      // spaces. A name longer than 15 would make the count wrap around to a huge number.
      const std::string line = "\n  " + name + std::string(15 - name.size(), ' ') + help + "\n";
      // Checks both directions at once: a listed command must have exactly this line, and an
      // unlisted one must not.
      EXPECT_EQ(root.find(line) != std::string::npos, listed) << line << root;
      // A group reached without a command lists its own commands as its page does.
      ASSERT_EQ(run({name}), 80);
      // The added break is the one run_app writes after the help of a parse error.
      EXPECT_EQ(out_.str(), page + "\n");
    }
  }
}

// The file has no version, which is read as 0 and refused. Loading comes before parsing, so not
// even --help gets through, and the report lacks the "error: " of later failures.
TEST_F(App, DamagedConfigurationStopsEveryInvocation) {
  write_config("features:\n  enableAlpha: true\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"config", "view"}}) {
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(err_.str(), "velmora: unsupported config version 0\n");
    EXPECT_EQ(out_.str(), "");
  }
}

}  // namespace
}  // namespace velmora::cmd

namespace velmora::cmd {
namespace {

TEST(Verbose, AnyFormInstallsTheDebugLogger) {
  // Kept only for comparing addresses. The test relies on new_nop_logger giving the same object on
  // every call; otherwise the case that expects no debug logger would fail.
  const void* nop = log::new_nop_logger().get();
  struct Case {
    std::vector<std::string> args;
    bool debug;
  };
  // Giving the flag is what counts, not its value: "--verbose=false" installs the debug logger as
  // well.
  const Case cases[] = {
      {{"config", "view"}, false},
      {{"config", "view", "--verbose"}, true},
      {{"--verbose=false", "config", "view"}, true},
      {{"config", "view", "--verbose=true"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new command tree and parser for each case, so that no flag or binding carries over from
    // the one before.
    Cli root;
    auto parser = cli::Parser::build(root, {.name = kAppName});
    parser->bindings().bind_shared<log::Logger>(log::new_nop_logger());
    std::ostringstream out, err;
    auto ctx = parser->parse(c.args, out, err);
    ASSERT_TRUE(ctx) << ctx.error().text();
    // The lookup goes through the parse's own context, where a logger installed by the flag takes
    // the place of the one bound above.
    log::Logger* bound = (*ctx)->lookup<log::Logger>();
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound != nop, c.debug);
  }
}

}  // namespace
}  // namespace velmora::cmd
