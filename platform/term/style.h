#pragma once

// Styled text with an adaptive foreground colour: one colour for terminals with a
// light background, another for dark ones, and no colour at all where the output
// cannot show it (not a console, TERM=dumb, NO_COLOR).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::term {

// How many colours a terminal shows.
enum class ColorProfile { kAscii, kAnsi, kAnsi256, kTrueColor };

// A pair of colours in "#RRGGBB" form; the one used depends on the background.
struct AdaptiveColor {
  std::string light;
  std::string dark;
  friend bool operator==(const AdaptiveColor&, const AdaptiveColor&) = default;
};

// What styles need to know about the terminal they are drawn on. A plain value.
class Renderer {
 public:
  Renderer(ColorProfile profile, bool dark_background)
      : profile_(profile), dark_background_(dark_background) {}

  // Detects the terminal behind `fd`: no colour unless it is a console; the profile
  // from TERM, COLORTERM and NO_COLOR; the background from COLORFGBG, else from asking
  // the terminal (bounded by `timeout`; only when the process is in the terminal's
  // foreground group), else dark. Safe to call from any thread; never blocks longer
  // than `timeout` plus a few system calls.
  static Renderer for_fd(int fd,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(150));

  ColorProfile profile() const { return profile_; }
  bool has_dark_background() const { return dark_background_; }

 private:
  ColorProfile profile_;
  bool dark_background_;
};

// Reads the profile the environment announces for a console (TERM, COLORTERM, NO_COLOR).
ColorProfile profile_from_env();

// Asks the terminal behind `fd` for its background colour (OSC 11) and answers whether
// it is dark; nullopt when `fd` is no console, not ours to ask, or no answer came in time.
// The terminal's input mode is changed only for the time of the query and then restored.
std::optional<bool> query_dark_background(int fd, std::chrono::milliseconds timeout);

// A text style: for now only a foreground colour.
class Style {
 public:
  explicit Style(Renderer renderer) : renderer_(renderer) {}

  Style foreground(AdaptiveColor color) const;
  // The text wrapped in the escape sequences of the style, or the text itself when the
  // renderer shows no colour or the style has none.
  std::string render(std::string_view text) const;

 private:
  Renderer renderer_;
  std::optional<AdaptiveColor> foreground_;
};

}  // namespace velmora::term
