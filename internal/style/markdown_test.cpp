/*
 * Pins down the renderer's exact output, the contents of the two built-in sheets and the column
 * count. The render tests feed short Markdown to render and compare whole strings, escape codes
 * included; the sheet tests go through parse_style_sheet and also compare the raw JSON texts.
 * Layout rows mostly use the plain ASCII sheet, while colour and attribute rows share one parsed
 * dark sheet.
 */
#include "internal/style/markdown.h"

#include <gtest/gtest.h>

#include "internal/style/sheets.h"

namespace velmora::style {
namespace {

// Parsed on the first call and kept until the program ends, so the tests can put its address in
// RenderOptions, which only borrows the sheet.
const StyleSheet& dark() {
  static const StyleSheet kSheet = *parse_style_sheet(dark_sheet());
  return kSheet;
}

TEST(RenderMarkdown, LaysOutBlocks) {
  struct Case {
    std::string_view name;
    std::string_view markdown;
    int width;
    std::string_view want;
    // Rows that leave out the fifth value use the plain sheet.
    const StyleSheet* sheet = &ascii_style_sheet();
  };
  // The wrapping rows fit a document margin of 2 counted on both sides: width 22 leaves 18
  // columns, exactly "One two three four", and width 4 leaves none, so that text stays unwrapped.
  // Code lines start at column 4, the document's 2 plus the code block's 2.
  const Case cases[] = {
      {"paragraph within margins", "One two three four five.", 22,
       "\n  One two three four\n  five.\n"},
      {"soft breaks join lines", "One\ntwo", 0, "\n  One two\n"},
      {"hard break keeps the line end", "One  \ntwo", 0, "\n  One\n  two\n"},
      {"no wrapping at width 0",
       "A long paragraph that would wrap if there were any width at all to wrap it to.", 0,
       "\n  A long paragraph that would wrap if there were any width at all to wrap it to.\n"},
      {"no wrapping when the margins take all the width", "One two three", 4,
       "\n  One two three\n"},
      {"a word wider than the width stands alone", "a verylongword b", 10,
       "\n  a\n  verylongword\n  b\n"},
      {"paragraphs apart by one empty line", "One.\n\nTwo.", 0, "\n  One.\n\n  Two.\n"},
      {"ascii quote", "> **Note:** Beta.", 0, "\n  | Note: Beta.\n"},
      {"styled quote token", "> **Note:** Beta features may change.", 0,
       "\n  │ \x1b[1mNote:\x1b[0m Beta features may change.\n", &dark()},
      {"quote wraps inside its token", "> one two three four", 16,
       "\n  | one two\n  | three four\n"},
      {"code block keeps its lines after the margin", "```\nfoo  bar\n\n  baz\n```", 4,
       "\n    foo  bar\n\n      baz\n"},
      {"tight list", "- one\n- two\n  - nested", 0, "\n  * one\n  * two\n    * nested\n"},
      {"loose ordered list", "3. one\n\n4. two", 0, "\n  3. one\n\n  4. two\n"},
      {"list item wraps under its text", "- one two three", 13, "\n  * one two\n    three\n"},
      {"tasks", "- [x] done\n- [ ] open", 0, "\n  [x] done\n  [ ] open\n"},
      {"heading", "# Title\nText", 0, "\n  # Title\n\n  Text\n"},
      {"link with text", "[docs](https://example.test/d)", 0,
       "\n  docs https://example.test/d\n"},
      {"autolink once", "<https://example.test>", 0, "\n  https://example.test\n"},
      {"image", "![logo](l.png)", 0, "\n  Image: logo -> l.png\n"},
      {"rule", "a\n\n---\n\nb", 0, "\n  a\n\n  --------\n\n  b\n"},
      {"table", "| a | bb |\n|---|----|\n| ccc | d |", 0,
       "\n  a   | bb\n  ----+---\n  ccc | d\n"},
      {"empty document", "", 0, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile stays at its default kAscii, so the styled quote row expects bold but no colour
    // codes.
    auto got = render(c.markdown, {.sheet = c.sheet, .word_wrap = c.width});
    // ASSERT leaves the test before *got could be read without a value; the later rows then do not
    // run.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RenderMarkdown, ColoursWithTheSheet) {
  // True colour writes the sheet's colours as they are.
  const RenderOptions opts{.sheet = &dark(), .profile = term::ColorProfile::kTrueColor};
  struct Case {
    std::string_view name, markdown, want;
  };
  // Expected numbers are the sheet's hex pairs in decimal: #35d0ba gives 53;208;186. Attributes
  // come before the text colour, the background last, and a reset closes each styled run, so
  // blanks between tokens stay plain.
  const Case cases[] = {
      {"inline code in the accent colour", "Run `velmora`.",
       "\n  Run \x1b[38;2;53;208;186mvelmora\x1b[0m.\n"},
      {"heading bold in the accent colour", "## Usage",
       "\n  \x1b[1;38;2;53;208;186mUsage\x1b[0m\n"},
      {"emphasis and strikethrough", "*a* ~~b~~", "\n  \x1b[3ma\x1b[0m \x1b[9mb\x1b[0m\n"},
      {"underlined link keeps its blank", "[a b](u)",
       "\n  \x1b[1;38;2;53;208;186ma b\x1b[0m \x1b[4;38;2;53;208;186mu\x1b[0m\n"},
      {"yaml code block with syntax colours", "```yaml\nkey: 1 # c\n```",
       "\n    \x1b[38;2;176;131;234mkey\x1b[0m\x1b[38;2;232;232;168m:\x1b[0m "
       "\x1b[38;2;110;239;192m1\x1b[0m \x1b[38;2;247;209;134m# c\x1b[0m\n"},
      {"json error token on its background", "```json\n@\n```",
       "\n    \x1b[38;2;243;128;123;48;2;3;7;36m@\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = render(c.markdown, opts);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RenderMarkdown, DropsColoursButKeepsAttributesWithoutColourProfile) {
  // The dark "code" element sets only a colour, so b comes out with no escape sequence at all.
  auto got = render("**a** `b`", {.sheet = &dark(), .profile = term::ColorProfile::kAscii});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "\n  \x1b[1ma\x1b[0m b\n");
}

TEST(StyleSheets, AreTheBuiltInDocuments) {
  // Counts bytes, not characters, so an edit that lengthens a sheet must change this number too.
  EXPECT_EQ(light_sheet().size(), 2876u);
  EXPECT_EQ(dark_sheet().size(), 2876u);
  auto light = parse_style_sheet(light_sheet());
  auto dark_s = parse_style_sheet(dark_sheet());
  ASSERT_TRUE(light.has_value());
  ASSERT_TRUE(dark_s.has_value());
  EXPECT_EQ(light->element("heading").color, "#183d54");
  EXPECT_EQ(dark_s->element("heading").color, "#35d0ba");
  EXPECT_EQ(light->element("block_quote").indent_token, "│ ");
  EXPECT_EQ(light->element("code_block").margin, 2);
  // at() throws when the entry is gone, so an empty "name": {} must survive parsing as an entry
  // without attributes.
  EXPECT_EQ(light->chroma.at("comment").color, "#183d54");
  EXPECT_EQ(dark_s->chroma.at("comment").color, "#F7D186");
  EXPECT_TRUE(light->chroma.at("name").color.empty());
  EXPECT_EQ(dark_s->chroma.at("name").color, "#C4C4C4");
  EXPECT_EQ(light->chroma.at("background").background_color, "#373737");

  // Apart from colours the two sheets are the same document.
  auto without_colours = [](std::string_view s) {
    std::string out(s);
    // The replacement is as long as the colour and still begins with "#, so the search has to
    // resume one past the match or it would find the same place forever.
    for (std::size_t at = out.find("\"#"); at != std::string::npos; at = out.find("\"#", at + 1)) {
      out.replace(at + 1, 7, "#------");
    }
    return out;
  };
  std::string l = without_colours(light_sheet()), d = without_colours(dark_sheet());
  // The one token each sheet colours and the other leaves unset.
  for (std::string* s : {&l, &d}) {
    // The quotes belong to the name: they keep "name" from matching "name_builtin" and its like.
    for (std::string_view name : {"\"name\"", "\"name_constant\""}) {
      const auto at = s->find(std::string(name) + ": {");
      ASSERT_NE(at, std::string::npos);
      // The first closing brace ends the entry because these two hold no nested object. An entry
      // that is already {} is replaced by itself.
      const auto end = s->find('}', at);
      s->replace(at, end - at + 1, std::string(name) + ": {}");
    }
  }
  EXPECT_EQ(l, d);
}

TEST(StyleSheets, RejectsMalformedSheets) {
  // One malformed text, then valid JSON of the wrong shape: an array as the sheet, a number as an
  // element, a string as a margin and an array as chroma.
  const std::string_view cases[] = {"[", "[]", R"({"document": 1})",
                                    R"({"document": {"margin": "2"}})",
                                    R"({"code_block": {"chroma": []}})"};
  for (std::string_view c : cases) {
    SCOPED_TRACE(c);
    auto got = parse_style_sheet(c);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
  }
}

TEST(DisplayWidth, CountsCodePointsNotEscapes) {
  EXPECT_EQ(display_width("│ a"), 3u);
  EXPECT_EQ(display_width("\x1b[1;38;2;1;2;3mab\x1b[0m"), 2u);
  // The arrow is four bytes in UTF-8 but one code point, so with the blank it makes 2.
  EXPECT_EQ(display_width("🠶 "), 2u);
}

}  // namespace
}  // namespace velmora::style
