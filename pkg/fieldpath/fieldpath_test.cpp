/*
 * Checks parsing, the choice between key and index, and rendering, mostly through tables of input
 * and expected result. Accepted paths are compared segment by segment and refused ones by their
 * full message, byte position included. Further tests use very long inputs and check that rendered
 * paths parse back to equal segments.
 */
#include "pkg/fieldpath/fieldpath.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::fieldpath {
namespace {

// Counterpart of field() for index segments; the name stays empty, as in the segments
// field_or_index builds, so that equality holds.
Segment idx(std::uint64_t i) { return Segment{SegmentType::kIndex, {}, i}; }

TEST(Parse, SplitsPathsIntoSegments) {
  struct Case {
    std::string_view path;
    Segments want;
  };
  const Case cases[] = {
      {"", {}},
      {"spec.velmora.compositionRef", {field("spec"), field("velmora"), field("compositionRef")}},
      {"status.conditions[0].type", {field("status"), field("conditions"), idx(0), field("type")}},
      {"a[b.c].d", {field("a"), field("b.c"), field("d")}},
      {"spec['forProvider'].x", {field("spec"), field("forProvider"), field("x")}},
      {"[0]", {idx(0)}},
      {"a[0][1]", {field("a"), idx(0), idx(1)}},
      // A part may follow a ']' without a period.
      {"a[0]b", {field("a"), idx(0), field("b")}},
      {"a[0].b", {field("a"), idx(0), field("b")}},
      // Quotes make a bracketed number a key; leading zeros stay an index.
      {"['0']", {field("0")}},
      {"[007]", {idx(7)}},
      {"[ 0]", {field(" 0")}},
      {"[-1]", {field("-1")}},
      {"[+1]", {field("+1")}},
      {"[4294967295]", {idx(4294967295u)}},
      {"[4294967296]", {field("4294967296")}},
      {"[99999999999999999999999]", {field("99999999999999999999999")}},
      // A plain part is never an index, and the star is no wildcard.
      {"a.0", {field("a"), field("0")}},
      {"[*]", {field("*")}},
      {"a.*", {field("a"), field("*")}},
      // Every leading and trailing quote goes, in any mix; inner ones stay.
      {"'a'.b", {field("a"), field("b")}},
      {"\"'a'\"", {field("a")}},
      {"[\"x'y\"]", {field("x'y")}},
      {"''", {field("")}},
      {"a.''.b", {field("a"), field(""), field("b")}},
      // Other characters pass unchanged.
      {"métadonnées.名前", {field("métadonnées"), field("名前")}},
      {"a b.c-d_e", {field("a b"), field("c-d_e")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = parse(c.path);
    // ASSERT leaves the test body on failure, so *got below is not reached without a value.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Parse, RejectsMalformedPathsWithTheBytePosition) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // Each position is that of the character refused, except for an unterminated bracket, where it
  // is that of the opening one. In "a..b" the first period is accepted and the second, at 2, is
  // not.
  const Case cases[] = {
      {".a", "unexpected '.' at position 0"},
      {".", "unexpected '.' at position 0"},
      {".*", "unexpected '.' at position 0"},
      {"a.", "unexpected '.' at position 1"},
      {"a..b", "unexpected '.' at position 2"},
      {"a.[0]", "unexpected '[' at position 2"},
      {"a]b", "unexpected ']' at position 1"},
      {"]", "unexpected ']' at position 0"},
      {"a[", "unterminated '[' at position 1"},
      {"a[0][", "unterminated '[' at position 4"},
      {"a[]", "unexpected ']' at position 2"},
      {"a[b[c]]", "unexpected '[' at position 3"},
      {"a[0]]", "unexpected ']' at position 4"},
      {"a[0].", "unexpected '.' at position 4"},
      {"a.]", "unexpected ']' at position 2"},
      // Positions count bytes: 'é' takes two.
      {"é]", "unexpected ']' at position 2"},
      {"a.b.c.d[0]x].e", "unexpected ']' at position 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = parse(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
  }
}

TEST(Parse, LongPathsParseOrFailWithoutTrouble) {
  std::string deep;
  // Even steps add a key and odd steps an index, so the text begins with ".k[3].k[3]". The first
  // period has to go, as a path may not start with one; the 200,000 segments stay.
  for (int i = 0; i < 200000; ++i) deep += i % 2 ? "[3]" : ".k";
  auto got = parse(deep.substr(1));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 200000u);

  // 1 MiB of brackets that never close, and of periods.
  auto open = parse("a" + std::string(1 << 20, '['));
  // With no ']' anywhere, the first '[' is already refused, so the position is 1 despite the
  // length.
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text(), "unterminated '[' at position 1");
  auto dots = parse(std::string(1 << 20, 'x') + "..");
  ASSERT_FALSE(dots.has_value());
  // The x's fill offsets 0 to 1048575, the first period stands at 1048576, and the second is the
  // one reported.
  EXPECT_EQ(dots.error().text(), "unexpected '.' at position 1048577");
  auto brackets = parse("a" + std::string(1 << 20, '[') + "]");
  ASSERT_FALSE(brackets.has_value());
  // One ']' at the very end is enough to pass the check for an unterminated bracket; the second
  // '[' then fails as nesting.
  EXPECT_EQ(brackets.error().text(), "unexpected '[' at position 2");
}

TEST(FieldOrIndex, NumbersThatFit32BitsAreIndexes) {
  EXPECT_EQ(field_or_index("12"), idx(12));
  EXPECT_EQ(field_or_index("0000000000000000000001"), idx(1));
  // A single character other than a digit makes the whole text a name, as do the quotes and the
  // trailing space below.
  EXPECT_EQ(field_or_index("1e3"), field("1e3"));
  EXPECT_EQ(field_or_index("'12'"), field("12"));
  EXPECT_EQ(field_or_index("12 "), field("12 "));
}

TEST(ToString, RendersSegmentsAsPathText) {
  struct Case {
    Segments segments;
    std::string_view want;
  };
  // Expected texts show when the leading period is dropped: "spec[2]" starts with a field and
  // loses it, while "[0].a" starts with a bracket and keeps its only period. Only the exact name
  // "*" is bracketed, so "**" is written plainly.
  const Case cases[] = {
      {{}, ""},
      {{field("spec"), idx(2)}, "spec[2]"},
      {{field("a"), field("b.c")}, "a[b.c]"},
      {{field("*"), field("x")}, "[*].x"},
      {{idx(0), field("a")}, "[0].a"},
      {{field("a"), field("")}, "a."},
      {{field("it's"), field("名前")}, "it's.名前"},
      {{field("a"), field("**")}, "a.**"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_string(c.segments), c.want);
  }
}

// Compares segments and not texts, because rendering drops quotes: "x[0]['y.z']" comes back as
// "x[0][y.z]", which still parses to the same three segments.
TEST(ToString, ParsingARenderingGivesTheSameSegments) {
  const std::string_view paths[] = {"spec.velmora.compositionRef", "a[b.c].d[3][4]", "[*].x",
                                    "x[0]['y.z']"};
  for (std::string_view p : paths) {
    SCOPED_TRACE(p);
    auto once = parse(p);
    ASSERT_TRUE(once.has_value());
    auto twice = parse(to_string(*once));
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*once, *twice);
  }
}

}  // namespace
}  // namespace velmora::fieldpath
