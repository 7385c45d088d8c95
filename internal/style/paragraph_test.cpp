#include "internal/style/paragraph.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::style {
namespace {

TEST(FormatParagraphs, ReflowsParagraphsAndKeepsPreformattedBlocks) {
  struct Case {
    std::string_view name, text;
    int width;
    std::string_view want;
  };
  const Case cases[] = {
      {"fits on one line", "One two three.", 20, "One two three.\n"},
      {"line ends inside a paragraph are blanks", "One\ntwo   three.", 20, "One two three.\n"},
      // A break that does not follow punctuation costs 16, slack costs its square;
      // the last line is free.
      {"the first line as full as it can be", "aaa bbb ccc d", 11, "aaa bbb ccc\nd\n"},
      // Greedy: "aaa bb" (0 + 16), "cc" (16 + 16), "ddddd": 48. Even edges:
      // "aaa" (9 + 16), "bb cc" (1 + 16), "ddddd": 42.
      {"an even right edge beats greedy filling", "aaa bb cc ddddd", 6, "aaa\nbb cc\nddddd\n"},
      // "xxxx yyyy, zz" (0 + 16) against "xxxx yyyy," (9 + 0).
      {"a break after punctuation", "xxxx yyyy, zz wwwwwwwww", 13, "xxxx yyyy,\nzz wwwwwwwww\n"},
      {"a long word stands alone", "a bbbbbbbbbbbb c", 5, "a\nbbbbbbbbbbbb\nc\n"},
      {"width 0 means 80",
       "aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa b", 0,
       "aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa\nb\n"},
      {"negative width means no limit",
       "aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa b", -2,
       "aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa b\n"},
      {"paragraphs apart by one empty line", "One.\n\n\nTwo.", 20, "One.\n\nTwo.\n"},
      {"indented lines are preformatted after the code prefix",
       "Example:\n    velmora   --help\n      nested\n\n    again\nAfter.", 10,
       "Example:\n\n>>velmora   --help\n>>  nested\n\n>>again\n\nAfter.\n"},
      {"empty text", "", 20, ""},
      // One line is kept as it is only when re-flowing it would give it back.
      {"one line exactly as wide as the width", "aaa bbb ccc", 11, "aaa bbb ccc\n"},
      {"one line a column too wide", "aaa bbb cccc", 11, "aaa bbb\ncccc\n"},
      {"runs of blanks in one line become one space", "One  two\tthree ", 20, "One two three\n"},
      {"a leading blank makes one line preformatted", " One two", 20, ">>One two\n"},
      {"code points, not bytes, count", "\xc3\xa9t\xc3\xa9 caf\xc3\xa9", 8,
       "\xc3\xa9t\xc3\xa9 caf\xc3\xa9\n"},
      {"escape sequences take no columns", "\x1b[1mbold\x1b[0m text", 9,
       "\x1b[1mbold\x1b[0m text\n"},
      {"a single word wider than the width", "abcdefghijkl", 5, "abcdefghijkl\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_paragraphs(c.text, c.width, ">>"), c.want);
  }
}

}  // namespace
}  // namespace velmora::style
