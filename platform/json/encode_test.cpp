/*
 * Pins down the exact text encode() gives for values built in memory, and the wording of JSON type
 * errors. Whole strings are compared, so one changed byte in escaping, number form or layout fails
 * a test. Most checks go through enc(), which reports a failed encoding as a test failure; the
 * non-finite numbers go to encode() and encode_to() directly, since there failure is the wanted
 * result. No test depends on another.
 */
#include "platform/json/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/depth/small_stack_for_test.h"
#include "platform/json/type_error.h"

namespace velmora::json {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The empty string
// returned on failure matches no JSON text, so the caller's comparison fails too.
std::string enc(const Value& v, const EncodeOptions& o = {}) {
  auto r = encode(v, o);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : std::string();
}

TEST(Encode, Numbers) {
  struct Case {
    Value v;
    std::string want;
  };
  // Exponent form starts at 1e21 and below 1e-6, without a padding zero: 1e-7, not 1e-07.
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal is already
  // 9007199254740992 before it is encoded.
  const Case cases[] = {
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(1.0), "1"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(123456789.0), "123456789"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1.5e300), "1.5e+300"},
      {Value(0.000001), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(-1.25e-10), "-1.25e-10"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(9007199254740993.0), "9007199254740992"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(enc(c.v), c.want);
  }
}

TEST(Encode, NonFiniteFailsAsGoDoes) {
  struct Case {
    double d;
    std::string message;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = encode(Value(Array{1, Value(c.d)}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The NaN comes after the brace and the key, so text written to `out` before the failure would
  // show here.
  std::string out = "kept";
  EXPECT_FALSE(encode_to(out, Value(Object{{"a", Value(std::nan(""))}})).has_value());
  EXPECT_EQ(out, "kept");
}

TEST(Encode, Strings) {
  struct Case {
    std::string in, want, want_noescape;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")", R"("\u0008\u000c\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")", R"("\u0000")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\"", "\"caf\u00e9 \U0001F600\""},
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(enc(Value(c.in)), c.want);
    EXPECT_EQ(enc(Value(c.in), {.escape_html = false}), c.want_noescape);
  }
}

TEST(Encode, KeyOrder) {
  // Sorting reaches nested objects as well, and "B" (0x42) comes before "a" (0x61).
  const Value v(Object{{"b", 1}, {"a", Object{{"d", 1}, {"c", 2}}}, {"B", nullptr}});
  EXPECT_EQ(enc(v), R"({"b":1,"a":{"d":1,"c":2},"B":null})");
  EXPECT_EQ(enc(v, {.sort_keys = true}), R"({"B":null,"a":{"c":2,"d":1},"b":1})");
  // Byte order: "\u00e9" sorts after "z".
  EXPECT_EQ(enc(Value(Object{{"\u00e9", 1}, {"z", 2}}), {.sort_keys = true}),
            "{\"z\":2,\"\u00e9\":1}");
}

TEST(Encode, Indent) {
  const Value v(Object{{"a", Array{1, Object{}, Array{}}}, {"b", Object{{"c", "x"}}}});
  EXPECT_EQ(enc(v, {.indent = "  "}),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": \"x\"\n"
            "  }\n"
            "}");
  // The prefix follows each line break and comes before the indent, so the first line has none.
  EXPECT_EQ(enc(Value(Array{1, 2}), {.indent = "\t", .prefix = "> "}), "[\n> \t1,\n> \t2\n> ]");
  // An empty indent still breaks lines: setting the option is what counts, not its length.
  EXPECT_EQ(enc(Value(Array{1}), {.indent = ""}), "[\n1\n]");
  EXPECT_EQ(enc(Value(Object{}), {.indent = "  "}), "{}");
  EXPECT_EQ(enc(Value("s"), {.indent = "  ", .prefix = "p"}), "\"s\"");
}

TEST(Encode, SpacedLogForm) {
  EXPECT_EQ(enc(Value(Object{{"path", "x"}, {"n", 3}}), {.spaced = true}),
            R"({"path": "x", "n": 3})");
  // Only the outermost object gets blanks; containers inside it stay compact.
  EXPECT_EQ(enc(Value(Object{{"a", Object{{"b", 1}, {"c", true}}}, {"d", Array{1, 2}}}),
                {.spaced = true}),
            R"({"a": {"b":1,"c":true}, "d": [1,2]})");
  EXPECT_EQ(enc(Value(Object{}), {.spaced = true}), "{}");
  EXPECT_EQ(enc(Value(Array{1, 2}), {.spaced = true}), "[1,2]");
}

// A value may nest deeper than any text the readers take (a YAML alias
// repeats a whole list inside itself, four times as deep at most); it is
// written whole from a thread of an ordinary stack, indented or not.
TEST(Encode, ValuesDeeperThanAnyTextFromAnyThread) {
  constexpr int kLevels = 40000;
  Value v = Object{{"a", 1}};
  // Each pass moves the value into a new one-element array. Copying it instead would repeat all
  // the levels built so far.
  for (int i = 0; i < kLevels; ++i) {
    Array holder;
    holder.push_back(std::move(v));
    v = std::move(holder);
  }
  std::string compact, indented;
  depth::testing::on_small_stack([&] {
    compact = enc(v);
    // The empty indent keeps the text small: two blanks a level would add about 3.2 GB at this
    // depth.
    indented = enc(v, {.indent = ""});
  });
  std::string opened, closed;
  for (int i = 0; i < kLevels; ++i) opened += "[\n", closed += "\n]";
  EXPECT_EQ(compact, std::string(kLevels, '[') + R"({"a":1})" + std::string(kLevels, ']'));
  EXPECT_EQ(indented, opened + "{\n\"a\": 1\n}" + closed);
}

TEST(TypeError, GoTexts) {
  EXPECT_EQ(unmarshal_type_error_text(kind_word(Value("x")), "int", "Config", "version"),
            "json: cannot unmarshal string into Go struct field Config.version of type int");
  EXPECT_EQ(unmarshal_type_error_text(number_word(Value(1.5)), "int"),
            "json: cannot unmarshal number 1.5 into Go value of type int");
  // An empty struct name still gives the struct field form, with nothing before the dot.
  const Error e = unmarshal_type_error("object", "[]string", "", "names");
  EXPECT_EQ(e.code(), Code::kInvalidArgument);
  EXPECT_EQ(e.message(),
            "json: cannot unmarshal object into Go struct field .names of type []string");
  struct Case {
    Value v;
    std::string_view word;
  };
  const Case cases[] = {{Value(), "null"},          {Value(true), "bool"},
                        {Value(1), "number"},       {Value(1.5), "number"},
                        {Value("s"), "string"},     {Value(Array{}), "array"},
                        {Value(Object{}), "object"}};
  for (const Case& c : cases) EXPECT_EQ(kind_word(c.v), c.word);
  EXPECT_EQ(number_word(Value(300)), "number 300");
}

}  // namespace
}  // namespace velmora::json
