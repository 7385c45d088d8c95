// The chart function library against the distribution's Go library of
// template functions and the chart renderer's own functions, run by the
// tmplref reference program; and the method and write-back hooks the library
// and the chart renderer rely on.

#include <gtest/gtest.h>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/tmpl/funcs_chart.h"
#include "platform/tmpl/template.h"
#include "test/goref/fmtref/fmtref.h"

namespace velmora::tmpl {
namespace {

// Shared by the whole comparison test. It may stand for a program that was not built, so
// available() has to be asked before run().
const goref::Fmtref kChartTmplref(VELMORA_GOREF_TMPLREF);

// One template and the input it is rendered with. The data is JSON source text rather than a
// parsed value, because the reference receives it verbatim inside a request while run_ours parses
// it; both sides therefore start from the same characters. A plain string as data needs its own
// JSON quotes inside the raw literal.
struct ChartCase {
  const char* text;
  // Rows that never read the dot can leave this out. The default must itself be valid JSON, since
  // it is spliced into the request unquoted; an empty string there would break the whole request.
  const char* data = "null";
};

// One or a few functions per row, printed so that types and texts both show.
const ChartCase kChartCases[] = {
    // strings
    {R"({{trim "  a b \n"}}|{{trimAll "$-" "$-a$b-$"}}|{{trimPrefix "ab" "abc"}}|{{trimSuffix "bc" "abc"}}|{{trimPrefix "x" "abc"}})"},
    {R"({{upper "hello World"}}|{{lower "HeLLo"}}|{{title "hello wide-world_x 9lives"}}|{{untitle "Hello World"}})"},
    {R"({{repeat 3 "ab"}}|{{repeat 0 "x"}}|{{nospace " a b\tc\n"}})"},
    {R"({{substr 1 3 "hello"}}|{{substr -1 2 "hello"}}|{{substr 2 -1 "hello"}}|{{substr 0 99 "hello"}})"},
    {R"({{trunc 3 "hello"}}|{{trunc -2 "hello"}}|{{trunc 9 "hi"}}|{{trunc -9 "hi"}}|{{trunc 63 .}})", R"("a-very-long-name-that-goes-on-and-on-beyond-sixty-three-characters-for-sure")"},
    {R"({{contains "ll" "hello"}} {{hasPrefix "he" "hello"}} {{hasSuffix "lo" "hello"}} {{hasSuffix "x" "hello"}})"},
    {R"({{quote "a\"b" 1 nil true 2.5 .}}|{{squote "x" nil 3}}|{{quote}}|{{cat "a" 1 nil "b" .}})", R"({"k":[1,"x"]})"},
    {R"({{indent 2 "a\nb"}}|{{nindent 4 "x\n"}}|{{indent 3 ""}}|{{. | toYaml | nindent 2}})", R"({"b":[1,2],"a":{"c":"d"}})"},
    {R"({{replace "a" "bb" "banana"}}|{{replace "" "-" "abc"}}|{{plural "one" "many" 1}}|{{plural "one" "many" 2}})"},
    {R"({{split "," "a,b,,c"}}|{{splitList "," "a,b,,c"}}|{{splitn "," 2 "a,b,c"}}|{{splitList "" "abc"}})"},
    {R"({{join "-" .}}|{{join "," "x"}}|{{sortAlpha .}}|{{toStrings .}}|{{toString 3.5}}|{{toString .}})", R"(["b",1,null,"a",true])"},
    {R"({{b64enc "hello"}}|{{b64dec "aGVsbG8="}}|{{b64dec "%%%"}}|{{b64enc ""}}|{{b64dec "aGk"}}|{{b64dec "aGk="}}|{{b64dec "aG=="}}|{{b64dec "a==="}}|{{b64dec "aGk=x"}}|{{b64dec "aGVs bG8="}})"},
    {R"({{sha256sum "hello"}}|{{sha1sum "hello"}})"},
    {R"({{regexMatch "^[a-z]+$" "abc"}} {{regexMatch "^[a-z]+$" "aBc"}} {{regexMatch "(" "x"}}|{{regexFind "[0-9]+" "ab12cd345"}}|{{regexFindAll "[0-9]+" "a1b22c333" -1}}|{{regexFindAll "[0-9]+" "a1b22c333" 2}})"},
    {R"({{regexReplaceAll "a(x*)b" "-ab-axxb-" "${1}W"}}|{{regexReplaceAll "a(?P<x>x*)b" "-axb-" "[$x]"}}|{{regexReplaceAllLiteral "a(x*)b" "-axb-" "$1"}}|{{regexReplaceAll "x*" "abc" "-"}})"},
    {R"({{regexSplit "z+" "pizza" -1}}|{{regexSplit "z+" "pizza" 1}}|{{regexSplit "," "a,b,c" 2}})"},
    // defaults and flow
    {R"({{default "d" .a}}|{{default "d" .b}}|{{default "d" .c}}|{{default "d" .e}}|{{default "d" .f}}|{{default "d" .g}}|{{default "d" .missing}}|{{default "d"}})",
     R"({"a":"","b":"x","c":0,"e":[],"f":{},"g":false})"},
    {R"({{empty ""}} {{empty 0}} {{empty 1}} {{empty .}} {{empty .x}} {{empty false}} {{empty 0.0}}|{{coalesce .x "" 0 "y" "z"}}|{{coalesce}}|{{ternary "yes" "no" true}} {{ternary "yes" "no" false}})", R"({"x":null})"},
    {R"({{required "need a" .a}}|{{required "need b" .b}})", R"({"a":"here","b":""})"},
    {R"({{required "need c" .c}})", R"({})"},
    {R"(a{{fail "stop here"}}b)"},
    // encoding
    {R"({{toJson .}}|{{toRawJson .}}|{{toPrettyJson .}})", R"({"b":"<x>","a":[1,2.5,null,{"c":true}]})"},
    {R"({{toYaml .}}|{{toYaml "s"}}|{{toYaml list}}|{{toYaml nil}})", R"({"b":"multi\nline","a":[1,{"c":"yes"}],"n":null,"on":"on"})"},
    {R"({{$m := fromYaml "a: 1\nb: [x, 2]\nc: {d: e}"}}{{$m.a}} {{$m.b}} {{$m.c.d}} {{typeOf $m.a}}|{{(fromYaml "- 1").Error}}|{{fromYamlArray "[1, a]"}}|{{fromYaml ""}})"},
    {R"({{$m := fromJson "{\"a\":1000000,\"b\":[1.5]}"}}{{$m.a}} {{$m.b}}|{{(fromJson "nope").Error}}|{{fromJsonArray "[1,\"x\"]"}})"},
    // types
    {R"({{kindOf .a}} {{kindOf .b}} {{kindOf .c}} {{kindOf .d}} {{kindOf .e}} {{kindOf .f}}|{{kindIs "map" .a}} {{kindIs "string" .a}}|{{typeOf .a}} {{typeOf .b}} {{typeOf .c}} {{typeOf .d}} {{typeOf .f}}|{{typeIs "string" .c}}|{{deepEqual .a .a}} {{deepEqual .a .b}})",
     R"({"a":{"x":1},"b":[1],"c":"s","d":1.5,"e":true,"f":null})"},
    // numbers
    {R"({{add 1 2 3}} {{add}} {{add "4" 1.9}} {{add1 9}} {{sub 10 3}} {{mul 2 3 4}} {{div 7 2}} {{mod 7 3}} {{max 1 9 3}} {{min 4 2 8}} {{biggest 1 5}})"},
    {R"({{int "42"}} {{int "0x1F"}} {{int 3.9}} {{int "x"}} {{int true}} {{int64 "012"}} {{float64 "2.5"}} {{float64 3}} {{atoi "17"}} {{atoi "1x"}} {{int "3.000"}})"},
    {R"({{floor 2.7}} {{ceil 2.1}} {{round 2.456 2}} {{round 2.5 0}} {{round 2.45 1 0.6}})"},
    {R"({{until 4}} {{until -2}} {{untilStep 1 10 3}} {{untilStep 5 0 -2}} {{seq 3}} {{seq 2 5}} {{seq 10 -3 1}} {{seq 5 2}})"},
    {R"({{div 1 0}})"},
    // lists
    {R"({{list 1 "a" nil}} {{first .}} {{last .}} {{rest .}} {{initial .}} {{first list}} {{rest list}})", R"([1,2,3])"},
    {R"({{append . 4}} {{push . 5}} {{prepend . 0}} {{concat . (list 9) list}} {{reverse .}} {{uniq (list 1 2 1 "a" "a")}} {{without . (index . 1)}} {{has (index . 1) .}} {{has "x" .}} {{has 1 nil}} {{compact (list 0 "" 1 nil "x" false)}})", R"([1,2,3])"},
    {R"({{first "abc"}})"},
    // dicts
    {R"({{dict "a" 1 "b"}} {{dict 1 2}} {{get . "a"}} {{get . "zz"}} {{hasKey . "a"}} {{hasKey . "q"}} {{pluck "a" . (dict "a" 9) (dict)}} {{keys . | sortAlpha}} {{values (dict "k" "v")}})", R"({"a":1,"b":{"c":2}})"},
    {R"({{pick . "a" "q"}} {{omit . "a"}} {{dig "b" "c" "none" .}} {{dig "b" "x" "none" .}} {{deepCopy .}})", R"({"a":1,"b":{"c":2}})"},
    {R"({{dig "a" "c" "none" .}})", R"({"a":1,"b":{"c":2}})"},
    {R"({{$d := dict "a" 1}}{{$_ := set $d "b" 2}}{{$d}} {{$_ := unset $d "a"}}{{$d}} {{set (dict) "k" "v"}})"},
    {R"({{$dst := dict "a" 1 "n" (dict "x" 1 "y" "")}}{{$_ := merge $dst (dict "a" 2 "b" 3 "n" (dict "y" "z" "w" 4))}}{{$dst}})"},
    {R"({{$dst := dict "a" 1 "n" (dict "x" 1)}}{{$_ := mergeOverwrite $dst (dict "a" 2 "b" "" "n" (dict "x" 5 "w" 4))}}{{$dst}})"},
    // versions and paths
    {R"({{semverCompare ">=1.2.0" "1.3.0"}} {{semverCompare "<1.0.0" "1.3.0"}} {{semverCompare "^1.2" "1.9.9-rc.1"}} {{semverCompare ">=1.2.0-0" "1.3.0-rc.1"}})"},
    {R"({{semverCompare ">=x.y" "1.0.0"}})"},
    {R"({{base "/a/b.txt"}} {{base "a/"}} {{base ""}} {{dir "/a/b.txt"}} {{dir "b"}} {{ext "x/y.tar.gz"}} {{ext "noext"}} {{clean "a//b/../c/."}} {{clean "/../x"}} {{isAbs "/x"}} {{isAbs "x"}})"},
    // pipelines as charts write them
    {R"({{- printf "%s-%s" .Release.Name .Chart.Name | trunc 63 | trimSuffix "-" }}
labels:
{{- toYaml .Values.labels | nindent 2 }}
image: {{ .Values.image.repository }}:{{ .Values.image.tag | default .Chart.AppVersion }}
{{- with .Values.args }}
args: {{- toYaml . | nindent 2 }}
{{- end }}
replicas: {{ .Values.replicas | default 1 }}
enabled: {{ .Values.enabled | quote }})",
     R"({"Release":{"Name":"velmora"},"Chart":{"Name":"velmora-chart-with-a-rather-long-name-that-will-be-cut-off-right-here","AppVersion":"1.2.3"},"Values":{"labels":{"app":"x","tier":"core"},"image":{"repository":"r/x","tag":""},"args":["--a","--b"],"replicas":3,"enabled":true}})"},
};

// Both members can be filled at once: a template that fails while executing keeps whatever text
// was already put in out, and that text is compared along with the error.
struct ChartOutput {
  std::string out, err;
};

// Renders one row with this library and folds each kind of failure into err, so the caller
// compares plain strings. A template that does not parse returns at once with an empty out, before
// the data is looked at.
ChartOutput run_ours(const ChartCase& c) {
  ChartOutput o;
  // The name has to equal the "name" sent in the request, because Go puts the template name into
  // its error texts and err is compared in full.
  Template t("t");
  // Functions are registered ahead of parse because Go templates resolve function names while
  // parsing, and a name unknown at that point is a parse error there.
  t.funcs(chart_funcs());
  if (auto p = t.parse(c.text); !p) return {"", p.error().text()};
  auto data = json::parse(c.data);
  if (!data) return {"", "bad data"};
  // Execution writes straight into o.out, and err is set only on failure, so an empty err stands
  // for success.
  if (auto e = t.execute(o.out, *data); !e) o.err = e.error().text();
  return o;
}

// Sends every row to the reference in a single run, then renders each row here and compares by
// position. Nothing expected is written down in the table: a new row needs only a template and, if
// it reads the dot, some data.
TEST(ChartFuncs, AnswerAsTheGoLibraryDoes) {
  if (!kChartTmplref.available()) GTEST_SKIP() << "no Go toolchain: tmplref was not built";
  std::vector<std::string> requests;
  for (const ChartCase& c : kChartCases) {
    // The request is assembled by hand. The template goes through append_string because it holds
    // quotes and newlines; the data is already JSON and is inserted as is. The row a{{fail "stop
    // here"}}b becomes {"name":"t","funcs":"chart","text":"a{{fail \"stop here\"}}b","data":null}.
    std::string r = "{\"name\":\"t\",\"funcs\":\"chart\",\"text\":";
    json::append_string(r, c.text);
    r += ",\"data\":";
    r += c.data;
    r += "}";
    requests.push_back(r);
  }
  auto answers = kChartTmplref.run("execute", requests);
  // Fatal on purpose, as the next lines dereference answers.
  ASSERT_TRUE(answers) << answers.error();
  // Answers are matched to rows by index alone, so a differing count has to stop the test before
  // the loop reads out of range or pairs the wrong rows.
  ASSERT_EQ(answers->size(), std::size(kChartCases));
  for (std::size_t i = 0; i < std::size(kChartCases); ++i) {
    // All rows share the same two checks below, so without this trace a failure would not tell
    // which template it came from.
    SCOPED_TRACE(std::string("template: ") + kChartCases[i].text + "  data: " + kChartCases[i].data);
    ChartOutput ours = run_ours(kChartCases[i]);
    auto& want = (*answers)[i];
    // Non-fatal checks let the error be compared even when the output differs, and let the
    // remaining rows still run.
    EXPECT_EQ(ours.out, want["out"]);
    // The reference leaves err out when it succeeds; that is read as the empty string, which is
    // what ChartOutput holds after a successful run.
    EXPECT_EQ(ours.err, want.contains("err") ? want["err"] : "");
  }
}

// An object that carries kTypeMember answers the methods registered under that type name, while an
// untagged object with a member of the same name yields the member. The second half checks that an
// argument of the wrong type is turned down.
TEST(Methods, TypedObjectsAnswerTheirMethods) {
  Template t("t");
  t.methods({{"Files",
              {{"Get", {[](const json::Value& recv, std::span<const json::Value> args) -> Result<json::Value> {
                          // Neither the presence nor the type of args[0] is checked here; the body
                          // leans on the declared Param::kString.
                          const json::Value* f = recv.find(args[0].as_string());
                          // find gives a null pointer for an absent name, which becomes an empty
                          // string: Get "none" prints nothing between its two bars.
                          return f ? *f : json::Value("");
                        },
                        std::nullopt, {Param::kString}}},
               {"Count", {[](const json::Value& recv, std::span<const json::Value>) -> Result<json::Value> {
                            // The type tag is a member of the same object, so it is taken off the
                            // count: a.txt plus the tag make 2, and the result is 1. A tagged
                            // receiver has at least one member, so the unsigned subtraction cannot
                            // wrap.
                            return static_cast<std::int64_t>(recv.as_object().size() - 1);
                          },
                          0, {}}}}}});
  // Covers a method with an argument, one without, a call through a variable whose result is piped
  // on, and a plain member read.
  ASSERT_TRUE(t.parse(R"({{.Files.Get "a.txt"}}|{{.Files.Get "none"}}|{{.Files.Count}}|{{$f := .Files}}{{$f.Get "a.txt" | printf "%q"}}|{{.Plain.Get}})"));
  json::Object files{{"a.txt", "hello"}};
  // The tag has to be set before files is moved into data below.
  files.set(std::string(kTypeMember), "Files");
  json::Value data = json::Object{{"Files", std::move(files)}, {"Plain", json::Object{{"Get", "field"}}}};
  std::string out;
  auto r = t.execute(out, data);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out, "hello||1|\"hello\"|field");

  // This Get returns an empty string and never fails, so the error expected below can only come
  // from the argument check made around the call. The data is the tagged object from above.
  Template bad("t");
  bad.methods({{"Files", {{"Get", {[](const json::Value&, std::span<const json::Value>) -> Result<json::Value> { return json::Value(""); }, std::nullopt, {Param::kString}}}}}});
  ASSERT_TRUE(bad.parse(R"({{.Files.Get 1}})"));
  std::string o2;
  auto e = bad.execute(o2, data);
  ASSERT_FALSE(e);
  // Only part of the message is matched, which leaves the text around it free to change. The 1 is
  // the constant passed in the template.
  EXPECT_NE(e.error().text().find("expected string; found 1"), std::string::npos) << e.error().text();
}

}  // namespace
}  // namespace velmora::tmpl
