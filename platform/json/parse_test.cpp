/*
 * Drives parse() with tables of inputs and checks the values, the errors and their positions.
 * Successful results are compared through their compact encoding together with their kind, so
 * those checks also depend on encode(). Failures are compared by message and by the SyntaxError
 * payload found in the error. The last two tests cover the nesting limit and the way from text to
 * value and back.
 */
#include "platform/json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/encode.h"

namespace velmora::json {
namespace {

// A failed encoding comes back as its error text in angle brackets, so it shows up as a readable
// mismatch and does not end the test. HTML escaping is off, unlike in the round-trip test below.
std::string compact(const Value& v) {
  auto r = encode(v, {.escape_html = false});
  return r ? *r : "<" + r.error().text() + ">";
}

TEST(Parse, Values) {
  struct Case {
    std::string in;
    std::string want;  // the compact encoding of the result
    // Needed beside the text because 1 and 1.0 both encode as "1"; only the kind tells them apart.
    Kind kind;
  };
  // Pairs of neighbours mark the limits. 9223372036854775807 is the largest int64 and stays an
  // integer; one more becomes a double and prints rounded, as 9223372036854776000. The literals
  // with e-400 or e-300 are too small for a double and give zero, the negative one keeping its
  // sign. In the string rows, each byte of a broken UTF-8 sequence gives its own U+FFFD: the two
  // bytes e2 82 give two.
  const Case cases[] = {
      {"null", "null", Kind::kNull},
      {" true ", "true", Kind::kBool},
      {"\t\r\nfalse\n", "false", Kind::kBool},
      {"0", "0", Kind::kInt},
      {"-0", "0", Kind::kInt},
      {"-0.0", "-0", Kind::kDouble},
      {"1.0", "1", Kind::kDouble},
      {"1e2", "100", Kind::kDouble},
      {"1E+2", "100", Kind::kDouble},
      {"2.5e-3", "0.0025", Kind::kDouble},
      {"9223372036854775807", "9223372036854775807", Kind::kInt},
      {"-9223372036854775808", "-9223372036854775808", Kind::kInt},
      {"9223372036854775808", "9223372036854776000", Kind::kDouble},
      {"-9223372036854775809", "-9223372036854776000", Kind::kDouble},
      {"123456789012345678901234567890", "1.2345678901234568e+29", Kind::kDouble},
      {"1e-400", "0", Kind::kDouble},
      {"-1e-400", "-0", Kind::kDouble},
      {"0.0000000000000000000000000000001e-300", "0", Kind::kDouble},
      {"1000000000000000000000e-400", "0", Kind::kDouble},
      {"4.9e-324", "5e-324", Kind::kDouble},
      {R"("")", R"("")", Kind::kString},
      {R"("a\"\\\/\b\f\n\r\t")", R"("a\"\\/\u0008\u000c\n\r\t")", Kind::kString},
      {R"("\u00e9\u00E9")", "\"\u00e9\u00e9\"", Kind::kString},
      {R"("\u0000")", R"("\u0000")", Kind::kString},
      {R"("\ud83d\ude00")", "\"\U0001F600\"", Kind::kString},
      {R"("\ud800")", "\"\uFFFD\"", Kind::kString},
      {R"("\udc00\ud800")", "\"\uFFFD\uFFFD\"", Kind::kString},
      {R"("\ud800\u0041")", "\"\uFFFDA\"", Kind::kString},
      {R"("\ud800\ud800\udc00")", "\"\uFFFD\U00010000\"", Kind::kString},
      {R"("\ud800x")", "\"\uFFFDx\"", Kind::kString},
      {"\"\xff\"", "\"\uFFFD\"", Kind::kString},
      {"\"\xed\xa0\x80\"", "\"\uFFFD\uFFFD\uFFFD\"", Kind::kString},
      {"\"\xe2\x82\"", "\"\uFFFD\uFFFD\"", Kind::kString},
      {"\"\xf0\x9f\x98\x80\x7f\"", "\"\U0001F600\x7f\"", Kind::kString},
      {"[]", "[]", Kind::kArray},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]", Kind::kArray},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})", Kind::kObject},
      {R"({"a":1,"a":2})", R"({"a":2})", Kind::kObject},
      {R"({"a":1,"b":2,"a":{"c":3}})", R"({"a":{"c":3},"b":2})", Kind::kObject},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k1":"x"})",
       R"({"k0":0,"k1":"x","k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16})",
       Kind::kObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = parse(c.in);
    // Stops at the first input that fails to parse, showing its error, because the checks below
    // dereference r.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->kind(), c.kind);
    EXPECT_EQ(compact(*r), c.want);
  }
}

TEST(Parse, ErrorsInGosWords) {
  struct Case {
    std::string in;
    std::string message;
    // The expected SyntaxError offset, or -1 where the error must carry no such payload.
    std::int64_t offset;
  };
  // For a bad byte the offset is its index plus one: in {"a":1 "b":2} the unexpected quote is at
  // index 7, so 8. For text that stops early it is the length, so "[1," gives 3. The last three
  // rows mix in numbers out of range: a later syntax error wins over 1e400, and of two such
  // numbers the first is named.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"  ", "unexpected end of JSON input", 2},
      {"[", "unexpected end of JSON input", 1},
      {R"({"a")", "unexpected end of JSON input", 4},
      {R"({"a":)", "unexpected end of JSON input", 5},
      {R"("abc)", "unexpected end of JSON input", 4},
      {"[1,", "unexpected end of JSON input", 3},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 8},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string", 2},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"{}x", "invalid character 'x' after top-level value", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", 3},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')", 4},
      {"fals", "invalid character ' ' in literal false (expecting 'e')", 4},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"[-]", "invalid character ']' in numeric literal", 3},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal", 3},
      {"1e+", "invalid character ' ' in exponent of numeric literal", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 3},
      {"+1", "invalid character '+' looking for beginning of value", 1},
      {".5", "invalid character '.' looking for beginning of value", 1},
      {"\"\x01\"", R"(invalid character '\x01' in string literal)", 2},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)", 3},
      {R"("\q")", "invalid character 'q' in string escape code", 3},
      {R"("\')", R"(invalid character '\'' in string escape code)", 3},
      {R"("\)", "invalid character ' ' in string escape code", 2},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)", 6},
      {R"("\u12)", R"(invalid character ' ' in \u hexadecimal character escape)", 5},
      {"\xff", "invalid character '\u00ff' looking for beginning of value", 1},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)", 1},
      {"'a'", R"(invalid character '\'' looking for beginning of value)", 1},
      {"\"", "unexpected end of JSON input", 1},
      {"[1e400, x]", "invalid character 'x' looking for beginning of value", 9},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64", -1},
      {"[-1e400, 1e999]", "json: cannot unmarshal number -1e400 into Go value of type float64", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = parse(c.in);
    // On an unexpected success the parsed value is printed.
    ASSERT_FALSE(r.has_value()) << compact(*r);
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(r.error().message(), c.message);
    const auto* p = errors::find_payload<SyntaxError>(r.error());
    // A number out of range is no syntax error, so it must come without a position.
    if (c.offset < 0) {
      EXPECT_EQ(p, nullptr);
    } else {
      // Ends the test before a null payload could be dereferenced.
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->offset, c.offset);
    }
  }
}

TEST(Parse, ErrorPositionHasLineAndColumn) {
  struct Case {
    std::string in;
    int line, column;
  };
  const Case cases[] = {
      {"x", 1, 1},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", 3, 7},
      {"[\n1,\n", 3, 1},
      {"[1,\r\n  }", 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = parse(c.in);
    ASSERT_FALSE(r.has_value());
    const auto* p = errors::find_payload<SyntaxError>(r.error());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->line, c.line);
    EXPECT_EQ(p->column, c.column);
  }
}

TEST(Parse, DepthLimitIsGos) {
  // Builds depth opening brackets, the inner text and as many closing ones.
  const auto nested = [](std::size_t depth, char open, char close, std::string_view inner) {
    std::string s(depth, open);
    s.append(inner);
    s.append(depth, close);
    return s;
  };
  EXPECT_TRUE(parse(nested(10000, '[', ']', "")).has_value());
  // The inner {} is level 10000, the last one allowed; an empty container counts like any other.
  EXPECT_TRUE(parse(nested(9999, '[', ']', "{}")).has_value());
  const auto too_deep = parse(nested(10001, '[', ']', ""));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "invalid character '[' exceeded max depth");
  // The refused bracket is the 10001st byte, at index 10000, and the offset includes it.
  EXPECT_EQ(errors::find_payload<SyntaxError>(too_deep.error())->offset, 10001);
  // These objects are never closed. The limit must be noticed at the 10001st brace, before the
  // parser reaches the end of the text and reports that instead.
  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  const auto deep_objects = parse(objects);
  ASSERT_FALSE(deep_objects.has_value());
  EXPECT_EQ(deep_objects.error().message(), "invalid character '{' exceeded max depth");
  // Far deeper inputs fail the same way without exhausting the stack.
  EXPECT_FALSE(parse(std::string(1000000, '[')).has_value());
}

TEST(Parse, RoundTripKeepsBytesAndKinds) {
  const std::string texts[] = {
      R"({"apiVersion":"v1","kind":"List","items":[{"n":1,"f":1.5,"e":1e-7,"b":true,"z":null}]})",
      R"([0,-1,9223372036854775807,1.5,1e+21,"\u003c\u2028\u0000\u001f",[],{}])",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const auto v = parse(t);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    // Default options here, so '<' is escaped again as in the input.
    const auto again = encode(*v);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, t);
    // Equal bytes alone would not show a change of kind, so the values are compared as well.
    EXPECT_EQ(parse(*again).value(), *v);
  }
}

}  // namespace
}  // namespace velmora::json
