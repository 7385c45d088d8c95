#pragma once

// The tool's rendering of long help texts: Markdown drawn for the terminal with
// the built-in sheets, or plain when the output is no console.

#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/style/markdown.h"

namespace velmora::style {

enum class StyleChoice { kAscii, kDark, kLight };

// The widest word-wrap width help uses, whatever the console's width.
inline constexpr int kMaxWidth = 120;

// The plain style when `out` is not a console; else the dark sheet when the
// terminal's background is dark (or cannot be told), the light one otherwise.
StyleChoice get_style_opt(const std::ostream& out);

// `markdown` rendered for `choice` at `width` (0: no wrapping), or `markdown`
// unchanged when it cannot be rendered.
std::string render_markdown(std::string_view markdown, StyleChoice choice, int width,
                            term::ColorProfile profile);

// `markdown` rendered for the console behind `out`: its style, its colour
// profile and its width capped at kMaxWidth (0 when it is no console).
std::string render_markdown(std::string_view markdown, const std::ostream& out);

}  // namespace velmora::style
