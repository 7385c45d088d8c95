/*
 * Checks that a spinner wraps after its last frame, draws in its style's dark-background colour,
 * and shows an error text for an index past the frames.
 */
#include "platform/term/spinner.h"

#include <gtest/gtest.h>

namespace velmora::term {
namespace {

TEST(Spinner, AdvancesWrapsAndReportsABadIndex) {
  Spinner s{.frames = {"a", "b"},
            .style = Style(Renderer(ColorProfile::kTrueColor, true))
                         .foreground({.light = "#000000", .dark = "#ffffff"})};
  EXPECT_EQ(s.view(), "\x1b[38;2;255;255;255ma\x1b[0m");
  s.advance();
  s.advance();
  EXPECT_EQ(s.frame, 0u);
  s.frame = 5;
  EXPECT_EQ(s.view(), "(error)");
}

}  // namespace
}  // namespace velmora::term
