/*
 * Declares small command trees, builds a parser over each one, feeds it words and compares the
 * fields written, the error text and the exit status. Hooks and run methods get a Trace from the
 * parser's bindings and append to it, which makes the order of phases visible as a list of
 * strings. Many tests go through Harness, which binds those values, parses, runs the selected
 * command and turns the outcome into one status. The model tests at the end look at the node tree
 * itself: its summaries, and when its records are described.
 */
#include "platform/cli/parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>

namespace velmora::cli {
namespace {

// The log that hooks and run methods share. It reaches them as a parameter looked up by type, so a
// test whose commands ask for it has to bind one first; otherwise the call fails with "no value is
// bound" instead of running.
struct Trace {
  std::vector<std::string> events;
};

// A second bound type beside Trace, so that SetCmd::run shows two parameters being found
// independently by their types.
struct Greeting {
  std::string text;
};

// Serves as both "pkg set" and the hidden "secret", each with its own object. Neither argument is
// optional, so "pkg set k" stops with a usage error that asks for "<value>".
struct SetCmd {
  std::string key, value;
  static void describe(Record<SetCmd>& r) {
    r.arg("key", &SetCmd::key).help("Key to set.");
    r.arg("value", &SetCmd::value).help("Value to assign.");
    // The hook runs after values are applied and validated, so it can already read key: for "set k
    // v" it logs "after_apply set k" before run logs its own event.
    r.after_apply(&SetCmd::after_apply);
    r.run(&SetCmd::run);
  }
  Result<void> after_apply(Trace& t) {
    t.events.push_back("after_apply set " + key);
    return {};
  }
  Result<void> run(Trace& t, Greeting& g) {
    t.events.push_back("run set " + key + "=" + value + " " + g.text);
    return {};
  }
};

// Holds one field for each kind of value the tests need. The order of the flags in describe()
// matters: the summary test takes output and skip by index and label as the last flag.
struct BuildCmd {
  std::string output;
  std::string format;
  std::vector<std::string> skip;
  bool force = false;
  bool wait = false;
  int count = 0;
  unsigned retries = 0;
  std::vector<std::string> platforms;
  std::string path;
  std::vector<std::string> files;
  std::string a, b;
  std::map<std::string, std::string> labels;
  static void describe(Record<BuildCmd>& r) {
    // A short flag that takes a value may end a cluster: in "-fo x.vpkg", f is set as a boolean
    // and o takes the next word.
    r.flag("output", &BuildCmd::output).short_name('o').default_value("out.vpkg").help("Output.");
    r.flag("format", &BuildCmd::format).default_value("yaml").enum_values({"yaml", "json"});
    r.flag("skip", &BuildCmd::skip).env("TEST_SKIP");
    r.flag("force", &BuildCmd::force).short_name('f');
    // Only a flag marked negatable accepts the "--no-" form. "--no-wait" clears wait, while
    // "--no-force" is reported as an unknown flag because force lacks the mark.
    r.flag("wait", &BuildCmd::wait).negatable();
    r.flag("count", &BuildCmd::count).env("TEST_COUNT");
    r.flag("retries", &BuildCmd::retries);
    r.flag("platform", &BuildCmd::platforms).default_value("linux_amd64,linux_arm64");
    r.flag("path", &BuildCmd::path).path();
    // Flags that name the same group exclude each other, so "--a=1 --b=2" is a usage error, though
    // either may be given alone.
    r.flag("a", &BuildCmd::a).xor_group("ab");
    r.flag("b", &BuildCmd::b).xor_group("ab");
    r.flag("label", &BuildCmd::labels);
    // Optional, so "pkg build" parses with no files. The list takes all the remaining argument
    // words.
    r.arg("files", &BuildCmd::files).optional();
    r.run(&BuildCmd::run);
  }
  Result<void> run(Trace& t) {
    t.events.push_back("run build");
    return {};
  }
};

// Fails at a chosen point: "--mode=hook" breaks inside parse(), and "--mode=run" gets through
// parsing and breaks in run(). Leaving the flag out is a third failure, a usage error.
struct FailCmd {
  std::string mode;
  static void describe(Record<FailCmd>& r) {
    r.flag("mode", &FailCmd::mode).required();
    r.after_apply(&FailCmd::after_apply);
    r.run(&FailCmd::run);
  }
  Result<void> after_apply() {
    if (mode == "hook") return fail(Code::kInternal, "hook broke");
    return {};
  }
  Result<void> run() {
    // The status is set on the inner error and must survive the wrapping: the caller sees exit
    // status 3 and the text "running child: exit status 3".
    return std::unexpected(
        Error::wrap(Error(Code::kUnknown, "exit status 3").with_exit_status(3), "running child"));
  }
};

// Tests reach these commands by index, build as child 0 and set as child 1, so their order is part
// of the fixture. The alias also shows in paths, as in "tool pkg set (s)".
struct PkgCmd {
  BuildCmd build;
  SetCmd set;
  static void describe(Record<PkgCmd>& r) {
    r.command("build", &PkgCmd::build).help("Build a package.");
    r.command("set", &PkgCmd::set).help("Set a value.").alias("s");
  }
};

struct Root {
  PkgCmd pkg;
  FailCmd fail_cmd;
  SetCmd secret;
  bool verbose = false;
  std::string config;
  static void describe(Record<Root>& r) {
    r.command("pkg", &Root::pkg).help("Work with packages.");
    r.command("fail", &Root::fail_cmd).help("Fails.");
    // Hiding leaves the command out of the "expected one of" message but not out of matching.
    r.command("secret", &Root::secret).help("Hidden.").hidden();
    r.flag("config", &Root::config).env("TEST_CONFIG").placeholder("PATH").help("Config.");
    // The hook belongs to the flag, so it runs once for each time the flag stands on the line. It
    // uses the looked-up Trace directly, so one has to be bound before parse() is called.
    r.flag("verbose", &Root::verbose).help("Verbose.").before_apply([](Context& ctx) -> Result<void> {
      ctx.lookup<Trace>()->events.push_back("verbose");
      return {};
    });
  }
};

// Member order matters here. The parser is built from root in its initializer, so root must come
// first, and as members are destroyed in reverse order, root also outlives the parser as
// Parser::build requires.
struct Harness {
  Root root;
  Trace trace;
  Greeting greeting{"hi"};
  std::unique_ptr<Parser> parser = Parser::build(root, {.name = "tool"});
  std::ostringstream out, err;
  // Binding happens before any parse because hooks ask for the Trace during parse(), not just
  // during run().
  Harness() {
    parser->bindings().bind(trace);
    parser->bindings().bind(greeting);
  }
  // The exit status the process would end with: 0 on success.
  int run(const std::vector<std::string>& args) {
    auto ctx = parser->parse(args, out, err);
    if (!ctx) {
      // The error is kept after the parse result goes away, so a test can still read its text and
      // its ParseError payload.
      last = ctx.error();
      return errors::exit_status(*last);
    }
    // Checked before run(): the help flag ends a successful parse with a requested status, and the
    // selected command must not run then.
    if ((*ctx)->exit_requested()) return *(*ctx)->exit_requested();
    auto r = parser->run(**ctx);
    if (!r) {
      last = r.error();
      return errors::exit_status(*last);
    }
    return 0;
  }
  std::string message() const { return last ? last->text() : ""; }
  std::optional<Error> last;
};

// The context of an error is the deepest command reached before matching or validation failed:
// "nope" concerns "tool", while "-x" after "pkg build" concerns "tool pkg build".
TEST(Parser, UsageErrorsCarryStatus80AndTheirContext) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string context;  // full path of the command the error concerns
  };
  // Numeric rows sit just outside the types: 2147483648 is one above the largest int and
  // 4294967296 one above the largest unsigned. In "--retries -1" the word after the flag is taken
  // as its value despite the hyphen, so the complaint is about the number and not about an unknown
  // flag.
  const Case cases[] = {
      {{}, R"(expected one of "pkg", "fail")", "tool"},
      {{"pkg"}, R"(expected one of "build", "set")", "tool pkg"},
      {{"nope"}, "unexpected argument nope", "tool"},
      {{"--bogus"}, "unknown flag --bogus", "tool"},
      {{"pkg", "build", "-x"}, "unknown flag -x", "tool pkg build"},
      {{"pkg", "set", "k"}, R"(expected "<value>")", "tool pkg set (s)"},
      {{"pkg", "set", "k", "v", "extra"}, "unexpected argument extra", "tool pkg set (s)"},
      {{"pkg", "build", "--format=xml"}, R"(--format must be one of "yaml", "json" but got "xml")",
       "tool pkg build"},
      {{"fail"}, "missing flags: --mode=STRING", "tool fail"},
      {{"pkg", "build", "--count=x"}, R"(--count: expected a valid 32 bit int but got "x")",
       "tool pkg build"},
      {{"pkg", "build", "--count=2147483648"},
       R"(--count: expected a valid 32 bit int but got "2147483648")", "tool pkg build"},
      {{"pkg", "build", "--retries", "-1"}, R"(--retries: expected a valid 32 bit uint but got "-1")",
       "tool pkg build"},
      {{"pkg", "build", "--retries=+1"}, R"(--retries: expected a valid 32 bit uint but got "+1")",
       "tool pkg build"},
      {{"pkg", "build", "--retries=4294967296"},
       R"(--retries: expected a valid 32 bit uint but got "4294967296")", "tool pkg build"},
      {{"pkg", "build", "--output"}, "flag --output requires a value", "tool pkg build"},
      {{"pkg", "build", "--a=1", "--b=2"}, "--a and --b can't be used together", "tool pkg build"},
      {{"pkg", "build", "--no-force"}, "unknown flag --no-force", "tool pkg build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new harness for each row, so that neither values nor a remembered error carry over from
    // the row before.
    Harness h;
    EXPECT_EQ(h.run(c.args), 80);
    EXPECT_EQ(h.message(), c.message);
    // The assertion comes before the dereference below; when it fails, it leaves the whole test,
    // not just this row.
    ASSERT_TRUE(h.last);
    const ParseError* pe = errors::find_payload<ParseError>(*h.last);
    ASSERT_NE(pe, nullptr);
    EXPECT_TRUE(pe->usage);
    // The payload holds a plain pointer to a context owned by the parser, so it may be followed
    // only while the harness lives.
    EXPECT_EQ(pe->context->selected().full_path(), c.context);
  }
}

// Mixes the ways a value can be given. Both --skip forms add to one list, the root's --verbose is
// accepted after the subcommands, and after "--" even a word that looks like a flag becomes a
// file.
TEST(Parser, FlagsValuesAndInjection) {
  Harness h;
  ASSERT_EQ(h.run({"pkg", "build", "-fo", "x.vpkg", "--skip=a,b", "--skip", "c", "--no-wait",
                   "--verbose", "--", "--not-a-flag", "-"}),
            0)
      << h.message();
  const BuildCmd& b = h.root.pkg.build;
  EXPECT_EQ(b.output, "x.vpkg");
  EXPECT_TRUE(b.force);
  EXPECT_FALSE(b.wait);
  EXPECT_EQ(b.format, "yaml");
  EXPECT_EQ(b.skip, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(b.files, (std::vector<std::string>{"--not-a-flag", "-"}));
  // The flag's hook fires during parse(), so its event precedes the run event.
  EXPECT_EQ(h.trace.events, (std::vector<std::string>{"verbose", "run build"}));
}

// A command that extends a module's options record binds the record's fields
// as its own flags and arguments.
struct ShareOptions {
  std::string name;
  int level = 1;
};
struct ShareCmd : ShareOptions {
  bool dry = false;
  static void describe(Record<ShareCmd>& r) {
    // The field belongs to the base, so &ShareCmd::name has the type std::string ShareOptions::*.
    // The record therefore has to accept member pointers of a base class.
    r.arg("name", &ShareCmd::name).help("Name.");
    r.flag("level", &ShareCmd::level).default_value("1").help("Level.");
    r.flag("dry", &ShareCmd::dry).help("Dry.");
    r.run(&ShareCmd::run);
  }
  Result<void> run(Trace& t) {
    // Reads through the base type, as a module taking only the options record would, to show that
    // the parsed values landed there.
    const ShareOptions& o = *this;
    t.events.push_back("share " + o.name + " " + std::to_string(o.level));
    return {};
  }
};
struct ShareRoot {
  ShareCmd share;
  static void describe(Record<ShareRoot>& r) { r.command("share", &ShareRoot::share).help("Share."); }
};

// Parses twice with one parser and one root, so it also covers the reset between parses: level
// goes from 3 back to its default of 1.
TEST(Parser, FieldsOfABaseRecordBindAsTheCommandsOwn) {
  ShareRoot root;
  Trace trace;
  auto parser = Parser::build(root, {.name = "tool"});
  parser->bindings().bind(trace);
  std::ostringstream out, err;
  // The first pair spells out its type because a nested braced list, such as the second, gives the
  // loop nothing to deduce an element type from.
  for (const auto& [args, want] : {std::pair<std::vector<std::string>, std::string>{
                                       {"share", "x", "--level", "3", "--dry"}, "share x 3"},
                                   {{"share", "y"}, "share y 1"}}) {
    SCOPED_TRACE(want);
    // The log is shared by both rounds; without clearing it, the second comparison would also see
    // the first round's event.
    trace.events.clear();
    auto ctx = parser->parse(args, out, err);
    ASSERT_TRUE(ctx) << ctx.error().text();
    ASSERT_TRUE(parser->run(**ctx));
    EXPECT_EQ(trace.events, std::vector<std::string>{want});
  }
  EXPECT_FALSE(root.share.dry);  // reset to its default by the second parse
}

// Short flags are letters: a word of a hyphen and another character is a
// value, so a list of sources may begin with standard input.
TEST(Parser, AHyphenBeforeANonLetterStartsAValue) {
  Harness h;
  ASSERT_EQ(h.run({"pkg", "build", "-,dir", "-.5", "-/x", "-7"}), 0) << h.message();
  // Four words give five files: "-,dir" is a value and is then split at its comma, while the other
  // words hold no comma and stay whole.
  EXPECT_EQ(h.root.pkg.build.files, (std::vector<std::string>{"-", "dir", "-.5", "-/x", "-7"}));
  // The letter after the hyphen makes "-fx" a cluster of short flags: f is known, and x is the one
  // reported.
  Harness letters;
  EXPECT_EQ(letters.run({"pkg", "build", "-fx"}), 80);
  EXPECT_EQ(letters.message(), "unknown flag -x");
}

// Entries are cut at semicolons, so the comma in "b=x,y" stays in the value. An entry is divided
// at its first equals sign, so "c=k=v" gives key c and value k=v. Repeated flags add to the same
// map.
TEST(Parser, MapFlagsSplitEntriesAtSemicolons) {
  Harness h;
  ASSERT_EQ(h.run({"pkg", "build", "--label=a=1;b=x,y", "--label", "c=k=v"}), 0) << h.message();
  EXPECT_EQ(h.root.pkg.build.labels,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "x,y"}, {"c", "k=v"}}));
}

// A backslash keeps a separator inside a piece; every other backslash is the
// value's own, a doubled one included.
TEST(Parser, ListAndMapPiecesHonourTheBackslashEscape) {
  using Labels = std::map<std::string, std::string>;
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Texts skip;
    Labels labels;
  };
  // Backslashes are read in pairs from the left. In "a\\,b" the pair stays and the comma cuts,
  // giving "a\\" and "b". In "a\\\;b" the pair stays, the third backslash escapes the semicolon
  // and is dropped, and the result is the single piece "a\\;b".
  const Case cases[] = {
      {"escaped list separator", {"--skip", R"(a\,b,c)"}, {"a,b", "c"}, {}},
      {"escaped map separator", {"--label", R"(k=a\;b;j=c)"}, {}, {{"k", "a;b"}, {"j", "c"}}},
      {"the other flag kind's separator is plain",
       {"--label", R"(k=A=1\,C=2)", "--skip", R"(x\;y)"},
       {R"(x\;y)"},
       {{"k", R"(A=1\,C=2)"}}},
      {"a doubled backslash stays, and the separator after it cuts",
       {"--skip", R"(a\\,b)"},
       {R"(a\\)", "b"},
       {}},
      {"a doubled backslash, then an escaped separator",
       {"--label", R"(k=a\\\;b)"},
       {},
       {{"k", R"(a\\;b)"}}},
      {"a Windows path in a quoted map value",
       {"--label", R"(k="C:\\tmp";j=C:\dir\)"},
       {},
       {{"k", R"("C:\\tmp")"}, {"j", R"(C:\dir\)"}}},
      {"other backslashes are kept",
       {"--label", R"(k={"a":"x\ny\"z"})"},
       {},
       {{"k", R"({"a":"x\ny\"z"})"}}},
      {"trailing backslash is kept", {"--skip", R"(a,b\)"}, {"a", R"(b\)"}, {}},
      {"trailing backslash of a map value", {"--label", R"(k=v\)"}, {}, {{"k", R"(v\)"}}},
      {"empty pieces are dropped",
       {"--skip", ",a,,b,", "--label", ";k=v;;"},
       {"a", "b"},
       {{"k", "v"}}},
      {"an escaped separator alone is a piece", {"--skip", R"(\,)"}, {","}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<std::string> args{"pkg", "build"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(h.run(args), 0) << h.message();
    // Both fields are compared in each row, so a row that sets one flag also shows that the other
    // is left empty.
    EXPECT_EQ(h.root.pkg.build.skip, c.skip);
    EXPECT_EQ(h.root.pkg.build.labels, c.labels);
  }
}

// Gating may hide every command of a group; they still run when named, so the report
// names them rather than nothing.
TEST(Parser, AGroupOfHiddenCommandsStillSaysWhatIsExpected) {
  Harness h;
  // Commands are described lazily, so the group has no children to hide until it is expanded. The
  // later parse reuses this expanded node and so sees the changed marks.
  h.parser->model().children[0]->expand();
  for (auto& c : h.parser->model().children[0]->children) c->hidden = true;
  EXPECT_EQ(h.run({"pkg"}), 80);
  EXPECT_EQ(h.message(), R"(expected one of "build", "set")");
  Harness partly;
  partly.parser->model().children[0]->expand();
  // With one command still visible, the message lists that one alone; hidden names appear only
  // when there is nothing else to list.
  partly.parser->model().children[0]->children[0]->hidden = true;
  EXPECT_EQ(partly.run({"pkg"}), 80);
  EXPECT_EQ(partly.message(), R"(expected one of "set")");
}

// The outermost values that must still be accepted, next to the ones just beyond them that the
// usage error test rejects.
TEST(Parser, IntegersTakeTheWholeRangeOfTheirType) {
  Harness h;
  ASSERT_EQ(h.run({"pkg", "build", "--retries=4294967295", "--count=-2147483648"}), 0)
      << h.message();
  EXPECT_EQ(h.root.pkg.build.retries, 4294967295u);
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would yield a
  // wider type.
  EXPECT_EQ(h.root.pkg.build.count, -2147483647 - 1);
}

// --verbose stands once before and once after the command, and its hook runs for both, ahead of
// the after_apply hook and the run. The alias "s" selects the same command as "set".
TEST(Parser, AliasesHooksInOrderAndHiddenCommandsStillRun) {
  Harness h;
  ASSERT_EQ(h.run({"--verbose", "pkg", "s", "k", "v", "--verbose"}), 0) << h.message();
  EXPECT_EQ(h.trace.events, (std::vector<std::string>{"verbose", "verbose", "after_apply set k",
                                                      "run set k=v hi"}));
  Harness hidden;
  EXPECT_EQ(hidden.run({"secret", "a", "b"}), 0) << hidden.message();
}

// The environment supplies a value when the line gives none, and a list from it is split at commas
// like one from the line.
TEST(Parser, EnvironmentFallbacksAndTheirErrors) {
  setenv("TEST_COUNT", "7", 1);
  setenv("TEST_SKIP", "x,y", 1);
  {
    Harness h;
    ASSERT_EQ(h.run({"pkg", "build"}), 0) << h.message();
    EXPECT_EQ(h.root.pkg.build.count, 7);
    EXPECT_EQ(h.root.pkg.build.skip, (std::vector<std::string>{"x", "y"}));
  }
  {
    Harness h;
    ASSERT_EQ(h.run({"pkg", "build", "--count=9", "--skip=z"}), 0) << h.message();
    EXPECT_EQ(h.root.pkg.build.count, 9);
    // The flag replaces the environment's list and does not add to it: with TEST_SKIP at "x,y",
    // "--skip=z" leaves just z.
    EXPECT_EQ(h.root.pkg.build.skip, (std::vector<std::string>{"z"}));
  }
  setenv("TEST_COUNT", "many", 1);
  {
    Harness h;
    // The status is 1, not 80: the value is read when fields are reset, after matching, and a bad
    // environment is not a usage error. The message names the variable so the user can tell where
    // the text came from.
    EXPECT_EQ(h.run({"pkg", "build"}), 1);
    EXPECT_EQ(h.message(),
              "--count (from $TEST_COUNT): expected a valid 32 bit int but got \"many\"");
  }
  // The environment belongs to the whole process. Left set, TEST_COUNT would make later builds
  // without --count fail, and TEST_SKIP would fill lists that other tests expect to be empty.
  unsetenv("TEST_COUNT");
  unsetenv("TEST_SKIP");
}

TEST(Parser, HookAndRunErrorStatuses) {
  Harness hook;
  EXPECT_EQ(hook.run({"fail", "--mode=hook"}), 1);
  EXPECT_EQ(hook.message(), "hook broke");
  Harness child;
  EXPECT_EQ(child.run({"fail", "--mode=run"}), 3);
  EXPECT_EQ(child.message(), "running child: exit status 3");
}

// "pkg" alone is a usage error because a command is expected, yet "pkg --help" succeeds and prints
// that group's help.
TEST(Parser, HelpFlagExitsZeroButUsageErrorsComeFirst) {
  Harness h;
  EXPECT_EQ(h.run({"pkg", "--help"}), 0);
  EXPECT_NE(h.out.str().find("Usage: tool pkg <command>"), std::string::npos) << h.out.str();
  Harness bad;
  // Matching fails before any hook runs, so the help flag on the same line has no effect and
  // nothing is printed.
  EXPECT_EQ(bad.run({"--bogus", "--help"}), 80);
  EXPECT_EQ(bad.out.str(), "");
}

TEST(Parser, PathValuesExpandHomeAndBecomeAbsolute) {
  // Fixes what "~" expands to. The path then becomes "/home/someone/x/../y/", where ".." cancels x
  // and the last slash is dropped, leaving "/home/someone/y".
  setenv("HOME", "/home/someone", 1);
  Harness h;
  ASSERT_EQ(h.run({"pkg", "build", "--path=~/x/../y/"}), 0) << h.message();
  EXPECT_EQ(h.root.pkg.build.path, "/home/someone/y");
  Harness rel;
  ASSERT_EQ(rel.run({"pkg", "build", "--path=rel"}), 0);
  // The middle of the path depends on the directory the test runs in, so only its two ends are
  // checked.
  EXPECT_TRUE(rel.root.pkg.build.path.starts_with("/"));
  EXPECT_TRUE(rel.root.pkg.build.path.ends_with("/rel"));
}

// Settings a command hands whole to the module that does its work; its flags
// are bound to them through the command's member.
struct UploadSettings {
  std::string repo;
  unsigned retries = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
};

struct UploadCmd {
  UploadSettings settings;
  bool dry_run = false;
  static void describe(Record<UploadCmd>& r) {
    // The first pointer picks the command's member and the second a field inside it, so the value
    // is written straight into settings.
    r.flag("repo", &UploadCmd::settings, &UploadSettings::repo).required();
    // The default is text that goes through the same conversion as a typed value. It overrides the
    // field's own initial 0, which is why the "defaults" row expects 3.
    r.flag("retries", &UploadCmd::settings, &UploadSettings::retries).default_value("3");
    r.flag("tag", &UploadCmd::settings, &UploadSettings::tags).default_value("latest");
    r.flag("label", &UploadCmd::settings, &UploadSettings::labels);
    r.flag("dry-run", &UploadCmd::dry_run);
    r.run(&UploadCmd::run);
  }
  Result<void> run() { return {}; }
};

struct UploadRoot {
  UploadCmd upload;
  static void describe(Record<UploadRoot>& r) {
    r.command("upload", &UploadRoot::upload).help("Upload.");
  }
};

TEST(Parser, FlagsBindIntoAMembersFields) {
  using Labels = std::map<std::string, std::string>;
  using Texts = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // empty: the parse succeeds
    UploadSettings want;
    bool dry_run;
  };
  // The expected settings are listed in field order (repo, retries, tags, labels), so reordering
  // UploadSettings means reordering these rows. Rows with an error text leave them empty, since
  // they are not compared then.
  const Case cases[] = {
      {"defaults", {"upload", "--repo=r"}, "", {"r", 3, {"latest"}, {}}, false},
      {"every kind of value",
       {"upload", "--repo", "x/y", "--retries=7", "--tag=a,b", "--label", "k=v;j=w", "--dry-run"},
       "",
       {"x/y", 7, {"a", "b"}, {{"k", "v"}, {"j", "w"}}},
       true},
      {"a required one missing", {"upload"}, R"(missing flags: --repo=STRING)", {}, false},
      {"a bad value",
       {"upload", "--repo=r", "--retries=many"},
       R"(--retries: expected a valid 32 bit uint but got "many")",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRoot root;
    auto parser = Parser::build(root, {.name = "tool"});
    std::ostringstream out, err;
    auto ctx = parser->parse(c.args, out, err);
    if (!c.error.empty()) {
      ASSERT_FALSE(ctx.has_value());
      EXPECT_EQ(ctx.error().text(), c.error);
      // A row that should fail is finished once its message matches; the fields a failed parse
      // leaves behind are not part of the contract tested here.
      continue;
    }
    ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
    const UploadSettings& got = root.upload.settings;
    EXPECT_EQ(got.repo, c.want.repo);
    EXPECT_EQ(got.retries, c.want.retries);
    EXPECT_EQ(got.tags, Texts(c.want.tags));
    EXPECT_EQ(got.labels, Labels(c.want.labels));
    EXPECT_EQ(root.upload.dry_run, c.dry_run);
  }
}

// Only completion is checked for the listed lines, so any of the parser's usual statuses will do.
// They cover a word of 1,048,576 characters, empty words, bytes that are not UTF-8 and bare
// hyphens.
TEST(Parser, OddWordsNeverCrash) {
  const std::string big(1 << 20, 'a');
  const std::vector<std::vector<std::string>> lines = {
      {big}, {"--" + big}, {"pkg", "set", big, "\xff\xfe"}, {""}, {"pkg", "set", "", ""},
      {"-"}, {"--"}, {"--="}, {"-", "-"}, {"pkg", "build", "--output="},
  };
  for (const auto& args : lines) {
    Harness h;
    int status = h.run(args);
    EXPECT_TRUE(status == 0 || status == 80 || status == 1);
  }
  Harness h;
  // An empty word still counts as an argument, and bytes are passed on unchanged instead of being
  // checked as text.
  EXPECT_EQ(h.run({"pkg", "set", "", "\xff"}), 0);
  EXPECT_EQ(h.root.pkg.set.value, "\xff");
}

TEST(Model, SummariesAndPlaceholders) {
  Root root;
  auto parser = Parser::build(root, {.name = "tool"});
  Node& app = parser->model();
  // Has to come before the indexing below, because undescribed nodes have no children or flags
  // yet.
  app.expand_all();
  Node& build = *app.children[0]->children[0];
  EXPECT_EQ(app.summary(), "<command> [flags]");
  EXPECT_EQ(build.summary(), "pkg build [<files> ...] [flags]");
  EXPECT_EQ(build.flags[0]->summary(), "--output=\"out.vpkg\"");
  // Index 2 is skip, by order of declaration. Without a default the summary shows the type's
  // placeholder, and ",..." marks a list separated by commas.
  EXPECT_EQ(build.flags[2]->summary(), "--skip=STRING,...");
  // Only a single text is quoted: a list's default is its comma-separated text.
  const auto platform = std::find_if(build.flags.begin(), build.flags.end(),
                                     [](const auto& f) { return f->name == "platform"; });
  ASSERT_NE(platform, build.flags.end());
  EXPECT_EQ((*platform)->summary(), "--platform=linux_amd64,linux_arm64,...");
  EXPECT_EQ(build.flags.back()->summary(), "--label=KEY=VALUE;...");
  // config is the first flag Root declares but sits at index 1, because the parser's own help flag
  // comes ahead of it.
  EXPECT_EQ(app.flags[1]->summary(), "--config=PATH");
  EXPECT_EQ(app.children[0]->children[1]->path(), "pkg set (s)");
  EXPECT_EQ(app.children[0]->children[1]->full_path(), "tool pkg set (s)");
}

// A tree that counts how often each record's declarations are read.
struct CountedLeaf {
  std::string name;
  // Static, so one counter serves all four leaves of the tree and keeps its value between tests; a
  // test that checks it has to set it to zero first.
  static inline int described = 0;
  static void describe(Record<CountedLeaf>& r) {
    ++described;
    r.flag("name", &CountedLeaf::name).help("Name.");
    r.run(&CountedLeaf::run);
  }
  Result<void> run() { return {}; }
};

struct CountedGroup {
  CountedLeaf a, b;
  static inline int described = 0;
  static void describe(Record<CountedGroup>& r) {
    ++described;
    r.command("a", &CountedGroup::a).help("A.");
    r.command("b", &CountedGroup::b).help("B.");
  }
};

struct CountedRoot {
  CountedGroup one, two;
  static void describe(Record<CountedRoot>& r) {
    r.command("one", &CountedRoot::one).help("One.");
    r.command("two", &CountedRoot::two).help("Two.");
  }
};

// Building reads the root's declarations alone. Parsing "one b" then describes group one and leaf
// b, and leaves group two and leaf a untouched, so both counters stand at 1.
TEST(Model, CommandsAreDescribedOnlyWhenNeeded) {
  CountedLeaf::described = 0;
  CountedGroup::described = 0;
  CountedRoot root;
  auto parser = Parser::build(root, {.name = "tool"});
  EXPECT_EQ(CountedGroup::described, 0);
  EXPECT_EQ(CountedLeaf::described, 0);
  std::ostringstream out, err;
  auto ctx = parser->parse({"one", "b", "--name=x"}, out, err);
  ASSERT_TRUE(ctx) << ctx.error().text();
  EXPECT_EQ(root.one.b.name, "x");
  EXPECT_EQ(CountedGroup::described, 1);
  EXPECT_EQ(CountedLeaf::described, 1);
  // A second parse reuses what the first described.
  ASSERT_TRUE(parser->parse({"one", "b", "--name=y"}, out, err));
  EXPECT_EQ(root.one.b.name, "y");
  EXPECT_EQ(CountedLeaf::described, 1);
  // Visiting the tree describes the rest, each record once.
  int nodes = 0;
  parser->model().visit([&nodes](Node&) { ++nodes; });
  // One root, two groups and two leaves in each group: 1 + 2 + 4 = 7.
  EXPECT_EQ(nodes, 7);
  // The visit has already described everything, so this call must add nothing: the counters stay
  // at 2 groups and 4 leaves.
  parser->model().expand_all();
  EXPECT_EQ(CountedGroup::described, 2);
  EXPECT_EQ(CountedLeaf::described, 4);
}

// A listener sees the nodes expanded so far at once and every later one as it is
// expanded, after its own declarations are in.
TEST(Model, ExpansionListenersSeeEveryNodeOnceDescribed) {
  CountedRoot root;
  auto parser = Parser::build(root, {.name = "tool"});
  std::vector<std::string> seen;
  // The flag count shows when the listener is called: a leaf seen before its declarations were
  // read would report 0 flags, not 1.
  parser->model().on_expand([&seen](Node& n) {
    seen.push_back(n.full_path() + " " + std::to_string(n.flags.size()));
  });
  // The root was expanded during build, so it is reported at once. Its single flag is the parser's
  // help flag, as CountedRoot declares none.
  EXPECT_EQ(seen, (std::vector<std::string>{"tool 1"}));
  parser->model().expand_all();
  // The order is depth first, with a parent ahead of its children, and "tool" is not repeated when
  // the rest of the tree is expanded.
  EXPECT_EQ(seen, (std::vector<std::string>{"tool 1", "tool one 0", "tool one a 1",
                                            "tool one b 1", "tool two 0", "tool two a 1",
                                            "tool two b 1"}));
}

}  // namespace
}  // namespace velmora::cli
