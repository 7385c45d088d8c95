#pragma once

// A Markdown-to-terminal renderer. cmark-gfm parses the text (with tables,
// strikethrough, task lists and autolinks); the blocks are laid out here with a
// style sheet: a JSON document mapping element names ("document", "paragraph",
// "heading", "code_block", ...) to attributes (block_prefix, block_suffix,
// margin, indent, indent_token, level_indent, color, background_color, bold,
// italic, underline, crossed_out, format, ticked, unticked, and "chroma": the
// token colours of fenced code blocks).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/term/style.h"

namespace velmora::style {

// The attributes of one element or syntax token; unset ones are empty.
struct ElementStyle {
  std::string block_prefix, block_suffix, indent_token, format, ticked, unticked;
  int margin = 0, indent = 0, level_indent = 0;
  std::string color, background_color;  // "#RRGGBB" or empty
  bool bold = false, italic = false, underline = false, crossed_out = false;
};

struct StyleSheet {
  std::map<std::string, ElementStyle, std::less<>> elements;
  std::map<std::string, ElementStyle, std::less<>> chroma;  // from code_block

  // The element's style, or an empty one.
  const ElementStyle& element(std::string_view name) const;
};

// Reads a sheet. Fails with kInvalidArgument on malformed JSON or an attribute
// of the wrong kind; unknown elements and attributes are kept or ignored.
Result<StyleSheet> parse_style_sheet(std::string_view json);

// The built-in plain style: the same layout as the tool's sheets, ASCII markers,
// no colours or attributes.
const StyleSheet& ascii_style_sheet();

struct RenderOptions {
  const StyleSheet* sheet = nullptr;  // borrowed; must not be null
  // How colours are written; kAscii writes none (attributes are still written
  // unless the sheet is the plain one, which has none).
  term::ColorProfile profile = term::ColorProfile::kAscii;
  int word_wrap = 0;  // 0: lines are not wrapped
};

// The rendered text: the document's block prefix, then every line after the
// document margin and followed by "\n" (empty lines carry no margin).
// Fails only when the parser cannot be made (kInternal).
Result<std::string> render(std::string_view markdown, const RenderOptions& options);

// The number of terminal columns `text` takes: code points, escape sequences
// of the form ESC [ ... letter not counted.
std::size_t display_width(std::string_view text);

// Whether the byte `c` begins a code point (is no UTF-8 continuation byte):
// each such byte outside escape sequences is one column of display_width.
inline bool begins_code_point(char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }

}  // namespace velmora::style
