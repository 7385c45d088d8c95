/*
 * Checks the rendered text of both render_markdown overloads, byte for byte, once without a
 * console and once at a fixed width.
 */
#include "internal/style/style.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmora::style {
namespace {

TEST(RenderMarkdownForStream, PlainAndUnwrappedWhenNotAConsole) {
  std::ostringstream out;
  EXPECT_EQ(get_style_opt(out), StyleChoice::kAscii);
  const std::string text =
      "> **Note:** a block-quoted note that is longer than eighty columns, so a console would "
      "wrap it.\n\n```yaml\nkey: value\n```";
  EXPECT_EQ(render_markdown(text, out),
            "\n  | Note: a block-quoted note that is longer than eighty columns, so a console "
            "would wrap it.\n\n    key: value\n");
}

TEST(RenderMarkdownForStream, WrapsAtTheGivenWidthLessTheMargins) {
  // On one line the text would take 2 columns of margin plus 14 of words, 16 in all and more than
  // 13, so the last word moves down.
  const std::string got = render_markdown("aaaa bbbb cccc", StyleChoice::kLight, 13,
                                          term::ColorProfile::kAscii);
  EXPECT_EQ(got, "\n  aaaa bbbb\n  cccc\n");
}

}  // namespace
}  // namespace velmora::style
