#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace velmora::text {
namespace {

TEST(AsciiLower, ChangesAsciiLettersOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"Registry.EXAMPLE:5000/Org", "registry.example:5000/org"},
      {"already lower 0-9 @[`{", "already lower 0-9 @[`{"},
      // The bytes of "Ä" (U+00C4) and "Σ" (U+03A3) are not ASCII letters.
      {"\xc3\x84\xce\xa3X", "\xc3\x84\xce\xa3x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ascii_lower(c.in), c.want);
  }
}

TEST(ReplaceAll, LeftToRightWithoutOverlap) {
  struct Case {
    std::string_view s, from, to, want;
  };
  const Case cases[] = {
      {"a.b.c", ".", "/", "a/b/c"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      // What is put in is not searched again.
      {"ab", "a", "aa", "aab"},
      {"x", "x", "", ""},
      {"none here", "zz", "y", "none here"},
      {"kept", "", "y", "kept"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s) + " / " + std::string(c.from));
    EXPECT_EQ(replace_all(c.s, c.from, c.to), c.want);
  }
}

}  // namespace
}  // namespace velmora::text
