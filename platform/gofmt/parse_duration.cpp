/*
 * Turns text such as "1h30m" into nanoseconds by taking one number and its unit off the front of a
 * view per round and adding their product to a running sum. The sum is unsigned with 2^63 as its
 * ceiling, and the sign is applied at the end. The untouched input is kept beside the shrinking
 * view because the error texts quote it whole.
 */
#include "platform/gofmt/parse_duration.h"

#include <cstdint>
#include <optional>
#include <string>


namespace velmora::gofmt {
namespace {

// One more than the largest int64, which is the magnitude of INT64_MIN; a negative duration may
// reach it, a positive one may not.
constexpr std::uint64_t kMax = std::uint64_t{1} << 63;

// The time package's own quoting: every byte outside printable ASCII as \xNN,
// not strconv.Quote's runes.
std::string quote_time(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> unit_nanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  // The 64-bit operand widens the whole product, since 60 * 1000 * 1000 * 1000 does not fit in a
  // 32-bit int.
  if (u == "m") return std::uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return std::uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

}  // namespace

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const auto invalid = [&] {
    return fail(Code::kInvalidArgument, "time: invalid duration " + quote_time(text));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The exact text "0" after an optional sign needs no unit; "00" goes into the loop and fails for
  // its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // The integer part; Go refuses one that does not fit in 63 bits.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checking before the multiplication keeps v at 2^63 + 1 or less after it, so it cannot wrap
      // and the second check sees the excess.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what 63 bits hold are read and dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        // f and scale grow together: ".25" gives f = 25 and scale = 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so "1h-30m" reads the unit "h-", which is unknown.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) {
      return fail(Code::kInvalidArgument, "time: missing unit in duration " + quote_time(text));
    }
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const auto unit = unit_nanos(unit_text);
    if (!unit) {
      return fail(Code::kInvalidArgument, "time: unknown unit " + quote_time(unit_text) +
                                              " in duration " + quote_time(text));
    }
    if (v > kMax / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add 5 * 3.6e11 to the 3.6e12 of the integer part, 5.4e12
      // in all.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(*unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Negating 2^63 as an int64 would overflow, so that magnitude is mapped to INT64_MIN directly.
  if (neg) {
    return std::chrono::nanoseconds(d == kMax ? INT64_MIN : -static_cast<std::int64_t>(d));
  }
  if (d > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

}  // namespace velmora::gofmt
