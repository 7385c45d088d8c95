/*
 * Compares the emitter's output with exact expected bytes, and its failures with exact error
 * texts. Values come from JSON text through json::parse, or are built by hand where a case needs
 * something such as NaN, an invalid byte or a chosen member order. They then pass through emit,
 * emit_to or emit_stream, while the last test calls the key-ordering helpers directly, so that a
 * wrong order can be told from a wrong layout. The tests share no state and can run in any order.
 */
#include "platform/yaml/emitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/json/parse.h"
#include "platform/yaml/internal/key_order.h"

namespace velmora::yaml {
namespace {

// Each row: a JSON text, and the bytes Go's JSONToYAML writes for the value
// it holds (checked with the reference program when the row was written).
TEST(Emit, WritesGoLayout) {
  struct Case {
    const char* json;
    const char* yaml;
  };
  // Some rows pin rules that are easy to break. "a1" and "a01" tie at value 1, so the one without
  // the zero goes first, and both precede "a2" and "a10". 12345678901234567890 becomes
  // 12345678901234567000: the 17 digits that identify its double, padded with zeros. A text whose
  // first line is indented needs the explicit 2 in |2-, or its own blanks would be read as
  // indentation. After a leading U+FEFF even plain letters are escaped.
  const Case cases[] = {
      {R"y({"b":1,"a":{"y":[1,2],"x":{}},"c":[]})y",
       R"y(a:
  x: {}
  "y":
  - 1
  - 2
b: 1
c: []
)y"},
      {R"y({"a10":1,"a2":2,"a1":3,"B":4,"_x":5,"b":6,"10":7,"9":8,"a01":9,"é":10})y",
       R"y(_x: 5
"9": 8
"10": 7
B: 4
a1: 3
a01: 9
a2: 2
a10: 1
b: 6
é: 10
)y"},
      {R"y(["true","yes","null","~","123","0x1F","1.5","1:20","2001-01-01","","-","- a","a: b","#c","x #y","'q'","\"dq\"","@at","%p","!t","&a","*b","|","> x","... x","--- y"," lead","trail "])y",
       R"y(- "true"
- "yes"
- "null"
- "~"
- "123"
- "0x1F"
- "1.5"
- "1:20"
- "2001-01-01"
- ""
- '-'
- '- a'
- 'a: b'
- '#c'
- 'x #y'
- '''q'''
- '"dq"'
- '@at'
- '%p'
- '!t'
- '&a'
- '*b'
- '|'
- '> x'
- '... x'
- '--- y'
- ' lead'
- 'trail '
)y"},
      {R"y([1.0,1e21,1e20,123456789.5,0.000001,1e-7,-0.0,12345678901234567890,1.5e300,100])y",
       R"y(- 1
- 1e+21
- 1e+20
- 1.234567895e+08
- 1e-06
- 1e-07
- 0
- 12345678901234567000
- 1.5e+300
- 100
)y"},
      {R"y({"text":"line one\nline two\n","strip":"a\nb","keep":"a\n\n","lead":"  indented\nline","trailing":"a  \nb","crlf":"a\r\nb","tab":"a\tb","nul":"a\u0000b"})y",
       R"y(crlf: "a\r\nb"
keep: |+
  a

lead: |2-
    indented
  line
nul: "a\0b"
strip: |-
  a
  b
tab: "a\tb"
text: |
  line one
  line two
trailing: "a  \nb"
)y"},
      {R"y({"long":"Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris."})y",
       R"y(long: Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor
  incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud
  exercitation ullamco laboris.
)y"},
      {R"y({"quoted long":"'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam'"})y",
       R"y(quoted long: '''Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod
  tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam'''
)y"},
      {R"y({"k: v":1,"multi\nline":2,"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk":3,"":4})y",
       R"y("": 4
'k: v': 1
? kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk
: 3
? |-
  multi
  line
: 2
)y"},
      {R"y([[1,[2,[]]],{"a":[{"b":null}]},[{}],null,true])y",
       R"y(- - 1
  - - 2
    - []
- a:
  - b: null
- - {}
- null
- true
)y"},
      {R"y("\ufeffbom")y",
       R"y("\uFEFF\x62\x6F\x6D"
)y"},
      {R"y("unicode ✓ 😀 \u2028 x")y",
       R"y("unicode ✓ \U0001F600 \L x"
)y"},
      {R"y(null)y",
       R"y(null
)y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    // A failed ASSERT leaves the whole test, so later rows do not run, while a mismatch in the
    // EXPECT below lets the loop go on.
    ASSERT_TRUE(v.has_value()) << v.error().text();
    auto y = emit(*v);
    ASSERT_TRUE(y.has_value()) << y.error().text();
    EXPECT_EQ(*y, c.yaml);
  }
}

TEST(Emit, KeepsLastOfRepeatedKeys) {
  json::Object o;
  // b is appended before and after a, so the output shows two rules at once: the later value 3
  // wins, and the place comes from sorting, not from insertion.
  o.append("b", 1);
  o.append("a", 2);
  o.append("b", 3);
  auto y = emit(json::Value(std::move(o)));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, "a: 2\nb: 3\n");
}

// Objects come with their keys in byte order from the reader, or in any order
// from elsewhere; either way the keys are written in yaml.v2's order.
TEST(Emit, WritesKeysInYamlV2Order) {
  // Each row lists its keys in the expected output order; a key's index in the row doubles as its
  // value.
  const std::vector<std::vector<std::string>> cases = {
      {"xa", "xab", "xb"},                        // byte order is the written order
      {"x-", "x.", "x_", "xA", "xZ", "xa"},       // '_' goes before the letters
      {"a", "a1", "a2", "a10", "ab", "b"},        // digit runs by their value
      {"v1", "v1alpha1", "v1beta1", "v2"},
  };
  for (const auto& order : cases) {
    std::string want;
    for (std::size_t i = 0; i < order.size(); ++i) want += order[i] + ": " + std::to_string(i) + "\n";
    std::vector<std::size_t> idx(order.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // Byte order is not always the wanted one: '_' (0x5F) sorts after 'Z' (0x5A), giving xA, xZ,
    // x_, and "a10" sorts before "a2". Such rows pass only if emit reorders the members.
    std::vector<std::size_t> by_bytes = idx;
    std::sort(by_bytes.begin(), by_bytes.end(),
              [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
    std::vector<std::size_t> reversed(idx.rbegin(), idx.rend());
    for (const auto& members : {by_bytes, reversed, idx}) {
      json::Object o;
      // The value stays tied to the key's place in the row, so the same `want` holds for all three
      // insertion orders.
      for (std::size_t i : members) o.append(order[i], static_cast<std::int64_t>(i));
      auto y = emit(json::Value(std::move(o)));
      ASSERT_TRUE(y.has_value());
      EXPECT_EQ(*y, want);
    }
  }
}

TEST(Emit, ReplacesInvalidUtf8AsJsonDoes) {
  // The literal is split because a hex escape takes every hex digit that follows, and 'b' is one.
  // The lone 0xFF comes out as EF BF BD, the UTF-8 form of U+FFFD.
  auto y = emit(json::Value(std::string("a\xff" "b")));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, "a\xEF\xBF\xBD" "b\n");
}

TEST(Emit, FailsWhereGoFails) {
  struct Case {
    const char* name;
    json::Value value;
    const char* error;
  };
  json::Object long_key;
  // The limit applies to the JSON text, quotes included: 1023 + 2 = 1025, one over 1024.
  long_key.append(std::string(1023, 'k'), 1);
  json::Object escaped_key;
  escaped_key.append(std::string(200, '<'), 1);
  json::Value deep;
  // Each pass wraps the previous value in a one-element array, starting from null, which gives
  // 10001 levels, one more than the maximum of 10000.
  for (int i = 0; i < 10001; ++i) {
    json::Array a;
    a.push_back(std::move(deep));
    deep = json::Value(std::move(a));
  }
  // The bytes C2 85 are U+0085, a line break in YAML 1.1. That is why they break a key in one row,
  // and in another put "---" at the start of a line, where it reads as a document marker.
  const Case cases[] = {
      {"nan", json::Value(std::nan("")), "json: unsupported value: NaN"},
      {"inf", json::Value(json::Array{json::Value(-HUGE_VAL)}), "json: unsupported value: -Inf"},
      {"del", json::Value("a\x7f"), "yaml: control characters are not allowed"},
      {"c1", json::Value("a\xc2\x80"), "yaml: control characters are not allowed"},
      {"long key", json::Value(std::move(long_key)), "yaml: did not find expected ',' or '}'"},
      {"escaped key", json::Value(std::move(escaped_key)), "yaml: did not find expected ',' or '}'"},
      {"deep", std::move(deep), "yaml: exceeded max depth of 10000"},
      {"line break in key", json::Value(json::Object{{"a\xc2\x85" "b", 1}}),
       "yaml: did not find expected ',' or '}'"},
      {"document marker", json::Value("x\xc2\x85--- y"), "yaml: found unexpected document indicator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string exposes both a partial write and a clearing of `out` on
    // failure.
    std::string out = "kept";
    auto r = emit_to(out, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(out, "kept");
  }
}

TEST(Emit, KeyOfExactlyTheLimitIsWritten) {
  json::Object o;
  // 1022 characters and two quotes make exactly 1024, so the limit is inclusive.
  o.append(std::string(1022, 'k'), 1);
  auto y = emit(json::Value(std::move(o)));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, "? " + std::string(1022, 'k') + "\n: 1\n");
}

TEST(EmitStream, PrecedesEveryDocument) {
  // The default-constructed Value is null and still gets its own marker and line.
  auto y = emit_stream({json::Value(json::Object{{"a", 1}}), json::Value(), json::Value("x")});
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, "---\na: 1\n---\nnull\n---\nx\n");
}

TEST(KeyOrder, OrdersAsYamlV2) {
  struct Case {
    std::vector<std::string> keys;  // in the expected order
  };
  const Case cases[] = {
      {{"a", "a1", "a2", "a10", "ab", "b"}},
      {{"-", ".", "_", "0", "1", "9", "10", "A", "Z", "a"}},
      {{"x1", "x01", "x001"}},
      {{"1.2", "1.10", "1.10.1"}},
      {{"v1", "v1alpha1", "v1beta1", "v2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::u32string> runes;
    // The keys go in reversed, so a function that returned its input order would fail on every
    // row.
    for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) runes.push_back(internal::to_runes(*it));
    std::vector<std::string> got;
    // key_order yields indexes into the reversed `runes`, hence the mirrored lookup: with six
    // keys, index 0 is keys[5] and index 5 is keys[0].
    for (std::size_t i : internal::key_order(runes)) got.push_back(c.keys[c.keys.size() - 1 - i]);
    EXPECT_EQ(got, c.keys);
  }
}

}  // namespace
}  // namespace velmora::yaml
