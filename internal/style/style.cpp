/*
 * Picks a style for help text and renders Markdown with it. The stream overload detects the
 * terminal and passes a choice, a width and a colour profile to the other overload, which gets the
 * parsed sheet from sheet_for and calls the renderer. When parsing or rendering fails, the
 * Markdown source is returned instead.
 */
#include "internal/style/style.h"

#include <algorithm>

#include "internal/style/sheets.h"
#include "platform/term/console.h"
#include "platform/term/style.h"

namespace velmora::style {
namespace {

const StyleSheet* sheet_for(StyleChoice choice) {
  if (choice == StyleChoice::kAscii) return &ascii_style_sheet();
  // Parsed on first use only: most invocations print no help.
  static const Result<StyleSheet> kDark = parse_style_sheet(dark_sheet());
  // The first call for either colour parses both sheets; a failed parse is kept too, so later
  // calls return null again without a retry.
  static const Result<StyleSheet> kLight = parse_style_sheet(light_sheet());
  const Result<StyleSheet>& sheet = choice == StyleChoice::kDark ? kDark : kLight;
  return sheet ? &*sheet : nullptr;
}

}  // namespace

StyleChoice get_style_opt(const std::ostream& out) {
  if (!term::is_console(out)) return StyleChoice::kAscii;
  const term::Renderer r = term::Renderer::for_fd(term::console_fd(out));
  return r.has_dark_background() ? StyleChoice::kDark : StyleChoice::kLight;
}

std::string render_markdown(std::string_view markdown, StyleChoice choice, int width,
                            term::ColorProfile profile) {
  const StyleSheet* sheet = sheet_for(choice);
  if (!sheet) return std::string(markdown);
  auto rendered = render(markdown, {.sheet = sheet, .profile = profile, .word_wrap = width});
  return rendered ? *rendered : std::string(markdown);
}

std::string render_markdown(std::string_view markdown, const std::ostream& out) {
  // A 200-column console gives 120, an 80-column one 80, and the 0 of a non-console stays 0, which
  // turns wrapping off.
  const int width = std::min(term::console_width(out), kMaxWidth);
  if (!term::is_console(out)) {
    return render_markdown(markdown, StyleChoice::kAscii, width, term::ColorProfile::kAscii);
  }
  // One detection serves both the sheet and the colour profile: it may ask the terminal.
  const term::Renderer r = term::Renderer::for_fd(term::console_fd(out));
  return render_markdown(markdown,
                         r.has_dark_background() ? StyleChoice::kDark : StyleChoice::kLight, width,
                         r.profile());
}

}  // namespace velmora::style
