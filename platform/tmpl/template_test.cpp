// Unit tests of the Template API: named templates, options, functions,
// delimiters and the depth limits. Expected texts are Go's where Go has them.

#include "platform/tmpl/template.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "platform/json/parse.h"

namespace velmora::tmpl {
namespace {

// A text that does not parse is recorded as a failure and yields a null value, so the test goes
// on. EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
// function returning one.
json::Value data_of(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// An empty `err` means success. After a failed execution `out` still holds what was written before
// the failure, so a table row can check both.
struct Outcome {
  std::string out, err;
};

// Parses `text` into a set named "t" and executes `exec` (or "t").
Outcome run(Template& t, const char* text, const char* data, const char* exec = "") {
  // The "parse: " prefix lets an expected text tell a parse failure from an execution failure.
  // Nothing is executed in that case, so `out` is empty.
  if (auto p = t.parse(text); !p) return {"", "parse: " + p.error().text()};
  Outcome o;
  // An empty `exec` goes through execute, which uses the set's own name; any other name is looked
  // up in the set.
  auto r = *exec ? t.execute_template(o.out, exec, data_of(data)) : t.execute(o.out, data_of(data));
  if (!r) {
    // Checked here once for all tables: each execution failure must carry this code, even when a
    // called function failed with another one.
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    o.err = r.error().text();
  }
  return o;
}

// Definitions print nothing where they stand: executing "t" in the second row gives just "top",
// while "b" writes "B" and then calls "a" with the same dot, giving "BA1". Columns in error texts
// count from zero: in the "not defined" row, 14 characters of define and 11 more up to the quoted
// name make 1:25.
TEST(Template, ExecuteTemplate) {
  struct Case {
    const char* text;
    const char* exec;
    const char* data;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {R"({{define "a"}}A{{.}}{{end}}{{define "b"}}B{{template "a" .}}{{end}}top)", "b", "1", "BA1", ""},
      {R"({{define "a"}}A{{.}}{{end}}{{define "b"}}B{{template "a" .}}{{end}}top)", "t", "1", "top", ""},
      {R"({{define "a"}}A{{.}}{{end}})", "a", R"("x")", "Ax", ""},
      {R"({{define "a"}}A{{.x}}{{end}})", "a", "{}", "A<no value>", ""},
      {"x", "nope", "1", "", R"(template: no template "nope" associated with template "t")"},
      {R"({{define "a"}}A{{end}})", "t", "1", "", ""},
      {"", "t", "1", "", ""},
      {R"({{define "a"}}{{template "b" .}}{{end}})", "a", "1", "",
       R"(template: t:1:25: executing "a" at <{{template "b" .}}>: template "b" not defined)"},
      {R"({{define "a"}}a:{{.v}}{{end}}{{range .}}{{template "a" .}},{{end}})", "t",
       R"([{"v":1},{"v":2}])", "a:1,a:2,", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " exec " + c.exec);
    // A new set for each row, since definitions stay in a set and would be visible to later rows.
    Template t("t");
    Outcome o = run(t, c.text, c.data, c.exec);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// Without a parse the set has no entry even for its own name, so execution fails and defined is
// false. Parsing an empty text is different: the row for it in ExecuteTemplate runs and prints
// nothing.
TEST(Template, NeverParsedTemplate) {
  Template t("t");
  std::string out;
  auto r = t.execute(out, json::Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(template: t: "t" is an incomplete or empty template)");
  EXPECT_FALSE(t.defined("t"));
}

TEST(Template, ParseByNameAndDefined) {
  Template t("main");
  // "part" does not exist yet, and the parse still succeeds: names of called templates are looked
  // up at execution, unlike function names, which are checked while parsing.
  ASSERT_TRUE(t.parse(R"(M{{template "part" .}})"));
  // The nested definition lands in the same set as "main" and "part" and adds nothing to the
  // output of "part", hence "MP7" below.
  ASSERT_TRUE(t.parse("part", R"(P{{.}}{{define "inner"}}I{{end}})"));
  EXPECT_TRUE(t.defined("main"));
  EXPECT_TRUE(t.defined("part"));
  EXPECT_TRUE(t.defined("inner"));
  EXPECT_FALSE(t.defined("other"));
  std::string out;
  ASSERT_TRUE(t.execute(out, data_of("7")));
  EXPECT_EQ(out, "MP7");
  // An empty body never replaces a non-empty one; a non-empty one does.
  ASSERT_TRUE(t.parse("part", ""));
  // Execution appends to the string, so it has to be emptied before each new comparison.
  out.clear();
  ASSERT_TRUE(t.execute(out, data_of("7")));
  EXPECT_EQ(out, "MP7");
  ASSERT_TRUE(t.parse("part", "Q"));
  out.clear();
  ASSERT_TRUE(t.execute_template(out, "part", data_of("7")));
  EXPECT_EQ(out, "Q");
}

TEST(Template, OutputBeforeFailureIsKept) {
  Template t("t");
  // This option is what makes the missing key fail; by default the action would print "<no value>"
  // and execution would reach "b".
  ASSERT_TRUE(t.option("missingkey=error"));
  std::string out = "prefix:";
  ASSERT_TRUE(t.parse("a{{.x}}b"));
  auto r = t.execute(out, data_of("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(out, "prefix:a");
  EXPECT_EQ(r.error().text(), R"(template: t:1:3: executing "t" at <.x>: map has no entry for key "x")");
}

TEST(Template, Options) {
  struct Case {
    const char* option;
    const char* err;     // from option(); empty when accepted
    const char* out;     // of "{{.x}}" on {} when accepted
    // Expected error of the execution, used only when the option is accepted.
    const char* exec_err;
  };
  // The whole option text is compared, case included, so "missingkey=Error" is refused.
  // "missingkey=zero" still prints "<no value>", as in Go, where the zero value of an
  // interface-typed map element is nil.
  const Case cases[] = {
      {"missingkey=default", "", "<no value>", ""},
      {"missingkey=invalid", "", "<no value>", ""},
      {"missingkey=zero", "", "<no value>", ""},
      {"missingkey=error", "", "", R"(template: t:1:2: executing "t" at <.x>: map has no entry for key "x")"},
      {"missingkey=bogus", "unrecognized option: missingkey=bogus", "", ""},
      {"missingkey", "unrecognized option: missingkey", "", ""},
      {"", "unrecognized option: ", "", ""},
      {"missingkey=Error", "unrecognized option: missingkey=Error", "", ""},
      {"other=zero", "unrecognized option: other=zero", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Template t("t");
    auto r = t.option(c.option);
    if (*c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
      EXPECT_EQ(r.error().text(), c.err);
      // A refused option leaves nothing to execute, so `out` and `exec_err` are not looked at for
      // such rows.
      continue;
    }
    ASSERT_TRUE(r);
    Outcome o = run(t, "{{.x}}", "{}");
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.exec_err);
  }
}

// If the refused call reset the setting, the missing key would print "<no value>" and the error
// would be empty.
TEST(Template, RejectedOptionKeepsTheEarlierOne) {
  Template t("t");
  ASSERT_TRUE(t.option("missingkey=error"));
  ASSERT_FALSE(t.option("missingkey=bogus"));
  Outcome o = run(t, "{{.x}}", "{}");
  EXPECT_EQ(o.err, R"(template: t:1:2: executing "t" at <.x>: map has no entry for key "x")");
}

FuncMap test_funcs() {
  FuncMap f;
  // Arguments that are not strings become "?", which makes the null passed for a missing field
  // visible: {{join .missing}} prints "?".
  f["join"] = {[](std::span<const json::Value> args) -> Result<json::Value> {
                 std::string s;
                 for (const json::Value& a : args) s += a.is_string() ? a.as_string() : "?";
                 return json::Value(s);
               },
               std::nullopt};
  // The function does not check its argument count; the arity of 2 leaves that to the engine,
  // whose error text the table expects.
  f["pair"] = {[](std::span<const json::Value> args) -> Result<json::Value> {
                 json::Array a(args.begin(), args.end());
                 return json::Value(std::move(a));
               },
               2};
  // Fails with kInternal on purpose: the engine must wrap the text as "error calling boom: it
  // broke" and report its own code, which run() checks.
  f["boom"] = {[](std::span<const json::Value>) -> Result<json::Value> {
                 return fail(Code::kInternal, "it broke");
               },
               std::nullopt};
  // Shows how many arguments arrive: {{. | count .}} gives 2, one written and one piped.
  f["count"] = {[](std::span<const json::Value> args) -> Result<json::Value> {
                  return json::Value(static_cast<std::int64_t>(args.size()));
                },
                std::nullopt};
  // A null result prints differently by route: "<no value>" as the result of an action, "<nil>"
  // when printf formats it with %v.
  f["nothing"] = {[](std::span<const json::Value>) -> Result<json::Value> { return json::Value(); },
                  0};
  // Replaces the built-in of the same name.
  f["len"] = {[](std::span<const json::Value>) -> Result<json::Value> { return json::Value("mine"); },
              std::nullopt};
  return f;
}

TEST(Template, Functions) {
  struct Case {
    const char* text;
    const char* data;
    const char* out;
    const char* err;
  };
  // A piped value is appended as the last argument, so {{"z" | join "a"}} gives "az". It counts
  // toward the arity too: {{1 | pair 1 2}} is reported as 3 arguments, at column 6, where the name
  // stands after the pipe.
  const Case cases[] = {
      {R"({{join "a" "b" .s}})", R"({"s":"c"})", "abc", ""},
      {R"({{"z" | join "a"}})", "null", "az", ""},
      {"{{join}}", "null", "", ""},
      {"{{join .missing}}", "{}", "?", ""},
      {"{{pair 1 2}}", "null", "[1 2]", ""},
      {"{{2 | pair 1}}", "null", "[1 2]", ""},
      {"{{index (pair 1 .a) 1}}", R"({"a":"x"})", "x", ""},
      {"{{pair 1}}", "null", "", R"(template: t:1:2: executing "t" at <pair>: wrong number of args for pair: want 2 got 1)"},
      {"{{pair 1 2 3}}", "null", "", R"(template: t:1:2: executing "t" at <pair>: wrong number of args for pair: want 2 got 3)"},
      {"{{1 | pair 1 2}}", "null", "", R"(template: t:1:6: executing "t" at <pair>: wrong number of args for pair: want 2 got 3)"},
      {"{{nothing 1}}", "null", "", R"(template: t:1:2: executing "t" at <nothing>: wrong number of args for nothing: want 0 got 1)"},
      {"{{nothing}}|{{printf \"%v\" nothing}}", "null", "<no value>|<nil>", ""},
      {"x{{boom}}y", "null", "x", R"(template: t:1:3: executing "t" at <boom>: error calling boom: it broke)"},
      {"{{1 | boom}}", "null", "", R"(template: t:1:6: executing "t" at <boom>: error calling boom: it broke)"},
      {"{{if boom}}{{end}}", "null", "", R"(template: t:1:5: executing "t" at <boom>: error calling boom: it broke)"},
      {"{{count 1 2 3}} {{count}} {{. | count .}}", "[1]", "3 0 2", ""},
      {"{{len .}}", "[1,2]", "mine", ""},
      {"{{undefined 1}}", "null", "", R"(parse: template: t:1: function "undefined" not defined)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Template t("t");
    // Must come before run(), which parses the text and would reject unknown function names.
    t.funcs(test_funcs());
    Outcome o = run(t, c.text, c.data);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// The first parse fails because the name is unknown at that moment. The same object stays usable:
// once the functions are added, a further parse succeeds and {{count 1}} prints "1".
TEST(Template, FunctionsMustComeBeforeParse) {
  Template t("t");
  auto r = t.parse("{{count}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(template: t:1: function "count" not defined)");
  t.funcs(test_funcs());
  ASSERT_TRUE(t.parse("{{count 1}}"));
  std::string out;
  ASSERT_TRUE(t.execute(out, json::Value()));
  EXPECT_EQ(out, "1");
}

TEST(Template, Delims) {
  struct Case {
    const char* left;
    const char* right;
    const char* text;
    const char* out;
    const char* err;
  };
  // With other delimiters in force, "{{.a}}" is plain text and is copied as it stands. With "("
  // and ")" as delimiters, the first ")" in "(print (1))" is met while an inner parenthesis is
  // open, hence the "unclosed left paren" error.
  const Case cases[] = {
      {"<<", ">>", "<<.a>> {{.a}} <<- .a ->> <</* c */>>", "1 {{.a}}1", ""},
      {"[%", "%]", "[% .a %] [%- .a -%] x", "11x", ""},
      {"{{", "", "{{.a}}", "1", ""},
      {"", "", "{{.a}}", "1", ""},
      {"<<", ">>", "<<.a", "", "parse: template: t:1: unclosed action"},
      {"(", ")", "(.a) (print (1))", "", "parse: template: t:1: unclosed left paren"},
      {"<%", "%>", "<% if .a %>yes<% else %>no<% end %>", "yes", ""},
      {"<%", "%>", R"(<% define "x" %>X<% end %><% template "x" %>)", "X", ""},
      {"<<", ">>", "a <<- /* c */ ->> b", "ab", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " " + c.right + " " + c.text);
    Template t("t");
    t.delims(c.left, c.right);
    Outcome o = run(t, c.text, R"({"a":1})");
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(Template, TemplateCallDepth) {
  Template t("t");
  // The "A" is written before the nested call, so the number of letters equals the number of
  // bodies started.
  ASSERT_TRUE(t.parse(R"({{define "a"}}A{{template "a" .}}{{end}})"));
  std::string out;
  auto r = t.execute_template(out, "a", json::Value(1));
  ASSERT_FALSE(r);
  // The body at depth 0 and at each of the 1000 nested calls wrote its "A".
  EXPECT_EQ(out, std::string(1001, 'A'));
  EXPECT_EQ(r.error().text(),
            R"(template: t:1:26: executing "a" at <{{template "a" .}}>: exceeded maximum template depth (1000))");
}

// The limit counts nested calls across templates, not per name: "a" and "b" alternate and share
// one depth.
TEST(Template, MutualRecursionDepth) {
  Template t("t");
  ASSERT_TRUE(t.parse(R"({{define "a"}}{{template "b" .}}{{end}}{{define "b"}}{{template "a" .}}{{end}})"));
  std::string out;
  auto r = t.execute_template(out, "a", json::Value());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("exceeded maximum template depth (1000)"), std::string::npos)
      << r.error().text();
}

// Blocks nested inside a template that calls itself multiply: each of the
// 1000 calls allowed holds the whole nesting on the stack. Parsing and
// execution stop with an error, on the main thread's stack and on a small one
// alike, and never overflow it.
TEST(Template, NestingThatRecursionMultipliesNeverCrashes) {
  // 900 levels stay under the parser's limit of about 1000, so the text itself parses; only the
  // recursion multiplies them, to as many as 900,000 levels.
  const std::string text = "{{define \"n\"}}" + repeat("{{with 1}}", 900) +
                           "{{template \"n\" .}}" + repeat("{{end}}", 900) + "{{end}}";
  Template parsed("t");
  ASSERT_TRUE(parsed.parse(text));
  // Hides the free function run() within this test. It returns nothing, as ASSERT_FALSE requires,
  // and executes the shared `parsed` on whichever thread calls it.
  auto run = [&] {
    std::string out;
    auto r = parsed.execute_template(out, "n", json::Value());
    ASSERT_FALSE(r);
    // The stack runs out before the 1000 calls are used up, so the expected text is the one for
    // nesting, not "maximum template depth".
    EXPECT_NE(r.error().text().find(": exceeded maximum template nesting: the stack is exhausted"),
              std::string::npos)
        << r.error().text().substr(0, 200);
    // Where the stack is short, the parse itself may be what stops.
    Template again("t");
    if (auto p = again.parse(text); !p) {
      EXPECT_EQ(p.error().text(), "template: t:1: max expression depth exceeded");
    }
  };
  run();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 MiB.
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  // Captures nothing, so it converts to the plain function pointer pthread_create takes; the
  // closure travels through the void pointer instead.
  auto body = [](void* f) -> void* {
    (*static_cast<decltype(run)*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  // The thread uses `run` and `parsed` on this function's stack, so it must end before they go out
  // of scope.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Template, ParseNestingNeverCrashes) {
  struct Case {
    std::string text;
    std::string err;  // empty: parses
  };
  // 999 levels must parse and 1001 must not; exactly 1000 is not pinned. Unclosed texts report the
  // depth, not a missing end, because the limit is hit first. Rows with "else with" or nested
  // defines stop at a syntax error before depth matters.
  const Case cases[] = {
      {"{{" + repeat("(", 999) + "1" + repeat(")", 999) + "}}", ""},
      {"{{" + repeat("(", 1001) + "1" + repeat(")", 1001) + "}}", "template: t:1: max expression depth exceeded"},
      {"{{" + repeat("(", 200000) + "1" + repeat(")", 200000) + "}}", "template: t:1: max expression depth exceeded"},
      {repeat("{{if 1}}", 999) + repeat("{{end}}", 999), ""},
      {repeat("{{if 1}}", 1001) + repeat("{{end}}", 1001), "template: t:1: max expression depth exceeded"},
      {repeat("{{range .}}", 100000), "template: t:1: max expression depth exceeded"},
      {repeat("{{with 1}}", 5000), "template: t:1: max expression depth exceeded"},
      {repeat("{{with 1}}{{else with 2}}", 5000), "template: t:1: unexpected <with> in else"},
      {repeat("{{define \"x\"}}", 3000), "template: t:1: unexpected <define> in command"},
      {repeat("{{block \"x\" .}}", 3000), "template: t:1: max expression depth exceeded"},
      {"{{" + repeat("(", 100000), "template: t:1: max expression depth exceeded"},
  };
  for (const Case& c : cases) {
    // Texts reach hundreds of thousands of characters, so the trace shows the start and the size.
    SCOPED_TRACE(c.text.substr(0, 40) + "... size " + std::to_string(c.text.size()));
    Template t("t");
    auto r = t.parse(c.text);
    if (c.err.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

// The template asks only for the length of the outermost array. That array holds a single element,
// the next array, so the output is "1" whatever the depth of 5000.
TEST(Template, DeepDataPrints) {
  // Nested data deeper than any template nesting prints without trouble.
  std::string text = repeat("[", 5000) + repeat("]", 5000);
  Template t("t");
  ASSERT_TRUE(t.parse("{{len .}}"));
  std::string out;
  ASSERT_TRUE(t.execute(out, data_of(text.c_str())));
  EXPECT_EQ(out, "1");
}

}  // namespace
}  // namespace velmora::tmpl
