// Differential tests: our output and error texts against Go's text/template
// (the tmplref reference program), over a table and a generated corpus.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/tmpl/funcs_yaml.h"
#include "platform/tmpl/template.h"
#include "test/goref/fmtref/fmtref.h"

namespace velmora::tmpl {
namespace {

// Shared by the tests below. compare asks it whether the program can run before sending any work.
const goref::Fmtref kTmplref(VELMORA_GOREF_TMPLREF);

// One row of a hand-written table. The defaults let a row give just its template: it then runs on
// null data with no missingkey option set.
struct GorefCase {
  const char* text;
  const char* data = "null";
  const char* missingkey = "";
};

// Every action, function and error path we know of.
const GorefCase kCases[] = {
    {"plain text"},
    {"{{.a}} {{.b}} {{.}}", R"({"a":1,"b":[1,2.5,null,"s",true]})"},
    {"{{.}}"},
    {"{{.x}}", R"({"x":null})"},
    {"{{.x.y}}", R"({"x":null})"},
    {"{{.x.y}}", R"({"x":"s"})"},
    {"{{.y}}", R"("s")"},
    {"{{.x.y.z}}", R"({"x":{"y":{"z":[1,{"b":2,"a":1}]}}})"},
    {"{{.x}}", "{}", "zero"},
    {"{{.x}}", "{}", "error"},
    {"{{.x.y}}", "{}", "error"},
    {"{{.x}}", "null", "error"},
    {"{{.x}}", "{}", "default"},
    {"{{.x | printf \"%v\"}}", "{}", "zero"},
    {"  {{- .a -}}  \n x {{- .a}} {{.a -}} \n y", R"({"a":1})"},
    {"{{-.a}}", R"({"a":1})"},
    {"{{- 3}}{{-3}}"},
    {"a {{/* comment */}} b {{- /* c */ -}} c"},
    {"{{/* unclosed"},
    {"{{/* x */ .a}}"},
    {"{{if .a}}yes{{else}}no{{end}}", R"({"a":0})"},
    {"{{if .a}}1{{else if .b}}2{{else if .c}}3{{else}}4{{end}}", R"({"c":"x"})"},
    {"{{if .a}}1{{else if .b}}2{{end}}", R"({"b":[1]})"},
    {"{{with .a}}{{.}}{{else}}none{{end}}", R"({"a":{"k":"v"}})"},
    {"{{with .a}}{{.}}{{else}}none{{end}}", R"({"a":""})"},
    {"{{range .a}}[{{.}}]{{else}}empty{{end}}", R"({"a":[1,"x",null,2.5]})"},
    {"{{range .a}}[{{.}}]{{else}}empty{{end}}", R"({"a":[]})"},
    {"{{range $k, $v := .}}{{$k}}={{$v}};{{end}}", R"({"b":2,"a":1,"c":{"z":1}})"},
    {"{{range $i, $v := .}}{{$i}}={{$v}};{{end}}", R"(["x","y"])"},
    {"{{range $v := .}}{{$v}}{{end}}", R"([1,2])"},
    {"{{range .}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}}", "[1,2,3]"},
    {"{{range .}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "[1,2,3]"},
    {"{{break}}"},
    {"{{range 5}}{{.}}{{end}}"},
    {"{{range .}}{{.}}{{end}}", R"("abc")"},
    {"{{range .x}}{{.}}{{end}}", R"({"x":null})"},
    {"{{range .x}}{{.}}{{end}}", "{}"},
    {"{{$x := 1}}{{$x}}{{$x = 2}}{{$x}}"},
    {"{{with $x := 1}}{{$x}}{{end}}{{$x}}"},
    {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}"},
    {"{{$x := 1}}{{range .}}{{$x = .}}{{end}}{{$x}}", "[5,6]"},
    {"{{$}} {{$.a}}", R"({"a":3})"},
    {"{{$y}}"},
    {"{{$x = 1}}"},
    {"{{define \"a\"}}A{{.}}{{end}}{{template \"a\" 1}}{{template \"a\"}}"},
    {"{{define \"a\"}}A{{template \"b\" .}}{{end}}{{define \"b\"}}B{{.}}{{end}}{{template \"a\" 7}}"},
    {"{{block \"b\" .}}default {{.}}{{end}}", "3"},
    {"{{template \"nope\"}}"},
    {"{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}"},
    {"{{define \"a\"}}1{{end}}{{define \"a\"}} {{end}}{{template \"a\"}}"},
    {"{{define \"a\"}}{{$x}}{{end}}"},
    {"{{template .}}"},
    {"{{\"str\"}} {{`raw\n`}} {{'a'}} {{'\\n'}} {{'\\u00e9'}} {{'é'}}"},
    {"{{1}} {{-1}} {{+1}} {{1.5}} {{1e3}} {{1E-7}} {{0x1F}} {{0X1f}} {{0o17}} {{017}} {{0b101}}"},
    {"{{1_000}} {{0x_1F}} {{1_000.5}} {{0x1p4}} {{0x1.8p1}} {{.5}} {{5.}} {{-0}} {{-0.0}}"},
    {"{{1e100}} {{123456789.0}} {{1e6}} {{0.0001}} {{0.00001}}"},
    {"{{9223372036854775807}} {{-9223372036854775808}}"},
    {"{{9223372036854775808}}"},
    {"{{18446744073709551616}}"},
    {"{{1__0}}"},
    {"{{0x}}"},
    {"{{089}}"},
    {"{{1.2.3}}"},
    {"{{3x}}"},
    {"{{'ab'}}"},
    {"{{''}}"},
    {"{{'a}}"},
    {"{{\"abc}}"},
    {"{{`abc}}"},
    {"{{\"\\q\"}}"},
    {"{{\"a\\x41\\101\\u00e9\\U0001F600\\t\"}}"},
    {"{{print 1 2 \"a\" \"b\" 3 nil}}"},
    {"{{println 1 \"a\" nil}}"},
    {"{{print}}{{println}}"},
    {"{{print .x}} {{print nil}}", R"({"x":null})"},
    {"{{printf \"%d %s %v %q %x %X %o %b %t %c %U %e %f %g %T\" 42 \"s\" 1.5 \"q\" 255 255 8 5 true 65 233 1.5 2.25 1e21 1}}"},
    {"{{printf \"%5d|%-5d|%05d|%+d|% d|%.3d|%x|%#x|%#o\" 42 42 42 42 42 42 -255 255 8}}"},
    {"{{printf \"%8.3f|%-8.2e|%+.1f|%g|%G|%.3g|%10s|%-10s|%.2s|%5.1s|\" 3.14159 1234.5 2.0 0.000001 1e-10 3.14159 \"hi\" \"hi\" \"hello\" \"hello\"}}"},
    {"{{printf \"%d %s\" \"x\" 1}}"},
    {"{{printf \"%d\"}} {{printf \"%d\" 1 2 \"x\"}} {{printf \"%\"}} {{printf \"%z\" 1}} {{printf \"%!\" 1}}"},
    {"{{printf \"%v %d %s\" .a .a .a}}", R"({"a":[1,"x",{"k":2}]})"},
    {"{{printf \"%v %T %v %T\" .m .m .n .n}}", R"({"m":{"b":[1],"a":null},"n":null})"},
    {"{{printf \"%*d|%-*d|%.*f\" 5 1 4 2 2 3.14159}}"},
    {"{{printf \"%q %#q %x % x %#x\" \"a\\\"b\" \"ab\" \"hi\" \"hi\" \"hi\"}}"},
    {"{{printf \"%v %v %v %v\" 1e21 1e20 -0.0 100000.0}}"},
    {"{{printf \"%T %T %T %T\" 1 .a 1.5 .b}}", R"({"a":1,"b":[1]})"},
    {"{{printf 1}}"},
    {"{{printf .a}}", R"({"a":1})"},
    {"{{printf .a}}", R"({"a":"%d!"})"},
    {"{{printf nil}}"},
    {"{{.a | printf \"%d %s\"}}", R"({"a":1})"},
    {"{{\"x\" | printf}}"},
    {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{not 0}} {{not .a}}", R"({"a":[1]})"},
    {"{{and}}"},
    {"{{and .x 1}}", R"({"x":null})"},
    {"{{and .missing 1}}", "{}"},
    {"{{or 0 (index . 5)}} {{and 0 (index . 5)}}", "[1]"},
    {"{{1 | and 0}} {{0 | or 1}} {{0 | or 0}}"},
    {"{{len .a}} {{len .s}} {{len .m}} {{len \"héllo\"}}", R"({"a":[1,2],"s":"abc","m":{"x":1}})"},
    {"{{len 3}}"},
    {"{{len .x}}", R"({"x":null})"},
    {"{{len .missing}}", "{}"},
    {"{{len nil}}"},
    {"{{index .a 1}} {{index .m \"k\"}} {{index .m \"q\"}} {{index .n 0 1}} {{index \"abc\" 1}}",
     R"({"a":[1,2],"m":{"k":"v"},"n":[[1,2]]})"},
    {"{{index .a 5}}", R"({"a":[1]})"},
    {"{{index .a 1}}", R"({"a":[1]})"},
    {"{{index .a -1}}", R"({"a":[1]})"},
    {"{{index .a 1.5}}", R"({"a":[1]})"},
    {"{{index .a \"x\"}}", R"({"a":[1]})"},
    {"{{index .m 1}}", R"({"m":{}})"},
    {"{{index .m nil}}", R"({"m":{}})"},
    {"{{index 3 1}}"},
    {"{{index nil 1}}"},
    {"{{index .x 1}}", R"({"x":null})"},
    {"{{index .a}}", R"({"a":[1]})"},
    {"{{index .m \"a\" \"b\"}}", R"({"m":{"a":{"b":7}}})"},
    {"{{index .m \"a\" \"b\"}}", R"({"m":{"a":null}})"},
    {"{{slice .a 1}} {{slice .a 1 2}} {{slice .a}} {{slice \"hello\" 1 3}} {{slice .a 0 1 2}}",
     R"({"a":[1,2,3]})"},
    {"{{slice .a 2 1}}", R"({"a":[1,2,3]})"},
    {"{{slice .a 0 1 2 3}}", R"({"a":[1,2,3]})"},
    {"{{slice \"abc\" 0 1 2}}"},
    {"{{slice 3 1}}"},
    {"{{slice .a 0 2 1}}", R"({"a":[1,2,3]})"},
    {"{{call .a}}", R"({"a":1})"},
    {"{{call .x}}", R"({"x":null})"},
    {"{{call}}"},
    {"{{eq 1 1}} {{eq 1 2 1}} {{eq \"a\" \"a\"}} {{eq .a 1}} {{eq .f 1.5}} {{eq true true}}", R"({"a":1,"f":1.5})"},
    {"{{eq 1 1.0}}"},
    {"{{eq .a .b}}", R"({"a":[1],"b":[1]})"},
    {"{{eq 1 .b}}", R"({"b":[1]})"},
    {"{{eq .x .y}} {{eq .x 1}} {{eq 1 .x}}", R"({"x":null,"y":null})"},
    {"{{eq 1}}"},
    {"{{eq nil 1}}"},
    {"{{ne 1 2}} {{ne \"a\" \"a\"}}"},
    {"{{lt 1 2}} {{le 2 2}} {{gt 3 2}} {{ge 1 2}} {{lt \"a\" \"b\"}} {{lt 1.5 2.5}} {{lt .a 5}}", R"({"a":3})"},
    {"{{lt true false}}"},
    {"{{lt 1 \"a\"}}"},
    {"{{lt .x 1}}", R"({"x":null})"},
    {"{{lt .a 1}}", R"({"a":[1]})"},
    {"{{lt 1}}"},
    {"{{eq (index \"a\" 0) 97}} {{lt (index \"a\" 0) 98}}"},
    {"{{html \"<a href='x'>&\\\"</a>\"}} {{html 1 2}} {{html nil}}"},
    // Absent and nil arguments are the text "<no value>", so no blank goes between them.
    {"{{html .x}}|{{html .x .x}}|{{html . .}}|{{html 1 .x 2}}|{{js .y .x}}|"
     "{{urlquery \"a\" .x 3}}|{{html .x \"s\" .x}}",
     R"({"x":null})"},
    {"{{html . .}}|{{html .s .s}}|{{print .s .s}}"},
    {"{{js \"<a='x'>&\\\"\\\\\\n\\u2028é\"}} {{js 1}}"},
    {"{{urlquery \"a b&c=d/é~_.-\"}} {{urlquery 1 \"x\"}}"},
    {"{{\"<\" | html}} {{.a | len}}", R"({"a":"xyz"})"},
    {"{{(1)}} {{(print 1 2)}} {{(.a).b}} {{(index .c 0).d}}", R"({"a":{"b":2},"c":[{"d":3}]})"},
    {"{{(1).x}}"},
    {"{{nil.x}}"},
    {"{{(nil).x}}"},
    {"{{nil}}"},
    {"{{1 2}}"},
    {"{{. 2}}"},
    {"{{.a 2}}", R"({"a":1})"},
    {"{{1 | .a}}", R"({"a":1})"},
    {"{{$x := 1}}{{$x 2}}"},
    {"{{1 | 2}}"},
    {"{{.a | 1}}", R"({"a":1})"},
    {"{{foo}}"},
    {"{{.a.}}"},
    {"{{.a..b}}"},
    {"{{$x:=1}}{{$x.y}}"},
    {"{{}}"},
    {"{{ }}"},
    {"{{if}}{{end}}"},
    {"{{if 1}}"},
    {"{{if 1}}{{else}}{{else}}{{end}}"},
    {"{{end}}"},
    {"{{else}}"},
    {"{{range .}}{{else if 1}}{{end}}{{end}}", "[]"},
    {"{{with 1}}{{else if 1}}{{end}}"},
    {"{{range $a, $b, $c := .}}{{end}}"},
    {"{{range $a, 1 := .}}{{end}}"},
    {"{{with $a, $b := .}}{{end}}"},
    {"{{$a, $b := 1}}"},
    {"{{.a | }}"},
    {"{{| .a}}"},
    {"{{(1}}"},
    {"{{1)}}"},
    {"{{((1)}}"},
    {"{{.a\n.b}}", R"({"a":{"b":1}})"},
    {"line1\n{{.a\n\n"},
    {"a\nb\n{{.x.y}}", R"({"x":1})"},
    {"{{define \"t2\"}}\n\n  {{.q.r}}{{end}}{{template \"t2\" .}}", R"({"q":3})"},
    {"{{# }}"},
    {"{{.a#}}"},
    {"{{$}}{{$ }}", "1"},
    {"{{ $x := 5 }}{{ $x }}"},
    {"{{$x := 1}}{{$x := 2}}{{$x}}"},
    {"{{$x:=1}}{{$x=3}}{{$x}}"},
    {"{{$x : = 1}}"},
    {"{{true}} {{false}} {{true | not}}"},
    {"{{true.x}}"},
    {"{{\"a\".x}}"},
    {"{{.a}}{{.b}}", R"({"a":1e300,"b":-1.5e-300})"},
    {"{{.a}} {{.b}} {{.c}}", R"({"a":1.0,"b":12345678.5,"c":100000000000000000000})"},
    {"{{range .}}{{.}},{{end}}", R"({"b":[2],"a":{"y":1,"x":2}})"},
    {"{{template \"x\" 1 2}}"},
    {"{{template x}}"},
    {"{{block \"b\"}}{{end}}"},
    {"{{define x}}{{end}}"},
    {"{{define \"x\" 1}}{{end}}"},
    {"{{define \"x\"}}"},
    {"x{{range .}}{{if .}}a{{end}}", "[1]"},
    {"{{if 1}}{{range .}}{{end}}", "[]"},
    {"{{with .a}}{{$}}{{.}}{{end}}", R"({"a":"in"})"},
    {"{{range .}}{{$}}{{end}}", "[1]"},
    {"{{range $i, $e := .}}{{$i}}{{end}}{{$i}}", "[1]"},
    {"{{if $x := .a}}{{$x}}{{end}}", R"({"a":9})"},
    {"{{if $x := .a}}{{end}}{{$x}}", R"({"a":9})"},
    {"{{\"\\u00e9\" | len}} {{\"€\"}}"},
    {"{{.é}}", R"({"é":1})"},
    {"{{\"a\"}} {{€}}"},
    {"{{.a.b}}", R"({"a":[1]})"},
    {"{{.a.b}}", R"({"a":1.5})"},
    {"{{.a.b}}", R"({"a":true})"},
    {"{{$.a.b}}", R"({"a":{"b":"deep"}})"},
    {"{{$x := .a}}{{$x.b}}", R"({"a":{"b":"deep"}})"},
    {"{{$x := .a}}{{$x.c}}", R"({"a":{"b":"deep"}})", "error"},
    {"{{with .a}}{{.b}}{{end}}", R"({"a":{}})", "error"},
    {"{{index . \"a\" | printf \"%v\"}}", "{}"},
    {"{{print (index . \"a\")}}", "{}"},
    {"{{printf \"%v\" .x}} {{printf \"%d\" .x}} {{printf \"%s\" nil}}", R"({"x":null})"},
    {"{{printf \"%s\" .m}}", "{\"m\":{\"a\":1}}"},
    {"{{printf \"%v|%6.2v|%-4v|\" 1.5 3.14159 7}}"},
    {"{{printf \"%c%c %U %#U %q\" 72 233 9731 9731 233}}"},
    {"{{printf \"%x %X %o %b\" -5 -5 -5 -5}}"},
    {"{{printf \"%08.3f|%-08d|%+08d|%x\" -3.5 5 5 \"\"}}"},
    {"{{printf \"%t %t %v\" true 1 false}}"},
    {"{{printf \"%e %E %.0e %g\" 0.0 123456.789 5.5 123456789.0}}"},
    {"{{printf \"%5t|%-7v|%3c|\" true nil 65}}"},
    {"{{printf \"%s %v\" (index \"ab\" 0) (index \"ab\" 1)}} {{printf \"%T\" (index \"ab\" 0)}}"},
    {"{{printf \"%T %T\" 'a' (len .)}}", "[1]"},
    {"{{printf \"%6.2f%%\" 99.5}}"},
    // A bad verb prints its value with the width, precision and flags given.
    {"{{printf \"%6.2z|%-5z|%+z|%05.1z|%7y\" \"abc\" 1 2 .5 .}}", "[\"q\",null]"},
    {"{{printf \"%5.2f|%3f|%-4.1f\" \"raw\" true .}}", "{\"a\":\"xyz\",\"b\":-3}"},
    {"{{printf \"%4z|%.1y|%5\u00e9|%\u00e9\" . . \"ab\" .}}", "{\"a\":\"xy\",\"b\":[1,null]}"},
    // Hex floats, shortest and rounded, large, tiny and subnormal.
    {"{{range .}}{{printf \"%x %X %.3x %.0x %10.2x %+x|\" . . . . . .}}{{end}}",
     "[1.5,-0.25,3.14159,1.99,100.5,1e300,5e-324,2.2250738585072014e-308,0.9999999999,1.96875]"},
    {"{{printf \"%x %.1X %08.2x %-12x|\" . . . .}}", "0.0"},
    // Nil elements of containers print as <nil> whatever the verb.
    {"{{printf \"%s|%d|%x|%5v|%f\" . . . . .}}", "[null,{\"a\":null}]"},
    // Range elements sit in interface slots.
    {"{{range .}}{{.b}}{{end}}", "[null]", "error"},
    {"{{range .}}{{.b}}{{end}}", "[null]"},
    {"{{range .}}{{.b}}{{end}}", "[\"s\"]"},
    {"{{range .}}{{.b.c}}{{end}}", "{\"k\":[1]}"},
    {"{{range $k, $e := .}}{{$e}} {{.}} {{printf \"%T %v\" . .}}|{{end}}",
     "{\"a\":null,\"b\":[1,null],\"c\":1.5}"},
    {"{{range .}}{{if .}}t{{else}}f{{end}}{{with .}}w{{end}}{{len .}}{{end}}", "[null]"},
    {"{{range .}}{{index . 0}}{{$.x}}{{end}}", "[[null]]", "error"},
    {"{{range .}}{{slice \"abc\" .}}{{end}}", "[1]"},
    {"{{range .}}{{slice \"abc\" .}}{{end}}", "[null]"},
    {"{{range .}}{{slice \"abc\" 1 .}}{{end}}", "[2]"},
    {"{{slice \"abc\" .a}}", "{\"a\":1}"},
    {"{{slice \"abc\" (index . 0)}}", "[1]"},
    {"{{range .}}{{index \"abc\" .}}{{end}}", "[1,\"x\"]"},
    {"{{range .}}{{index \"abc\" .}}{{end}}", "[null]"},
};

// The functions batch templates add: dict, indent and toYAML.
const GorefCase kBatchFuncCases[] = {
    {"{{dict}} {{dict \"a\" 1 \"b\" \"x\"}} {{dict \"a\" 1 \"a\" 2}} {{len (dict \"k\" nil)}}"},
    {"{{(dict \"a\" .).a.b}} {{index (dict \"k\" .x) \"k\"}} {{printf \"%T\" (dict)}}", "{\"b\":[1],\"x\":null}"},
    {"{{dict \"a\"}}"},
    {"{{dict \"a\" 1 2 3}}"},
    {"{{dict 1 2}}"},
    {"{{dict nil 2}}"},
    {"{{dict . 1}}", "\"k\""},
    {"{{dict .x 1}}", "{}"},
    {"{{dict .x 1}}", "{}", "zero"},
    {"{{range $k, $v := dict \"b\" 2 \"a\" 1}}{{$k}}={{$v}};{{end}}"},
    {"{{indent 2 \"a\\nb\"}}|{{indent 0 \"x\"}}|{{indent 3 \"\"}}|{{indent 2 \"a\\n\"}}|{{indent 1 \"\\n\\n\"}}"},
    {"{{indent -1 \"\"}}|{{indent -1 \"a\"}}"},
    {"{{indent 1.5 \"a\"}}"},
    {"{{indent \"2\" \"a\"}}"},
    {"{{indent 2 3}}"},
    {"{{indent 2 nil}}"},
    {"{{indent . \"a\"}}", "4"},
    {"{{indent .a .b}}", "{\"a\":2,\"b\":\"x\\ny\"}"},
    {"{{indent .a .b}}", "{\"a\":2.0,\"b\":\"x\"}"},
    {"{{indent .n .b}}", "{\"b\":\"x\"}"},
    {"{{indent 2}}"},
    {"{{indent 2 \"a\" \"b\"}}"},
    {"{{\"a\\nb\" | indent 4}}|{{toYAML . | indent 2}}", "{\"k\":[1,\"two\",{\"x\":null}]}"},
    {"{{toYAML .}}", "{\"b\":1,\"a\":[true,false,null],\"c\":{\"d\":\"e: f\",\"g\":[]},\"h\":{}}"},
    {"{{toYAML .}}|{{toYAML nil}}|{{toYAML \"\"}}|{{toYAML 1.5}}|{{toYAML 1e21}}", "\"multi\\nline\\n\""},
    {"{{toYAML .}}", "[\"yes\",\"no\",\"on\",\"null\",\"~\",\"1\",\"0x1F\",\"1e3\",\" lead\",\"trail \",\"#c\",\"a: b\",\"- x\"]"},
    {"{{toYAML .}}", "[9223372036854775807,-3,0.000001,-0.25,100000000,\"h\\u00e9llo\",\"\\t\"]"},
    {"{{toYAML (dict \"z\" 1 \"a\" (dict \"k\" .))}}", "[[],[[]],{}]"},
    {"{{toYAML}}"},
    {"{{toYAML 1 2}}"},
};

// One comparison: owned texts, so generated cases fit as well as the table's.
struct Query {
  // The data member is JSON source, not a parsed value. request() pastes it in as it stands and
  // run_ours() parses it, so both engines start from the same text; it has to be valid JSON or the
  // whole request line is broken.
  std::string text, data = "null", missingkey;
  // Switches the extra functions on for both sides at once, through request() and run_ours().
  bool batch_funcs = false;
};

// Writes one request as a JSON object by hand. Template text and missingkey go through
// append_string because they may hold quotes and line breaks, while data is JSON already. For text
// "hi" and data 1 the result is {"name":"t","text":"hi","data":1,"missingkey":""}. The name must
// stay equal to the one run_ours() gives its Template, since Go puts it into error texts.
std::string request(const Query& c) {
  std::string r = "{\"name\":\"t\",\"text\":";
  json::append_string(r, c.text);
  r += ",\"data\":";
  r += c.data;
  r += ",\"missingkey\":";
  json::append_string(r, c.missingkey);
  if (c.batch_funcs) r += ",\"funcs\":\"batch\"";
  r += "}";
  return r;
}

// Both members can be filled: execute writes straight into out, and a failure adds err without
// clearing what is already there.
struct Ours {
  std::string out, err;
};

// Runs one query through our engine in the order options, parse, data, execute. The first step
// that fails supplies err; nothing is thrown or asserted here, so the caller can compare failures
// as it does successes.
Ours run_ours(const Query& c) {
  Ours o;
  Template t("t");
  // Registered before parse, because text/template resolves function names while parsing and
  // reports an unknown one there.
  if (c.batch_funcs) t.funcs(batch_funcs());
  if (!c.missingkey.empty()) {
    auto opt = t.option("missingkey=" + c.missingkey);
    if (!opt) return {"", opt.error().text()};
  }
  if (auto p = t.parse(c.text); !p) return {"", p.error().text()};
  auto data = json::parse(c.data);
  // Returns a marker text of the test's own, before the failed result could be dereferenced below.
  if (!data) return {"", "bad data"};
  if (auto e = t.execute(o.out, *data); !e) o.err = e.error().text();
  return o;
}

// Compares in batches, one reference process per batch.
void compare(const std::vector<Query>& cases, std::size_t batch = 2000) {
  // GTEST_SKIP and the ASSERT macros below return from this function, not from the test that
  // called it. The tests make compare their last call, so nothing runs on after a skip.
  if (!kTmplref.available()) GTEST_SKIP() << "no Go toolchain: tmplref was not built";
  // The step must not be zero, or the loop would not advance. With 2500 cases and a batch of 2000
  // the ranges are 0 to 2000 and 2000 to 2500, the min cutting the last one short.
  for (std::size_t from = 0; from < cases.size(); from += batch) {
    const std::size_t to = std::min(cases.size(), from + batch);
    std::vector<std::string> requests;
    // Requests keep the order of the cases, which is what lets an answer be matched to its case by
    // position alone.
    for (std::size_t i = from; i < to; ++i) requests.push_back(request(cases[i]));
    auto answers = kTmplref.run("execute", requests);
    ASSERT_TRUE(answers) << answers.error();
    // Guards the indexing below: with fewer answers than requests, i - from would run past the
    // end.
    ASSERT_EQ(answers->size(), to - from);
    for (std::size_t i = from; i < to; ++i) {
      // Names the case in the failure message of either check below, and goes out of scope with
      // the iteration.
      SCOPED_TRACE("case " + std::to_string(i) + " template: " + cases[i].text +
                   "  data: " + cases[i].data + "  missingkey: " + cases[i].missingkey);
      Ours ours = run_ours(cases[i]);
      // Answers count from the start of the batch: with from at 1000, case 1003 has answer 3.
      auto& want = (*answers)[i - from];
      // An answer without an err member means Go succeeded, which must match an empty error text
      // on our side. EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
      EXPECT_EQ(ours.err, want.contains("err") ? want["err"] : "");
      EXPECT_EQ(ours.out, want["out"]);
    }
  }
}

// Copies a table of literals into owned queries, giving all of its rows the same batch_funcs flag.
std::vector<Query> queries(std::span<const GorefCase> table, bool batch_funcs = false) {
  std::vector<Query> q;
  for (const GorefCase& c : table) q.push_back({c.text, c.data, c.missingkey, batch_funcs});
  return q;
}

TEST(TmplGoref, Table) { compare(queries(kCases)); }

// The flag is needed here: without it neither side would be told to add dict, indent and toYAML.
TEST(TmplGoref, BatchFunctions) { compare(queries(kBatchFuncCases, true)); }


// A deterministic generator of templates from a grammar of actions, pipelines,
// variables, functions, trim markers and control structures, and of data for
// them. Variables are mostly used in scope, now and then out of it, so parse
// errors come up as well as execution errors.
class Generator {
 public:
  // The seed fixes the sequence of draws. All choices come from this one engine, so adding or
  // removing a draw anywhere changes the cases generated after it.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Builds one query: up to two defines, then a main body, then data and a missingkey setting. The
  // scope state is reset first, but the random engine runs on, so successive calls give different
  // queries.
  Query next(bool batch_funcs) {
    batch_funcs_ = batch_funcs;
    Query q;
    // "$" stays at index 0 for the whole query. variable() relies on the list not being empty, and
    // pipeline() on that position when it picks a name to assign to.
    vars_ = {"$"};
    std::string defs;
    // Three queries in four have no define, the others one or two. item() reads the count to call
    // just the names d0 and d1 that exist.
    defines_ = pick(4) == 0 ? 1 + pick(2) : 0;
    for (int i = 0; i < defines_; ++i) {
      auto saved = vars_;
      // A defined template does not see the variables of the text around it, so its body starts
      // with "$" alone.
      vars_ = {"$"};
      // Starting at depth 2 matters: item() writes template calls only below that depth, so a
      // generated define cannot call itself or another and recurse without end.
      defs += "{{define \"d" + std::to_string(i) + "\"}}" + body(2) + "{{end}}";
      vars_ = saved;
    }
    q.text = defs + body(0);
    q.data = value(0);
    // The empty string is listed three times, so half of the queries leave the option unset.
    static const char* const kMissing[] = {"", "", "", "zero", "error", "default"};
    q.missingkey = kMissing[pick(std::size(kMissing))];
    q.batch_funcs = batch_funcs;
    return q;
  }

 private:
  // Gives a number from 0 to n - 1, and 0 for an n of zero, which would otherwise divide by zero.
  // For example, pick(4) == 0 holds about one time in four.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  // The array length is deduced, so entries can be added to a word table without touching its
  // callers.
  template <std::size_t N>
  const char* one(const char* const (&a)[N]) { return a[pick(N)]; }

  // Writes a random JSON value as text, calling itself through arrays and object() with a growing
  // depth.
  std::string value(int depth) {
    static const char* const kScalars[] = {
        "0", "1", "-3", "42", "9223372036854775807", "1.5", "-0.25", "1e21", "100000000", "0.000001",
        "\"\"", "\"x\"", "\"a b\"", "\"<&'\\\">\"", "\"h\\u00e9llo\"", "\"line\\nnext\"", "true", "false",
        "null", "\"%d\""};
    // At depth 0 the draw is 0 or 1: an object or a scalar, so the root is not an array. At depths
    // 1 and 2, draws 0 to 2 give a scalar, 3 an array and 4 an object. From depth 3 on k is fixed
    // at 0, which yields a scalar and ends the recursion.
    const std::size_t k = depth >= 3 ? 0 : pick(depth == 0 ? 2 : 5);
    if (k == 0 && depth == 0) return object(depth);
    if (k <= 2) return one(kScalars);
    if (k == 3) {
      std::string a = "[";
      // The length is drawn once, in the loop's initializer, and is 0 to 3. Drawing it in the
      // condition would change the bound on each pass.
      for (std::size_t i = 0, n = pick(4); i < n; ++i) a += (i ? "," : "") + value(depth + 1);
      return a + "]";
    }
    return object(depth);
  }
  // Writes up to four members. Keys are drawn independently from five names, so a key may occur
  // twice in one object, and both engines then have to settle the repeat alike.
  std::string object(int depth) {
    // The same names that field() uses; if the two lists drift apart, most lookups would hit
    // absent keys.
    static const char* const kKeys[] = {"a", "b", "c", "d", "x"};
    std::string o = "{";
    for (std::size_t i = 0, n = pick(5); i < n; ++i) {
      o += std::string(i ? "," : "") + "\"" + kKeys[pick(std::size(kKeys))] + "\":" + value(depth + 1);
    }
    return o + "}";
  }

  // Picks a path that may or may not exist in the data, so present, absent and non-map parents all
  // come up. The longest path, .c.d.a, reaches depth 3, the deepest level value() fills.
  std::string field() {
    static const char* const kFields[] = {".a", ".b", ".c", ".d", ".a.b", ".b.c", ".x", ".a.x", ".c.d.a"};
    return one(kFields);
  }
  // Picks a name from those in scope, sometimes with a field behind it.
  std::string variable() {
    // About one use in twelve names a variable that is not declared, which Go refuses when
    // parsing.
    if (pick(12) == 0) return "$undeclared";
    const std::string& v = vars_[pick(vars_.size())];
    // "$" is returned bare; one in four of the other picks gets the field.
    if (v != "$" && pick(4) == 0) return v + ".a";
    return v;
  }
  std::string literal() {
    static const char* const kLits[] = {"0", "1", "2", "-1", "1.5", "1e3", "0x1F", "'a'", "\"\"",
                                        "\"s\"", "`raw`", "\"a\\tb\"", "true", "false", "nil"};
    return one(kLits);
  }

  // Produces one argument: a plain word, or a parenthesized command or pipeline one level deeper.
  std::string operand(int depth) {
    // Past depth 2 the draw stops at 3, leaving the four plain forms. This ends the mutual
    // recursion of operand, command and pipeline.
    switch (pick(depth > 2 ? 4 : 6)) {
      case 0: return ".";
      case 1: return field();
      case 2: return variable();
      case 3: return literal();
      case 4: return "(" + command(depth + 1) + ")";
      // pipeline gets false here, so no variable is declared inside parentheses. A third of these
      // add a field access on the parenthesized result.
      default: return "(" + pipeline(depth + 1, false) + ")" + (pick(3) == 0 ? ".a" : "");
    }
  }

  // Produces one command without regard to types, so an operand often does not suit its function.
  // The error text for such a misuse is compared just like an output.
  std::string command(int depth) {
    static const char* const kUnary[] = {"len", "not", "html", "js", "urlquery", "print", "println"};
    static const char* const kBinary[] = {"eq", "ne", "lt", "le", "gt", "ge", "and", "or", "index",
                                          "print", "slice"};
    static const char* const kFormats[] = {"\"%v\"", "\"%d\"", "\"%s\"", "\"%q\"", "\"%5.2f|%x\"",
                                           "\"%T\"", "\"%v %v\""};
    // Cases 5 and 6 write dict, toYAML and indent. With a bound of 5 they cannot be drawn, so
    // plain queries do not name functions that were not registered.
    std::size_t kinds = batch_funcs_ ? 7 : 5;
    switch (pick(kinds)) {
      case 0: case 1: return operand(depth);
      case 2: return std::string(one(kUnary)) + " " + operand(depth);
      case 3: return std::string(one(kBinary)) + " " + operand(depth) + " " + operand(depth);
      // Formats want one or two values, and one or two operands follow, drawn separately. Both a
      // missing value ("%v %v" with one) and a surplus one ("%d" with two) therefore occur.
      case 4: return std::string("printf ") + one(kFormats) + " " + operand(depth) +
                     (pick(2) ? " " + operand(depth) : "");
      case 5: {
        std::string d = "dict";
        // Draws 0 to 4 arguments, so odd counts, which dict refuses, come up beside whole pairs.
        for (std::size_t i = 0, n = pick(5); i < n; ++i) {
          // Even positions are keys. Seven in eight are the text "k" or "j", so two pairs often
          // share a key; the eighth is an arbitrary operand, which may not be text at all. Odd
          // positions are values and take an arbitrary operand.
          d += " " + (i % 2 == 0 && pick(8) != 0 ? std::string(pick(2) ? "\"k\"" : "\"j\"") : operand(depth));
        }
        return d;
      }
      default: {
        if (pick(2)) return "toYAML " + operand(depth);
        // Mixes good counts with a negative one, a string, and .a, whose kind depends on the data,
        // so that the parameter checks are compared as well as the result.
        static const char* const kCounts[] = {"0", "2", "4", "-1", "\"2\"", ".a", "(len \"ab\")"};
        return std::string("indent ") + one(kCounts) + " " + operand(depth);
      }
    }
  }

  // Writes an optional declaration or assignment, a command, and up to two further stages. A
  // caller that passes true must clear declared_ beforehand and move its names to vars_
  // afterwards, as item() does.
  std::string pipeline(int depth, bool may_declare) {
    std::string p;
    if (may_declare && pick(5) == 0) {
      // Three names for all declarations make redeclaring and shadowing frequent.
      std::string v = "$v" + std::to_string(pick(3));
      // Assigns to a name already in scope. The size test and the 1 + skip "$": with three names
      // in the list the index is 1 or 2.
      if (pick(3) == 0 && vars_.size() > 1) {
        p = vars_[1 + pick(vars_.size() - 1)] + " = ";
      } else {
        p = v + " := ";
        // Noted apart from vars_, so that the command built next does not gain the new name for
        // use in its own value.
        declared_.push_back(v);
      }
    }
    p += command(depth);
    static const char* const kStages[] = {"printf \"%v\"", "print", "len", "html", "not", "and 1",
                                          "or 0", "eq 1", "print .a", "js", "urlquery"};
    // A piped value arrives as the last argument, which is why these stages lack one: a value
    // piped into dict "k" completes the pair.
    static const char* const kBatchStages[] = {"indent 2", "toYAML", "dict \"k\""};
    for (std::size_t i = 0, n = pick(3); i < n; ++i) {
      p += " | ";
      p += batch_funcs_ && pick(2) ? one(kBatchStages) : one(kStages);
    }
    return p;
  }

  // Wraps the text in delimiters, choosing each side on its own, so a marker may trim one side,
  // both or neither. The blank inside the trim markers is required: "{{-3}}" is the number -3,
  // while "{{- 3}}" trims and prints 3.
  std::string action(const std::string& inner) {
    std::string a = pick(4) == 0 ? "{{- " : (pick(6) == 0 ? "{{ " : "{{");
    a += inner;
    a += pick(4) == 0 ? " -}}" : (pick(6) == 0 ? " }}" : "}}");
    return a;
  }

  // The variables declared by the actions of one list, which go out of scope
  // at its end.
  std::string body(int depth) {
    // Names are appended to vars_ in order of scope, so remembering the length is enough to
    // restore it.
    const std::size_t saved = vars_.size();
    std::string b;
    // Up to four items, but at most one past depth 3, which keeps the nested texts short.
    for (std::size_t i = 0, n = pick(depth > 3 ? 2 : 5); i < n; ++i) b += item(depth);
    // Drops what the items of this list declared. They do not shrink vars_ below saved, so this
    // resize cannot add empty names.
    vars_.resize(saved);
    return b;
  }

  // Writes one element of a body: text, a pipeline action, a comment, a control structure, a
  // template call or a block.
  std::string item(int depth) {
    static const char* const kTexts[] = {"x", " ", "\n", "  a  ", "\n\t", "-", "é", ","};
    // Past depth 3 just text and pipeline actions remain. Neither calls body(), so the nesting
    // stops there.
    switch (pick(depth > 3 ? 3 : 10)) {
      case 0: return one(kTexts);
      case 1: case 2: {
        declared_.clear();
        std::string a = action(pipeline(0, true));
        // Pushed after the action is built: the items that follow in the same body can use the
        // names, until body() cuts them off.
        for (auto& v : declared_) vars_.push_back(v);
        return a;
      }
      case 3: return pick(2) ? "{{/* note */}}" : "{{- /* c */ -}}";
      case 4: case 5: {
        static const char* const kWords[] = {"if", "with"};
        const char* w = one(kWords);
        // Taken before the head, so a variable declared in the head is dropped at the end together
        // with those of the branches.
        const std::size_t saved = vars_.size();
        declared_.clear();
        std::string head = action(std::string(w) + " " + pipeline(0, true));
        // Must come before body(): the items in there clear declared_ for their own use, and the
        // names of this head would be lost.
        for (auto& v : declared_) vars_.push_back(v);
        std::string r = head + body(depth + 1);
        // A third of the structures get an else, and a quarter of the rest an else if, about one
        // in six overall. The else if pipeline may not declare, because nothing here would move
        // its names to vars_.
        if (pick(3) == 0) r += action("else") + body(depth + 1);
        else if (pick(4) == 0) r += action("else if " + pipeline(0, false)) + body(depth + 1);
        vars_.resize(saved);
        return r + action("end");
      }
      case 6: case 7: {
        const std::size_t saved = vars_.size();
        std::string head = "range ";
        switch (pick(3)) {
          // Loop variables go straight into vars_, since the range head is written here and not by
          // pipeline().
          case 0: head += "$i, $e := "; vars_.push_back("$i"); vars_.push_back("$e"); break;
          case 1: head += "$e := "; vars_.push_back("$e"); break;
          default: break;
        }
        // One time in five the subject is a literal, the integer 3 or the string "ab"; otherwise
        // it is a field or the dot, whose kind depends on the data and may not allow ranging.
        head += pick(5) == 0 ? std::string(pick(2) ? "3" : "\"ab\"") : pick(2) ? field() : ".";
        // A count rather than a flag, because ranges nest: after an inner one closes, the outer
        // one still permits break and continue.
        ++in_range_;
        std::string r = action(head) + body(depth + 1);
        if (pick(5) == 0) r += action(pick(2) ? "break" : "continue");
        // Lowered before the else part is built, because that part runs when the loop had no
        // elements and a break there does not belong to this loop.
        --in_range_;
        if (pick(3) == 0) r += action("else") + body(depth + 1);
        vars_.resize(saved);
        return r + action("end");
      }
      case 8:
        // Calls only a define that exists, as pick gives 0 to defines_ - 1. The depth bound keeps
        // calls out of the define bodies, which start at depth 2; failing either test, plain text
        // is written instead.
        if (defines_ > 0 && depth < 2) {
          return "{{template \"d" + std::to_string(pick(defines_)) + "\" " + operand(1) + "}}";
        }
        return one(kTexts);
      default:
        // Outside a range this would be a parse error, so it waits for a count above zero.
        if (in_range_ > 0 && pick(3) == 0) return action(pick(2) ? "break" : "continue");
        // With two block names, one text can define the same block again, and both engines must
        // agree on which body is used. The content is a single text, so a block adds no nesting.
        return action("block \"b" + std::to_string(pick(2)) + "\" " + operand(1)) + "[" + one(kTexts) +
               "]" + action("end");
    }
  }

  std::mt19937_64 rng_;
  bool batch_funcs_ = false;
  // vars_ lists the names in scope, outermost first. declared_ holds those of the pipeline action
  // being built until item() moves them over.
  std::vector<std::string> vars_, declared_;
  // defines_ belongs to the current query and is set anew by next(). in_range_ counts the range
  // bodies being built and is back at zero when a query is done.
  int defines_ = 0, in_range_ = 0;
};

// One generator feeds all 4000 cases, sent as four batches of 1000. The seed is fixed, so a
// failing case number means the same query when the test is run again.
TEST(TmplGoref, GeneratedCorpus) {
  Generator g(20240601);
  std::vector<Query> cases;
  for (int i = 0; i < 4000; ++i) cases.push_back(g.next(false));
  compare(cases, 1000);
}

// Passes true to next(), which both opens the extra commands and stages in the generator and marks
// the queries so that the two engines register those functions.
TEST(TmplGoref, GeneratedCorpusWithBatchFunctions) {
  Generator g(20240602);
  std::vector<Query> cases;
  for (int i = 0; i < 2000; ++i) cases.push_back(g.next(true));
  compare(cases, 1000);
}

}  // namespace
}  // namespace velmora::tmpl
