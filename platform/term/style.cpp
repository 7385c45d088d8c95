/*
 * Turns text and a colour into escape sequences that suit the terminal. Renderer::for_fd settles
 * two things up front: the colour profile, from environment variables, and whether the background
 * is dark, from COLORFGBG or else by asking the terminal. Style::render then picks the light or
 * dark variant of its colour, parses it and reduces it to what the profile can show. Where there
 * is no usable colour, the text comes back plain.
 */
#include "platform/term/style.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/term/console.h"

namespace velmora::term {
namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<Rgb> parse_hex(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return std::nullopt;
  Rgb c;
  int* parts[3] = {&c.r, &c.g, &c.b};
  for (int i = 0; i < 3; ++i) {
    const std::string byte(s.substr(1 + 2 * i, 2));
    char* end = nullptr;
    const long v = std::strtol(byte.c_str(), &end, 16);
    // Both characters must be consumed: "1g" stops after one and "g1" before the first, and either
    // rejects the colour.
    if (end != byte.c_str() + 2) return std::nullopt;
    *parts[i] = static_cast<int>(v);
  }
  return c;
}

// The squared distance is enough for comparing, and at most 3 * 255 * 255 = 195075, well within an
// int.
int distance(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// xterm's default palette for the 16 basic colours.
constexpr std::array<Rgb, 16> kAnsi16 = {{{0, 0, 0},
                                          {128, 0, 0},
                                          {0, 128, 0},
                                          {128, 128, 0},
                                          {0, 0, 128},
                                          {128, 0, 128},
                                          {0, 128, 128},
                                          {192, 192, 192},
                                          {128, 128, 128},
                                          {255, 0, 0},
                                          {0, 255, 0},
                                          {255, 255, 0},
                                          {0, 0, 255},
                                          {255, 0, 255},
                                          {0, 255, 255},
                                          {255, 255, 255}}};

// Picks the nearer of two candidates: a colour of the 6x6x6 cube (from 16) and a step of the gray
// ramp (from 232). For 100,100,100 the cube offers 95,95,95 at distance 75 and the ramp offers
// 98,98,98 at distance 12, so the result is 232 + 9 = 241.
int ansi256_index(Rgb c) {
  constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto nearest_level = [&](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    }
    return best;
  };
  const int ri = nearest_level(c.r), gi = nearest_level(c.g), bi = nearest_level(c.b);
  const Rgb cube{kLevels[ri], kLevels[gi], kLevels[bi]};
  // Gray levels run from 8 to 238 in steps of 10; adding 5 rounds to the nearest. The clamp keeps
  // white, which would give 25, on the last step, 23.
  const int gray_step = std::clamp((((c.r + c.g + c.b) / 3) - 8 + 5) / 10, 0, 23);
  const int g = 8 + gray_step * 10;
  const Rgb gray{g, g, g};
  // A tie goes to the cube.
  if (distance(c, gray) < distance(c, cube)) return 232 + gray_step;
  return 16 + 36 * ri + 6 * gi + bi;
}

std::string sgr_foreground(ColorProfile profile, Rgb c) {
  switch (profile) {
    case ColorProfile::kAscii:
      return "";
    case ColorProfile::kAnsi: {
      int best = 0;
      for (int i = 1; i < 16; ++i) {
        if (distance(c, kAnsi16[i]) < distance(c, kAnsi16[best])) best = i;
      }
      // Colours 0-7 have codes 30-37 and the bright ones, 8-15, have 90-97: bright red, 9, becomes
      // 91.
      return std::to_string(best < 8 ? 30 + best : 90 + best - 8);
    }
    case ColorProfile::kAnsi256:
      return "38;5;" + std::to_string(ansi256_index(c));
    case ColorProfile::kTrueColor:
      return "38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
             std::to_string(c.b);
  }
  return "";
}

// COLORFGBG is "fg;bg" (sometimes "fg;default;bg"); backgrounds 0-6 and 8 are dark.
std::optional<bool> dark_from_colorfgbg() {
  const std::string v = env("COLORFGBG");
  if (v.empty()) return std::nullopt;
  // Without a semicolon rfind gives npos, and npos + 1 is 0, so the whole value is taken.
  const std::string bg = v.substr(v.rfind(';') + 1);
  char* end = nullptr;
  const long n = std::strtol(bg.c_str(), &end, 10);
  // A background that is not a number, such as "default", settles nothing and leaves the question
  // to the terminal.
  if (bg.empty() || *end != '\0') return std::nullopt;
  return (n >= 0 && n <= 6) || n == 8;
}

// One component of an X11 colour answer ("rgb:RRRR/GGGG/BBBB"), scaled to 0..1.
std::optional<double> component(std::string_view hex) {
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  const std::string s(hex);
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (*end != '\0') return std::nullopt;
  // The largest value for that many digits, at four bits each, so answers of different precision
  // compare alike: "ff" is 255/255 and "ffff" is 65535/65535, both 1.
  const double max = static_cast<double>((1UL << (4 * hex.size())) - 1);
  return static_cast<double>(v) / max;
}

std::optional<bool> dark_from_answer(std::string_view answer) {
  const auto at = answer.find("]11;rgb:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(at + 8);
  double c[3];
  for (int i = 0; i < 3; ++i) {
    // The first two components must end at a slash. The third ends at whatever closes the answer,
    // or at the end of the bytes.
    const auto stop = rest.find_first_not_of("0123456789abcdefABCDEF");
    const auto part = component(rest.substr(0, stop));
    if (!part) return std::nullopt;
    c[i] = *part;
    if (i < 2) {
      if (stop == std::string_view::npos || rest[stop] != '/') return std::nullopt;
      rest = rest.substr(stop + 1);
    }
  }
  // Lightness is the mean of the strongest and weakest component. 1e1e/1e1e/1e1e gives about 0.12
  // and is dark; pure blue gives exactly 0.5 and counts as light.
  const double lightness = (std::max({c[0], c[1], c[2]}) + std::min({c[0], c[1], c[2]})) / 2;
  return lightness < 0.5;
}

}  // namespace

ColorProfile profile_from_env() {
  // Comes first, so a non-empty NO_COLOR wins over whatever the other variables promise.
  if (!env("NO_COLOR").empty()) return ColorProfile::kAscii;
  const std::string term = env("TERM");
  const std::string colorterm = env("COLORTERM");
  if (term.empty() || term == "dumb") return ColorProfile::kAscii;
  // Checked before TERM, so a terminal named "xterm-256color" still gets true colour when
  // COLORTERM announces it.
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::kTrueColor;
  if (term.find("256color") != std::string::npos) return ColorProfile::kAnsi256;
  return ColorProfile::kAnsi;
}

std::optional<bool> query_dark_background(int fd, std::chrono::milliseconds timeout) {
  if (!is_console(fd)) return std::nullopt;
  // A process outside the terminal's foreground group would be stopped by SIGTTOU on
  // tcsetattr; and a descriptor opened for writing only cannot read the answer.
  if (::tcgetpgrp(fd) != ::getpgrp()) return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return std::nullopt;
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios raw = saved;
  // The answer has no line break, so line-wise input would hold it back, and echo would print it
  // on the screen.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // Makes read() return at once with what is there; the waiting is left to poll() and its timeout.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::nullopt;

  // The device-attributes request after the colour query is answered by nearly every
  // terminal, so its answer marks the end even when the colour query goes unanswered.
  constexpr std::string_view kQuery = "\x1b]11;?\x1b\\\x1b[c";
  std::optional<bool> dark;
  if (::write(fd, kQuery.data(), kQuery.size()) == static_cast<ssize_t>(kQuery.size())) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Worked out anew each round, so the timeout bounds the whole exchange and not each read.
      // Leaving at zero also keeps a negative value from poll(), which would then wait without
      // limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[128];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      // An answer may arrive in pieces, so all the bytes so far are searched. The search for the
      // closing 'c' starts at the attributes answer, because the colour's hex digits can contain a
      // 'c' too.
      const auto da = answer.find("\x1b[?");
      if (da != std::string::npos && answer.find('c', da) != std::string::npos) break;
    }
    // Reached after a timeout as well: what has arrived by then is still parsed.
    dark = dark_from_answer(answer);
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  return dark;
}

// The terminal is asked last, and only if colours will be used, since the query can take the whole
// timeout. A background that stays unknown is taken as dark.
Renderer Renderer::for_fd(int fd, std::chrono::milliseconds timeout) {
  if (!is_console(fd)) return Renderer(ColorProfile::kAscii, true);
  const ColorProfile profile = profile_from_env();
  if (profile == ColorProfile::kAscii) return Renderer(profile, true);
  if (auto dark = dark_from_colorfgbg()) return Renderer(profile, *dark);
  return Renderer(profile, query_dark_background(fd, timeout).value_or(true));
}

// Works on a copy, so the style it is called on keeps its colour and can be shared as a base.
Style Style::foreground(AdaptiveColor color) const {
  Style s = *this;
  s.foreground_ = std::move(color);
  return s;
}

std::string Style::render(std::string_view text) const {
  if (!foreground_) return std::string(text);
  const auto rgb =
      parse_hex(renderer_.has_dark_background() ? foreground_->dark : foreground_->light);
  if (!rgb) return std::string(text);
  const std::string sgr = sgr_foreground(renderer_.profile(), *rgb);
  if (sgr.empty()) return std::string(text);
  // The closing reset ends every attribute, not just the colour, so an outer style around this
  // text does not continue after it.
  return "\x1b[" + sgr + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace velmora::term
