/*
 * Runs YAML texts through parse, to_json, StreamReader and parse_stream, and compares what comes
 * back with JSON values, exact output bytes or exact error texts. Several tests are tables: a Case
 * pairs an input with its outcome, and the loop traces the input so that a failure names it.
 * Expected values are written as JSON and read by from_json, so these tests also lean on the JSON
 * parser. The tests near the end build large or deeply nested inputs to pin the limits on
 * aliasing, depth and size. No test shares state with another.
 */
#include "platform/yaml/reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/encode.h"
#include "platform/json/parse.h"

namespace velmora::yaml {
namespace {

// A bad expected text is recorded as a failure and a default Value is returned, so the caller goes
// on to its own comparison instead of reading an empty result.
json::Value from_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(Parse, ResolvesScalarsAsYaml11) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  // Each sequence row puts many spellings into one document. A leading 0 means octal, so 0123 is
  // 64 + 16 + 3 = 83, but 08 has no octal reading and comes out as 8. A float too large for a
  // double, 1e400, stays text, while 1e-400 sinks to 0. Quotes fix the type: '' is an empty
  // string, not null. Words in mixed case such as yEs, dates, and base-60 forms such as 1:20 stay
  // strings.
  const Case cases[] = {
      {"[yes, Yes, YES, y, Y, on, On, ON, true, True, TRUE]",
       "[true,true,true,true,true,true,true,true,true,true,true]"},
      {"[no, No, NO, n, N, off, Off, OFF, false, False, FALSE]",
       "[false,false,false,false,false,false,false,false,false,false,false]"},
      {"[yEs, oN, nO, tRUE]", R"(["yEs","oN","nO","tRUE"])"},
      {"[~, null, Null, NULL, '', nuLL]", R"([null,null,null,null,"","nuLL"])"},
      {"[0123, 0x1F, 0o17, 0b101, 1_000, +12, -0x10, 08, 09.5]", "[83,31,15,5,1000,12,-16,8,9.5]"},
      {"[1.0, 1e3, -0.0, .5, 1.5e-7, 1e400, 1e-400]", R"([1,1000,0,0.5,1.5e-7,"1e400",0])"},
      {"[9223372036854775807, -9223372036854775808, 9223372036854775808]",
       "[9223372036854775807,-9223372036854775808,9223372036854775808.0]"},
      {"[2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10, 2001-02-30]",
       R"(["2001-12-14","2001-12-14t21:59:43.10-05:00","2001-12-14 21:59:43.10","2001-02-30"])"},
      {"[1:20, 190:20:30.15, 0b-1, '1', \"true\"]", R"(["1:20","190:20:30.15",-1,"1","true"])"},
      {"[!!str 1, !!str true, !!int \"2\", !!float 3, !!bool yes, !custom 12, ! 13]",
       R"(["1","true",2,3,true,"12","13"])"},
      {"[!!binary aGVsbG8=, !!binary \"/w==\"]", R"(["hello","\ufffd"])"},
      {"[!!timestamp 2001-01-01, !!null '']", R"(["2001-01-01",null])"},
      {"\"h\\u00e9llo \\U0001F600\"", "\"h\u00e9llo \U0001F600\""},
      {"|\n  keep\n  lines\n", "\"keep\\nlines\\n\""},
      {">-\n  folded\n  text\n\n  para\n", "\"folded text\\npara\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto v = parse(c.yaml);
    // ASSERT leaves the whole test at the first row that does not parse, since the next line reads
    // *v.
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(*v, from_json(c.json));
  }
}

TEST(Parse, BuildsObjectsAsYamlToJsonDoes) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  // Keys become text after they are resolved, so 0x10 turns into "16", and the int 1 and the
  // string "1" are one key whose later value wins. A merge takes effect at its place in the
  // mapping: q: 3 after the merge replaces the merged 2, while a merge after x: 0 replaces that 0.
  // Within a list of merged maps the first one to give a key wins. A quoted "<<" is an ordinary
  // key. An alias takes the latest anchor of its name, so d is 3 while b keeps the list.
  const Case cases[] = {
      {"", "null"},
      {"# only a comment\n", "null"},
      {"b: 1\na: 2\n", R"({"a":2,"b":1})"},
      {"1: a\ntrue: b\n1.5: c\n3.14159265358979: d\n.inf: e\n0x10: f\n", R"({".inf":"e","1":"a","1.5":"c","16":"f","3.1415927":"d","true":"b"})"},
      {"a: 1\na: 2\n", R"({"a":2})"},
      {"1: int\n\"1\": str\n", R"({"1":"str"})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"base: &b {p: 1, q: 2}\nderived:\n  <<: *b\n  q: 3\n", R"({"base":{"p":1,"q":2},"derived":{"p":1,"q":3}})"},
      {"m:\n  x: 0\n  <<: {x: 1}\n", R"({"m":{"x":1}})"},
      {"m:\n  <<: [{a: 1}, {a: 2, b: 2}]\n", R"({"m":{"a":1,"b":2}})"},
      {"m: {\"<<\": {a: 1}}\n", R"({"m":{"<<":{"a":1}}})"},
      {"a: &x [1, 2]\nb: *x\nc: &x 3\nd: *x\n", R"({"a":[1,2],"b":[1,2],"c":3,"d":3})"},
      {"first: 1\n---\nsecond: 2\n", R"({"first":1})"},
      {"\xEF\xBB\xBF" "a: 1\n", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto v = parse(c.yaml);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(*v, from_json(c.json));
  }
}

// Mappings out of order, with repeated keys, on either side of the size at
// which the sort changes: keys in byte order, each with its last value.
TEST(Parse, OrdersMappingsOfEverySize) {
  for (int n : {2, 3, 7, 23, 24, 25, 26, 60}) {
    SCOPED_TRACE(n);
    std::string yaml;
    // std::map keeps its keys in byte order and assignment replaces an earlier value, so it models
    // both rules the parsed object is held to.
    std::map<std::string, int> want;
    for (int i = 0; i < n; ++i) {
      // Falling keys, every third one a repeat of an earlier key.
      const int k = i % 3 == 2 ? n - i + 1 : n - i;
      // Multiplying by 7 modulo 100 scatters the keys, and as 7 shares no factor with 100,
      // different k below 100 stay different. With n = 7, both i = 1 and i = 2 give k = 6 and so
      // key42, and the value 2 must win. key14 (k = 2) sorts before key7b (k = 1), because bytes
      // are compared and not numbers.
      const std::string key = "key" + std::to_string(k * 7 % 100) + (k % 2 ? "b" : "");
      yaml += key + ": " + std::to_string(i) + "\n";
      want[key] = i;
    }
    auto v = parse(yaml);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    ASSERT_TRUE(v->is_object());
    std::vector<std::pair<std::string, json::Value>> got(v->as_object().begin(),
                                                         v->as_object().end());
    // The sizes must agree before the walk below, which moves w on once per parsed member and
    // could otherwise run past the end of want.
    ASSERT_EQ(got.size(), want.size());
    auto w = want.begin();
    for (const auto& [key, value] : got) {
      EXPECT_EQ(key, w->first);
      EXPECT_EQ(value, json::Value(w->second));
      ++w;
    }
  }
}

// A key or value that a message shows is cut to its first bytes and how long it was.
TEST(Parse, ErrorsShowLongKeysAndValuesCut) {
  const std::string huge(1 << 20, 'v');
  auto key = parse("? [" + huge + "]\n: a\n");
  ASSERT_FALSE(key.has_value());
  // The cut applies to the rendered key, not the raw scalar: 16 bytes of opening text and 240 v's
  // make the 256 shown, and the reported size is that of the whole rendering, 1048576 + 18.
  const std::string shown = "[]interface {}{\"" + huge + "\"}";
  EXPECT_EQ(key.error().text(), "yaml: line 1, column 3: invalid map key: " + shown.substr(0, 256) +
                                    "... (" + std::to_string(shown.size()) + " bytes)");
  auto value = parse("~: " + huge + "\n");
  ASSERT_FALSE(value.has_value());
  // The opening quote counts among the 256 bytes shown, which leaves 255 v's; the full length is
  // 1048576 plus two quotes.
  EXPECT_EQ(
      value.error().text(),
      "yaml: line 1, column 1: Unsupported map key of type: %!s(<nil>), key: <nil>, value: \"" +
          std::string(255, 'v') + "... (1048578 bytes)");
}

TEST(Parse, ReportsErrorsWithPosition) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Lines and columns count from 1, and the column starts again after a line break: in "ghijkl:
  // mn\x01op" the control byte is the eleventh. A tag that does not fit its value is reported
  // where the tag starts. Infinity and NaN are valid YAML but have no JSON form, so they fail as
  // values, whereas .inf as a key is accepted as text.
  const Case cases[] = {
      {"a: b: c\n", "yaml: line 1, column 5: mapping values are not allowed in this context"},
      {"a: 1\nb: *nope\n", "yaml: line 2, column 4: unknown anchor 'nope' referenced"},
      {"a: &x [*x]\n", "yaml: line 1, column 8: anchor 'x' value contains itself"},
      {"a: !!int abc\n", "yaml: line 1, column 4: cannot decode !!str `abc` as a !!int"},
      {"a: !!float 18446744073709551615\n",
       "yaml: line 1, column 4: cannot decode !!int `18446744073709551615` as a !!float"},
      {"a: !!binary '!!'\n", "yaml: line 1, column 4: !!binary value contains invalid base64 data"},
      {"a: .inf\n", "yaml: line 1, column 4: json: unsupported value: +Inf"},
      {"[1, .nan]\n", "yaml: line 1, column 5: json: unsupported value: NaN"},
      {"? [1]\n: a\n", "yaml: line 1, column 3: invalid map key: []interface {}{1}"},
      {"~: a\n", "yaml: line 1, column 1: Unsupported map key of type: %!s(<nil>), key: <nil>, value: \"a\""},
      {"18446744073709551615: a\n", "yaml: line 1, column 1: Unsupported map key of type: uint64, key: 0xffffffffffffffff, value: \"a\""},
      {"m:\n  <<: 1\n", "yaml: line 2, column 7: map merge requires map or sequence of maps as the value"},
      {"a: 1\nb: \x01\n", "yaml: line 2, column 4: control characters are not allowed"},
      // Past line breaks, in the same run of sixteen bytes.
      {"abcdef: 1\nghijkl: mn\x01op\n", "yaml: line 2, column 11: control characters are not allowed"},
      {"abcdef: 1\nghijkl: mn\x7Fop\n", "yaml: line 2, column 11: control characters are not allowed"},
      {"a: \xC3\n", "yaml: line 1, column 4: invalid trailing UTF-8 octet"},
      {"a: \x80\n", "yaml: line 1, column 4: invalid leading UTF-8 octet"},
      {"%YAML 1.2\n---\na: 1\n", "yaml: line 1, column 1: found incompatible YAML document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto v = parse(c.yaml);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(v.error().text(), c.error);
  }
}

TEST(ToJson, WritesYamlToJsonBytes) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  // Comparing bytes pins what a comparison of values lets through: -0.0 is written as -0, and the
  // scalar table above accepts 0 for it. It also pins the switch to exponents, with 0.000001
  // written plainly and 1e-7 not, and the escaping of <, & and >.
  const Case cases[] = {
      {"b: [1.0, -0.0, 1e21, 0.000001, 1e-7]\na: <&>\n",
       R"({"a":"\u003c\u0026\u003e","b":[1,-0,1e+21,0.000001,1e-7]})"},
      {"x: !!binary /w==\n", R"({"x":"\ufffd"})"},
      {"", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto j = to_json(c.yaml);
    ASSERT_TRUE(j.has_value()) << j.error().text();
    EXPECT_EQ(*j, c.json);
  }
}

TEST(StreamReader, CutsAtSeparatorLines) {
  std::string_view stream = "a: 1\n---\n\n--- # comment\nb: 2\n---   \r\nc: 3";
  StreamReader reader(stream);
  std::vector<std::pair<std::string, int>> docs;
  while (true) {
    auto d = reader.next();
    ASSERT_TRUE(d.has_value()) << d.error().text();
    // The Result tells whether the read worked; an empty optional inside it marks the end of the
    // stream.
    if (!*d) break;
    docs.emplace_back(std::string((*d)->text), (*d)->first_line);
  }
  std::vector<std::pair<std::string, int>> want = {{"a: 1\n", 1}, {"\n", 3}, {"b: 2\n", 5}, {"c: 3", 7}};
  EXPECT_EQ(docs, want);
}

TEST(StreamReader, RefusesTextAfterSeparator) {
  // As the Kubernetes reader, the bad separator fails the read that meets it.
  StreamReader reader("a: 1\n--- b\n");
  auto first = reader.next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "yaml: line 2: invalid Yaml document separator: b");
}

TEST(ParseStream, SkipsBlankDocumentsAndCountsLinesFromStreamStart) {
  auto docs = parse_stream("---\na: 1\n---\n   \n---\n# comment\n---\n- x\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().text();
  // The empty text before the first separator and the document of spaces give no entry, but a
  // document holding just a comment gives a null.
  std::vector<json::Value> want = {from_json(R"({"a":1})"), json::Value(), from_json(R"(["x"])")};
  EXPECT_EQ(*docs, want);

  auto bad = parse_stream("a: 1\n---\nb: 2\nc: d: e\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "yaml: line 4, column 5: mapping values are not allowed in this context");
}

TEST(Parse, RefusesAliasBombs) {
  // Nine levels of ten aliases each: a billion leaves when expanded.
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each line from b to i holds nine aliases to the line before it, and a holds nine strings, so i
  // alone would expand to 9 to the power 9, or 387420489, leaves from a text of a few hundred
  // bytes.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 9; ++k) bomb += (k ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  auto v = parse(bomb);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().text().find("document contains excessive aliasing"), std::string::npos);

  // A big scalar repeated through aliases is bounded by bytes too.
  std::string big = "a: &a " + std::string(8 << 20, 'x') + "\nb: [" ;
  // Forty aliases are few nodes, but each stands for 8 MiB, so the expanded list would take 320
  // MiB.
  for (int k = 0; k < 40; ++k) big += k ? ",*a" : "*a";
  big += "]\n";
  auto w = parse(big);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().text().find("document contains excessive aliasing"), std::string::npos);
}

TEST(Parse, NestsDeepButBounded) {
  std::string block;
  for (int i = 0; i < 100; ++i) block += std::string(2 * i, ' ') + "k:\n";
  block += std::string(200, ' ') + "v\n";
  auto v = parse(block);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const json::Value* cur = &*v;
  int depth = 0;
  // Each step down goes through one "k", and the walk ends at the scalar, so depth counts the
  // mappings.
  while (cur->is_object()) {
    cur = cur->find("k");
    ++depth;
  }
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(*cur, json::Value("v"));

  // The limit is inclusive: 10000 open brackets pass, and the next one fails at its own column,
  // 10001.
  auto flow = parse(std::string(10000, '[') + std::string(10000, ']'));
  EXPECT_TRUE(flow.has_value());
  auto too_deep = parse(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text(), "yaml: line 1, column 10001: exceeded max depth of 10000");
}

TEST(Parse, ReadsHugeScalars) {
  std::string big(50 << 20, 'a');
  // Single spaces inside a plain scalar are kept, so the size must not change. The length is a
  // multiple of 100, which puts the last space 100 bytes before the end, and no space at the edge
  // is there to be trimmed.
  for (std::size_t i = 100; i < big.size(); i += 100) big[i] = ' ';
  auto v = parse("text: " + big + "\n");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_TRUE(v->find("text"));
  EXPECT_EQ(v->find("text")->as_string().size(), big.size());
}

}  // namespace
}  // namespace velmora::yaml
