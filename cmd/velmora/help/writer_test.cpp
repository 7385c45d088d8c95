/*
 * Compares laid-out help text with exact expected strings, so blanks and line ends count as much
 * as words. Widths are passed in directly, which keeps the results independent of the terminal the
 * tests run in, and finished pages are read from a string stream. Cell formatting is tested alone
 * first and then again as part of whole tables.
 */
#include "cmd/velmora/help/writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmora::cmd::help {
namespace {

// The check on write is not fatal because this function returns a value; a failed write would then
// also show up as a wrong page.
std::string page_of(const HelpWriter& w) {
  std::ostringstream out;
  EXPECT_TRUE(w.write(out).has_value());
  return out.str();
}

// The renderer returns its input, so no Markdown styling gets into the pages.
HelpWriter writer(int width) {
  return HelpWriter({}, width, [](std::string_view md) { return std::string(md); });
}

TEST(HelpWriter, IndentsAndSharesLines) {
  HelpWriter w = writer(40);
  HelpWriter inner = w.indent();
  EXPECT_EQ(inner.width(), 38);
  EXPECT_EQ(inner.indent().width(), 36);
  w.print("top   ");
  // Lines from the three writers are interleaved on purpose: the expected page has them in the
  // order of the calls, whichever writer made them.
  inner.print("inner");
  inner.print("");
  // Only the start of the text is indented, so "lines" ends up at the left margin.
  inner.indent().print("two\nlines");
  w.print("last");
  EXPECT_EQ(page_of(w), "top\n  inner\n\n    two\nlines\nlast\n");
}

TEST(HelpWriter, WrapsAtTheTopLevelOnlyWhenRedirected) {
  // Width 0 (no console): the top level breaks at 80, indented writers never.
  const std::string text =
      "  Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
      "incididunt ut labore.  ";
  HelpWriter w = writer(0);
  w.wrap(text);
  // The indented writer has width -2, and its text stays on one line where width 0 broke it after
  // "tempor". The outer blanks of the text are gone in both.
  w.indent().wrap(text);
  EXPECT_EQ(page_of(w),
            "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor\n"
            "incididunt ut labore.\n"
            "  Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
            "incididunt ut labore.\n");
}

// The left column is as wide as the widest cell under the limit, and descriptions start four
// columns after it. With "bbb" as the widest cell they start after 7 columns, and a description
// set below its cell is indented by the same amount.
TEST(WriteTwoColumns, LaysOutRows) {
  struct Case {
    std::string_view name;
    int width;
    std::vector<Row> rows;
    std::string want;
  };
  const std::string at_limit(30, 'x');  // width 78 gives 29, raised to 30
  const std::string at_limit_120(44, 'y');  // 118 * 375 / 1000 = 44
  // In the case of width 20 the cell and the gap take 6 columns and leave 14, so "one two three"
  // with 13 characters fits and "four" moves down. At width 118 a cell of 43 characters is still
  // under the limit and sets the hanging indent to 47, while the one of 44 is not. The
  // preformatted line stands at 8, the indent of 6 and its own two blanks.
  const Case cases[] = {
      {"gap of four after the widest cell", 78, {{"a", "one"}, {"bbb", "two"}},
       "a      one\nbbb    two\n"},
      {"a cell at the limit starts its description below", 78,
       {{"a", "one"}, {at_limit, "two"}},
       "a    one\n" + at_limit + "\n     two\n"},
      {"limit 44 at width 118", 118, {{at_limit_120, "d"}, {std::string(43, 'z'), "e"}},
       at_limit_120 + "\n" + std::string(47, ' ') + "d\n" + std::string(43, 'z') + "    e\n"},
      {"descriptions wrap to the rest of the width", 20, {{"ab", "one two three four"}},
       "ab    one two three\n      four\n"},
      {"preformatted description lines after two blanks", 40, {{"ab", "Use:\n  x  y"}},
       "ab    Use:\n\n        x  y\n"},
      {"negative width wraps nothing", -2,
       {{"ab", "one two three four five six seven eight nine ten eleven twelve thirteen"}},
       "ab    one two three four five six seven eight nine ten eleven twelve thirteen\n"},
      {"empty description leaves no trailing blanks", 78, {{"--x", ""}, {"--long", "d"}},
       "--x\n--long    d\n"},
      {"an empty row is an empty line", 78, {{"a", "1"}, {"", ""}, {"b", "2"}},
       "a    1\n\nb    2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelpWriter w = writer(c.width);
    write_two_columns(w, c.rows);
    EXPECT_EQ(page_of(w), c.want);
  }
}

TEST(FormatFlag, LeftCells) {
  // A text flag without a placeholder shows its default in quotes as the value.
  cli::Flag output{.name = "output-file", .short_name = 'o', .default_value = "command-reference.md"};
  output.binder.is_text = true;
  cli::Flag verbose{.name = "verbose"};
  verbose.binder.type = cli::ValueType::kBool;
  // The two negatable flags differ in the negation text alone: "_" gives the "[no-]" form, and a
  // word is appended after a slash.
  cli::Flag negatable{.name = "color", .negation = "_"};
  negatable.binder.type = cli::ValueType::kBool;
  cli::Flag worded{.name = "wait", .negation = "no-wait"};
  worded.binder.type = cli::ValueType::kBool;
  // A counter takes no value, so nothing follows its name, just as with a boolean.
  cli::Flag count{.name = "v", .short_name = 'v'};
  count.binder.type = cli::ValueType::kCounter;
  cli::Flag path{.name = "config", .placeholder = "PATH"};
  struct Case {
    const cli::Flag* flag;
    bool have_short;
    std::string_view want;
  };
  // The verbose flag appears twice to show that the four leading blanks come from the other flags
  // in the table and not from the flag itself.
  const Case cases[] = {
      {&output, true, "-o, --output-file=\"command-reference.md\""},
      {&verbose, true, "    --verbose"},
      {&verbose, false, "--verbose"},
      {&negatable, false, "--[no-]color"},
      {&worded, false, "--wait/no-wait"},
      {&count, true, "-v, --v"},
      {&path, false, "--config=PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_flag(c.have_short, *c.flag), c.want);
  }
}

TEST(WriteFlags, ShortColumnAndLevels) {
  cli::Flag help{.name = "help", .short_name = 'h', .help = "Show help."};
  help.binder.type = cli::ValueType::kBool;
  cli::Flag config{.name = "config", .help = "Config file.", .placeholder = "PATH",
                   .envs = {"CFG"}};
  // The hidden flag opens the second level, and its row has to vanish without leaving an extra
  // empty line.
  cli::Flag hidden{.name = "secret", .hidden = true};
  cli::Flag force{.name = "force"};
  force.binder.type = cli::ValueType::kBool;
  HelpWriter w = writer(78);
  // The widest cell is "    --config=PATH" with 17 columns, so descriptions start after 21. The
  // flag on the second level is shifted by four blanks although the only short form is on the
  // first.
  write_flags(w, {{&help, &config}, {&hidden, &force}});
  EXPECT_EQ(page_of(w),
            "-h, --help           Show help.\n"
            "    --config=PATH    Config file ($CFG).\n"
            "\n"
            "    --force\n");
}

TEST(ValueHelp, EnvironmentSuffix) {
  struct Case {
    std::string_view help;
    std::vector<std::string> envs;
    std::string_view want;
  };
  // The cases cover the three places of the suffix, which are before a closing full stop, after
  // text without one and alone, and the two ways to get none: no variables, or help that names
  // them itself.
  const Case cases[] = {
      {"Path to the file.", {"VELMORA_CONFIG"}, "Path to the file ($VELMORA_CONFIG)."},
      {"Ends with a full stop.", {"A", "B"}, "Ends with a full stop ($A, $B)."},
      {"No full stop", {"A"}, "No full stop ($A)"},
      {"", {"A"}, "($A)"},
      {"", {}, ""},
      {"From ${env}.", {"A"}, "From ${env}."},
      {"Plain.", {}, "Plain."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(value_help(c.help, c.envs), c.want);
  }
}

TEST(HelpWidth, NoConsoleGivesZero) {
  // A string stream is no console, so it gives width 0, and a bound of 50 doesn't raise that.
  std::ostringstream out;
  EXPECT_EQ(help_width(out, {}), 0);
  EXPECT_EQ(help_width(out, {.wrap_upper_bound = 50}), 0);
}

TEST(WritePositionals, SummariesAndValueHelp) {
  cli::Positional name{.name = "name", .help = "The name.", .envs = {"NAME"}};
  cli::Positional rest{.name = "rest", .help = "More.", .required = false};
  // As an optional list the argument is shown in brackets with dots. That makes it the widest cell
  // with 12 columns, and both descriptions start after 16.
  rest.binder.type = cli::ValueType::kList;
  HelpWriter w = writer(78);
  write_positionals(w, {&name, &rest});
  EXPECT_EQ(page_of(w), "<name>          The name ($NAME).\n[<rest> ...]    More.\n");
}

}  // namespace
}  // namespace velmora::cmd::help
