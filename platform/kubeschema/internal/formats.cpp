/*
 * Decides whether a text satisfies a named string format. check_format strips the dashes from the
 * name, then hands the text to one hand-written checker or one anchored pattern, and gives nullopt
 * when no name matches. The IPv4, IPv6 and CIDR checks share number readers that report how many
 * characters they used, while host names and mail addresses are read rune by rune through
 * gofmt::decode_rune. MailParser is the one checker with state: it eats its text from the front,
 * so the order of its calls matters. Patterns are function-local statics, compiled on first use
 * and then reused.
 */
#include "platform/kubeschema/internal/formats.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/cel/url.h"
#include "platform/gofmt/parse_duration.h"
#include "platform/gofmt/utf8.h"
#include "platform/text/text.h"

namespace velmora::kubeschema::internal {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The emptiness test is needed because all_of is true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Turns off RE2's own error logging, so a pattern that cannot be used shows only as a failed
// match.
RE2::Options quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// --- dates -------------------------------------------------------------------

bool valid_date(std::string_view s) {
  // The size test comes first so that indexes 4 and 7 exist; "2024-2-9" has 8 characters and stops
  // here.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2))) {
    return false;
  }
  // stoi cannot throw here, since each piece is known to be two or four digits. Year 0000 passes
  // and counts as a leap year.
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const int m = std::stoi(std::string(s.substr(5, 2)));
  const int d = std::stoi(std::string(s.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table holds 29 for February, so only common years need this line: 1900-02-29 fails, as
  // 1900 divides by 100 but not by 400, while 2000-02-29 passes.
  if (m == 2 && !leap) return d <= 28;
  return d <= kDays[m - 1];
}

// The text, in lower case, is cut at every "t"; the first piece is a date, the
// second a time of day whose fraction mark may be any character and whose
// offset is not range-checked, and later pieces are not looked at. Seconds
// stop at 59.
bool valid_date_time(std::string_view s) {
  if (s.size() < 4) return false;
  // Lower-casing lets "T" and "Z" match as "t" and "z". The views taken below point into this
  // copy, so it has to outlive them.
  const std::string text = text::ascii_lower(s);
  const std::size_t t = text.find('t');
  if (t == std::string::npos || !valid_date(std::string_view(text).substr(0, t))) return false;
  const std::size_t next = text.find('t', t + 1);
  // For "2024-01-02t03:04:05zt9" the cuts are at 10 and 20, so the time is the 9 characters
  // "03:04:05z".
  const std::string_view time = std::string_view(text).substr(
      t + 1, next == std::string::npos ? std::string::npos : next - t - 1);
  static const RE2 re(R"(^([0-9]{2}):([0-9]{2}):([0-9]{2})(.[0-9]+)?(z|([+-][0-9]{2}:[0-9]{2}))$)");
  std::string hour, minute, second;
  if (!RE2::FullMatch(time, re, &hour, &minute, &second)) return false;
  // Comparing as text equals comparing as numbers because both sides have exactly two digits: "24"
  // sorts after "23" and is refused.
  return hour <= "23" && minute <= "59" && second <= "59";
}

// A duration as a Go duration ("1h30m") or, failing that, any text holding a
// number followed by a unit word ("3 days", "2 weeks"), as the loose reading
// of durations does: any one such pair makes the text valid.
bool valid_duration(std::string_view s) {
  if (gofmt::parse_duration(s).has_value()) return true;
  // Each row spells one unit and is padded with empty strings. The last non-empty spelling also
  // matches as a prefix, the earlier ones only as the whole word.
  static const std::array<std::array<std::string_view, 3>, 8> kUnits = {{
      {"ns", "nano", ""},
      {"us", "\xc2\xb5s", "micro"},
      {"ms", "milli", ""},
      {"s", "sec", ""},
      {"m", "min", ""},
      {"h", "hr", "hour"},
      {"d", "day", ""},
      {"w", "wk", "week"},
  }};
  // Once true it stays true, yet the scan goes on, because a later count that is too large still
  // refuses the text: "3 days 99999999999999999999 h" is false.
  bool ok = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_digit(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    std::string_view number = s.substr(i, j - i);
    std::size_t k = j;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\f' ||
                            s[k] == '\r')) {
      ++k;
    }
    std::string unit;
    while (k < s.size()) {
      if (is_ascii_letter(s[k])) {
        // Setting bit 0x20 lower-cases an ASCII letter ('D' 0x44 becomes 'd' 0x64); it is sound
        // only because the letter test came first.
        unit += static_cast<char>(s[k] | 0x20);
        ++k;
      } else if (s[k] == '\xc2' && k + 1 < s.size() && s[k + 1] == '\xb5') {
        unit += "\xc2\xb5";
        k += 2;
      } else {
        break;
      }
    }
    if (unit.empty()) {
      // A number without a unit is passed over, and the scan resumes right after its digits. In
      // "10 3 days" the 10 is skipped and "3 days" still counts.
      i = j;
      continue;
    }
    // The count must fit a 64-bit integer, or the whole text is refused.
    while (number.size() > 1 && number[0] == '0') number.remove_prefix(1);
    // With leading zeros gone, length tells the size, and two 19-digit texts compare in numeric
    // order.
    if (number.size() > 19 || (number.size() == 19 && number > "9223372036854775807")) return false;
    for (const auto& variants : kUnits) {
      // Finds the last non-empty spelling; the row "d", "day", "" gives 1. Without this the empty
      // padding would be tried as a prefix and match every unit.
      std::size_t last = 0;
      while (last + 1 < variants.size() && !variants[last + 1].empty()) ++last;
      for (std::size_t v = 0; v <= last; ++v) {
        // "days" passes because it starts with "day"; "dx" neither equals "d" nor starts with
        // "day".
        if ((v == last && unit.starts_with(variants[v])) || unit == variants[v]) ok = true;
      }
    }
    i = k;
  }
  return ok;
}

// --- addresses -----------------------------------------------------------------

int decimal(std::string_view s, std::size_t& used) {
  // Reads the leading digits, puts their number in `used` and returns the value, or -1 when there
  // are none or the value reaches kBig. Stopping there keeps the int from overflowing: n is at
  // most 16777214 before a step, so at most 167772149 after it.
  constexpr int kBig = 0xFFFFFF;
  int n = 0;
  used = 0;
  while (used < s.size() && is_digit(s[used])) {
    n = n * 10 + (s[used] - '0');
    ++used;
    if (n >= kBig) return -1;
  }
  return used == 0 ? -1 : n;
}

// Works as decimal() does, in base 16 and with the same -1 results. Text after the digits is left
// for the caller to judge.
int hexadecimal(std::string_view s, std::size_t& used) {
  constexpr int kBig = 0xFFFFFF;
  int n = 0;
  used = 0;
  while (used < s.size() && is_hex(s[used])) {
    const char c = s[used];
    // A letter is lower-cased, then counted from 10, so "1F" gives 1 * 16 + 15 = 31.
    n = n * 16 + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    ++used;
    if (n >= kBig) return -1;
  }
  return used == 0 ? -1 : n;
}

// Four dotted decimal octets; `sloppy` allows leading zeros ("010.1.1.1").
bool parse_ipv4(std::string_view s, bool sloppy) {
  for (int i = 0; i < 4; ++i) {
    // Catches too few octets: "10.1.1" has nothing left when i is 3. It also guards the read of
    // s[0] below.
    if (s.empty()) return false;
    if (i > 0) {
      if (s[0] != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t used = 0;
    const int n = decimal(s, used);
    if (n < 0 || n > 0xFF) return false;
    // `used > 1` lets a lone "0" through while "010" is refused in strict mode.
    if (!sloppy && used > 1 && s[0] == '0') return false;
    s.remove_prefix(used);
  }
  return s.empty();
}

// Eight colon-separated groups with at most one "::", the last 32 bits
// possibly written as an IPv4 address.
bool parse_ipv6(std::string_view s, bool sloppy) {
  bool ellipsis = false;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = true;
    s.remove_prefix(2);
    // "::" alone is a whole address, and must return here because the loop below demands a hex
    // digit first.
    if (s.empty()) return true;
  }
  int i = 0;
  // `i` counts the address bytes filled so far: 2 for a group, 4 for an IPv4 tail.
  while (i < 16) {
    std::size_t used = 0;
    const int n = hexadecimal(s, used);
    if (n < 0 || n > 0xFFFF) return false;
    if (used < s.size() && s[used] == '.') {
      if (!ellipsis && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parse_ipv4(s, sloppy)) return false;
      s = {};
      i += 4;
      break;
    }
    i += 2;
    s.remove_prefix(used);
    if (s.empty()) break;
    // A group is followed by the end or by a colon with something after it, so "1:" fails. This
    // also makes the next read of s[0] valid.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  // Fewer than 16 bytes need a "::" to stand for the rest, and 16 bytes leave it nothing to stand
  // for: "1::2" fills 4 and passes, eight full groups plus "::" fail.
  return i < 16 ? ellipsis : !ellipsis;
}

// An address of either family, told apart by its first '.' or ':'.
bool parse_ip(std::string_view s, bool sloppy) {
  for (char c : s) {
    if (c == '.') return parse_ipv4(s, sloppy);
    if (c == ':') return parse_ipv6(s, sloppy);
  }
  return false;
}

bool valid_cidr(std::string_view s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view addr = s.substr(0, slash), mask = s.substr(slash + 1);
  int bits = 32;
  if (!parse_ipv4(addr, true)) {
    if (!parse_ipv6(addr, true)) return false;
    bits = 128;
  }
  std::size_t used = 0;
  const int n = decimal(mask, used);
  // An empty mask gives -1, and comparing `used` with the size refuses trailing text such as
  // "24x".
  return n >= 0 && used == mask.size() && n <= bits;
}

// Checks the two hex digits at the front and, if more text follows, the separator after them.
// Exactly two characters need no separator, which is how the last pair of an address passes.
bool hex_pair(std::string_view s, char sep) {
  if (s.size() > 2 && s[2] != sep) return false;
  return s.size() >= 2 && is_hex(s[0]) && is_hex(s[1]);
}

// 6, 8 or 20 bytes as pairs of hex digits split by ':' or '-', or as groups of
// four split by '.'.
bool valid_mac(std::string_view s) {
  // Makes indexes 2 and 4 readable. 14 is also the shortest accepted form, 6 bytes in dotted
  // groups: "0000.5e00.5301".
  if (s.size() < 14) return false;
  const std::size_t len = s.size();
  if (s[2] == ':' || s[2] == '-') {
    if ((len + 1) % 3 != 0) return false;
    // A byte takes three characters with its separator, and the last has none: 17 characters give
    // 18 / 3 = 6 bytes.
    const std::size_t n = (len + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return false;
    for (std::size_t i = 0, x = 0; i < n; ++i, x += 3) {
      // Passing s[2] as the separator demands the same mark throughout, so mixing ':' and '-'
      // fails.
      if (!hex_pair(s.substr(x), s[2])) return false;
    }
    return true;
  }
  if (s[4] == '.') {
    if ((len + 1) % 5 != 0) return false;
    // A group is two bytes in five characters, dot included: 14 characters give 2 * 15 / 5 = 6
    // bytes.
    const std::size_t n = 2 * (len + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return false;
    for (std::size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      // The first pair is cut to two characters, so its separator 0 is never compared; the second
      // must be followed by the dot or end the text.
      if (!hex_pair(s.substr(x, 2), 0) || !hex_pair(s.substr(x + 2), s[4])) return false;
    }
    return true;
  }
  return false;
}

// --- host names ----------------------------------------------------------------

// A letter, digit or symbol: the characters of a host name's labels. A byte
// that is not UTF-8 reads as the replacement character, a symbol.
bool label_rune(std::string_view r, char32_t rune) {
  if (r.size() == 1 && (is_ascii_letter(r[0]) || is_digit(r[0]))) return true;
  // This has to precede the pattern, which matches on valid UTF-8 and would not take a stray byte.
  if (rune == gofmt::kRuneError) return true;
  // ASCII symbols arrive here too: "$" is a symbol and passes, "_" is punctuation and does not.
  static const RE2 re(R"([\p{L}\p{S}])", quiet());
  return RE2::FullMatch(r, re);
}

// A letter: the characters of a top-level domain.
bool domain_rune(std::string_view r) {
  // A single byte can only be ASCII, since valid_hostname has already refused undecodable bytes in
  // the last label.
  if (r.size() == 1) return is_ascii_letter(r[0]);
  static const RE2 re(R"(\p{L})", quiet());
  return RE2::FullMatch(r, re);
}

// One label: letters, digits and symbols. Before a dot (`dotted`) it has 1 to
// 63 characters with dashes inside only; a name of one label is a character,
// perhaps a dash, then at most 62 more, none of them a dash.
bool valid_label(std::string_view part, bool dotted) {
  std::vector<bool> dash;  // per character: whether it is a dash
  for (std::size_t i = 0; i < part.size();) {
    const gofmt::DecodedRune d = gofmt::decode_rune(part.substr(i));
    const std::string_view r = part.substr(i, d.size);
    i += d.size;
    if (r == "-") {
      dash.push_back(true);
    } else if (label_rune(r, d.rune)) {
      dash.push_back(false);
    } else {
      return false;
    }
  }
  const std::size_t n = dash.size();
  // The zero count refuses the empty label in "a..b", and keeps dash[0] and dash[n - 1] in range.
  if (n == 0 || dash[0]) return false;
  if (dotted) {
    return n <= 63 && !dash[n - 1];
  }
  // Skips the first character and a dash right after it; the rest may hold no dash. Thus "a-b"
  // passes and "a-b-c" fails as a whole name, though "a-b-c.com" passes by the dotted rule. `from`
  // never exceeds n, so the subtraction below cannot wrap.
  const std::size_t from = n >= 2 && dash[1] ? 2 : 1;
  if (n - from > 62) return false;
  return std::none_of(dash.begin() + static_cast<std::ptrdiff_t>(from), dash.end(),
                      [](bool b) { return b; });
}

// A host name as the API server checks it, in one pass over the text: labels
// of letters, digits, symbols and inner dashes, and, when dotted, a last label
// of 2 to 63 letters; at most 255 bytes, and 63 bytes a label.
bool valid_hostname(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.find('.') == std::string_view::npos) return s.size() <= 63 && valid_label(s, false);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // This limit is in bytes, so it can bite before the character limit in valid_label: 32
    // two-byte letters are 64 bytes and fail.
    if (part.size() > 63) return false;
    if (dot == std::string_view::npos) {
      std::size_t runes = 0;
      for (std::size_t i = 0; i < part.size(); ++runes) {
        const gofmt::DecodedRune d = gofmt::decode_rune(part.substr(i));
        // An undecodable byte, which an earlier label takes as a symbol, is refused in the last
        // one.
        if (d.rune == gofmt::kRuneError && d.size == 1) return false;
        if (!domain_rune(part.substr(i, d.size))) return false;
        i += d.size;
      }
      return runes >= 2 && runes <= 63;
    }
    if (!valid_label(part, true)) return false;
    start = dot + 1;
  }
}

// --- mail addresses ------------------------------------------------------------

class MailParser {
 public:
  // Only a view is kept, so the text must outlive the parser.
  explicit MailParser(std::string_view s) : s_(s) {}

  // One address, with or without a display name, or a group of exactly one.
  bool single() {
    // The count is passed by reference down to each address read, so a group adds one per member:
    // "g:;" leaves 0 and "g: a@b, c@d;" leaves 2, and both fail.
    int count = 0;
    if (!address(true, count)) return false;
    if (!skip_cfws()) return false;
    return s_.empty() && count == 1;
  }

 private:
  static bool is_vchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
  // `dot` admits '.', and `permissive` admits the extra marks that display names may hold. '<',
  // '>', '"' and ':' end an atom in both modes, because the callers look for them next.
  static bool is_atext(char32_t r, bool dot, bool permissive) {
    switch (r) {
      case '.': return dot;
      case '(': case ')': case '[': case ']': case ';': case '@': case '\\': case ',':
        return permissive;
      case '<': case '>': case '"': case ':': return false;
      default: return is_vchar(r);
    }
  }
  static bool is_qtext(char32_t r) { return r != '\\' && r != '"' && is_vchar(r); }
  static bool is_wsp(char32_t r) { return r == ' ' || r == '\t'; }

  void skip_space() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
  }
  bool consume(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }

  // Reads a comment after its "(", keeping its text in `last_comment_`.
  bool comment() {
    // Starts at 1 because the caller has already eaten the opening parenthesis; nested pairs raise
    // and lower it.
    int depth = 1;
    last_comment_.clear();
    while (!s_.empty() && depth > 0) {
      if (s_[0] == '\\' && s_.size() > 1) {
        // Drops the backslash, and the lines below then take the next character as plain text, so
        // "\)" does not close the comment.
        s_.remove_prefix(1);
      } else if (s_[0] == '(') {
        ++depth;
      } else if (s_[0] == ')') {
        --depth;
      }
      if (depth > 0) last_comment_ += s_[0];
      s_.remove_prefix(1);
    }
    return depth == 0;
  }

  // Skips blanks and any number of comments between them; false means an unclosed comment.
  bool skip_cfws() {
    skip_space();
    while (consume('(')) {
      if (!comment()) return false;
      skip_space();
    }
    return true;
  }

  // The text of a quoted string; false for an unclosed or bad one.
  bool quoted(std::string* out) {
    // Starts after the opening quote, which callers have already seen. `s_` moves only on success,
    // so a failure leaves it at that quote.
    std::size_t i = 1;
    bool escaped = false;
    std::string text;
    while (true) {
      const gofmt::DecodedRune d = gofmt::decode_rune(s_.substr(i));
      if (d.size == 0) return false;
      // Size 1 marks a byte that did not decode; a replacement character really written in the
      // text is three bytes long and passes.
      if (d.size == 1 && d.rune == gofmt::kRuneError) return false;
      if (escaped) {
        if (!is_vchar(d.rune) && !is_wsp(d.rune)) return false;
        text.append(s_.substr(i, d.size));
        escaped = false;
      } else if (is_qtext(d.rune) || is_wsp(d.rune)) {
        text.append(s_.substr(i, d.size));
      } else if (d.rune == '"') {
        break;
      } else if (d.rune == '\\') {
        escaped = true;
      } else {
        return false;
      }
      i += d.size;
    }
    s_.remove_prefix(i + 1);
    if (out) *out = std::move(text);
    return true;
  }

  bool atom(bool dot, bool permissive, std::string_view* out) {
    std::size_t i = 0;
    while (true) {
      const gofmt::DecodedRune d = gofmt::decode_rune(s_.substr(i));
      if (d.size == 1 && d.rune == gofmt::kRuneError) return false;
      if (d.size == 0 || !is_atext(d.rune, dot, permissive)) break;
      i += d.size;
    }
    if (i == 0) return false;
    const std::string_view a = s_.substr(0, i);
    s_.remove_prefix(i);
    // Applies to addresses only: "a..b@c" is refused, while a display name may hold "J." as a
    // word. The text is already consumed by now, which is why addr_spec restores it.
    if (!permissive && (a.starts_with('.') || a.find("..") != std::string_view::npos ||
                        a.ends_with('.'))) {
      return false;
    }
    if (out) *out = a;
    return true;
  }

  bool addr_spec() {
    const std::string_view orig = s_;
    skip_space();
    bool ok = !s_.empty();
    if (ok && s_[0] == '"') {
      std::string local;
      ok = quoted(&local) && !local.empty();
    } else if (ok) {
      ok = atom(true, false, nullptr);
    }
    ok = ok && consume('@');
    if (ok) {
      // Spaces are skipped after the '@' but not before it.
      skip_space();
      ok = !s_.empty() && atom(true, false, nullptr);
    }
    if (!ok) s_ = orig;
    return ok;
  }

  // Whether an encoded word names a character set that cannot be read, which
  // fails the phrase it is in.
  static bool unreadable_charset(std::string_view w) {
    if (w.size() < 8 || !w.starts_with("=?") || !w.ends_with("?=") ||
        std::count(w.begin(), w.end(), '?') != 4) {
      return false;
    }
    // Cuts the outer marks, so "=?utf-8?q?a?=" becomes "utf-8?q?a". Four question marks in all
    // mean two are left, so both searches below succeed.
    w = w.substr(2, w.size() - 4);
    const std::size_t q1 = w.find('?');
    const std::string_view charset = w.substr(0, q1);
    if (charset.empty()) return false;
    std::string_view rest = w.substr(q1 + 1);
    const std::size_t q2 = rest.find('?');
    const std::string_view encoding = rest.substr(0, q2);
    const std::string_view text = rest.substr(q2 + 1);
    if (encoding.size() != 1) return false;
    const char e = encoding[0];
    if (e == 'B' || e == 'b') {
      static const RE2 b64(
          R"(^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=|[A-Za-z0-9+/]{4})?$)");
      std::string clean;
      for (char c : text) {
        if (c != '\r' && c != '\n') clean += c;
      }
      // A malformed payload gives false: the word then counts as ordinary text and its character
      // set does not matter.
      if (!RE2::FullMatch(clean, b64)) return false;
    } else if (e == 'Q' || e == 'q') {
      for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
          // '=' must be followed by two hex digits within the text, so a payload ending in "=4" is
          // not an encoded word.
          if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
          i += 2;
        } else if (!(c == '_' || (c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t')) {
          return false;
        }
      }
    } else {
      return false;
    }
    const std::string lower = text::ascii_lower(charset);
    return lower != "utf-8" && lower != "iso-8859-1" && lower != "us-ascii";
  }

  // A display name: at least one word, a quoted string or an atom.
  bool phrase() {
    // The loop stops at the first thing that is not a good word, and that is no failure once one
    // word has been read. address() then judges what comes next.
    bool any = false;
    while (true) {
      skip_space();
      if (s_.empty()) break;
      if (s_[0] == '"') {
        if (!quoted(nullptr)) break;
      } else {
        std::string_view a;
        if (!atom(true, true, &a)) break;
        if (unreadable_charset(a)) break;
      }
      any = true;
    }
    return any;
  }

  bool group(int& count) {
    skip_space();
    if (consume(';')) {
      skip_cfws();
      return true;
    }
    while (true) {
      skip_space();
      // Passing false keeps groups from nesting: a ':' after a member's name is then not accepted.
      if (!address(false, count)) return false;
      if (!skip_cfws()) return false;
      if (consume(';')) {
        skip_cfws();
        return true;
      }
      if (!consume(',')) return false;
    }
  }

  bool address(bool handle_group, int& count) {
    skip_space();
    if (s_.empty()) return false;
    // The bare form is tried first; only if it fails is the text read as a name or an
    // angle-bracketed address.
    if (addr_spec()) {
      skip_space();
      // A comment right after a bare address serves as its display name, so its words are checked;
      // comments skipped by skip_cfws are not.
      if (!s_.empty() && s_[0] == '(') {
        s_.remove_prefix(1);
        if (!comment()) return false;
        if (!display_comment_readable()) return false;
      }
      ++count;
      return true;
    }
    if (s_[0] != '<' && !phrase()) return false;
    skip_space();
    if (handle_group && consume(':')) return group(count);
    if (!consume('<')) return false;
    if (!addr_spec()) return false;
    if (!consume('>')) return false;
    ++count;
    return true;
  }

  // The words of a display-name comment must not be encoded in a character
  // set that cannot be read.
  bool display_comment_readable() {
    const std::string_view c = last_comment_;
    std::size_t i = 0;
    while (i < c.size()) {
      while (i < c.size() && (c[i] == ' ' || c[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < c.size() && c[j] != ' ' && c[j] != '\t') ++j;
      if (j > i && unreadable_charset(c.substr(i, j - i))) return false;
      i = j;
    }
    return true;
  }

  // The unread rest of the text.
  std::string_view s_;
  // Overwritten by each comment read, so display_comment_readable() must run straight after the
  // comment() it concerns.
  std::string last_comment_;
};

bool valid_email(std::string_view s) { return MailParser(s).single(); }

// --- numbers with check digits -------------------------------------------------

bool valid_credit_card(std::string_view s) {
  // Other characters are dropped, not refused, so "4111-1111-1111-1111" is checked as 16 digits.
  std::string digits;
  for (char c : s) {
    if (is_digit(c)) digits += c;
  }
  static const RE2 re(
      R"(^(?:4[0-9]{12}(?:[0-9]{3})?|5[1-5][0-9]{14}|6(?:011|5[0-9][0-9])[0-9]{12}|)"
      R"(3[47][0-9]{13}|3(?:0[0-5]|[68][0-9])[0-9]{11}|(?:2131|1800|35\d{3})\d{11})$)");
  if (!RE2::FullMatch(digits, re)) return false;
  int sum = 0;
  bool twice = false;
  // Walks from the right, doubling every second digit. For 4111111111111111 the plain digits add 8
  // and the doubled ones 7 * 2 + 8 = 22, and 30 divides by 10.
  for (std::size_t i = digits.size(); i-- > 0;) {
    int d = digits[i] - '0';
    if (twice) {
      d *= 2;
      // A doubled digit of two figures adds the sum of its figures: 7 becomes 14, which adds 4 + 1
      // = 5.
      sum += d >= 10 ? d % 10 + 1 : d;
    } else {
      sum += d;
    }
    twice = !twice;
  }
  return sum % 10 == 0;
}

std::string without_spaces_and_dashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != '-') out += c;
  }
  return out;
}

bool valid_isbn10(std::string_view text) {
  const std::string s = without_spaces_and_dashes(text);
  if (s.size() != 10 || !all_digits(std::string_view(s).substr(0, 9)) ||
      !(is_digit(s[9]) || s[9] == 'X')) {
    return false;
  }
  int sum = 0;
  for (int i = 0; i < 9; ++i) sum += (i + 1) * (s[i] - '0');
  // The last place has weight 10, and "X" stands for 10 there. For 0306406152 the first nine give
  // 145 and the last 20; 165 is 15 * 11.
  sum += 10 * (s[9] == 'X' ? 10 : s[9] - '0');
  return sum % 11 == 0;
}

bool valid_isbn13(std::string_view text) {
  const std::string s = without_spaces_and_dashes(text);
  if (s.size() != 13 || !all_digits(s)) return false;
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (i % 2 == 0 ? 1 : 3) * (s[i] - '0');
  // For 9780306406157 the sum is 93, so the check digit is 10 - 3 = 7. The outer remainder turns
  // 10 into 0 when the sum ends in 0.
  return (s[12] - '0') == (10 - sum % 10) % 10;
}

bool valid_bson_object_id(std::string_view s) {
  return s.size() == 24 && std::all_of(s.begin(), s.end(), is_hex);
}

}  // namespace

std::optional<bool> check_format(std::string_view name, std::string_view s) {
  // Only dashes are removed and case is kept, so "Date" matches no name below.
  std::string format;
  for (char c : name) {
    if (c != '-') format += c;
  }
  static constexpr const char* kUUID =
      R"((?i)^[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$)";
  // Only the version digit is fixed here; the patterns for versions 4 and 5 also demand 8, 9, a or
  // b at the start of the fourth group.
  static constexpr const char* kUUID3 =
      R"((?i)^[0-9a-f]{8}-?[0-9a-f]{4}-?3[0-9a-f]{3}-?[0-9a-f]{4}-?[0-9a-f]{12}$)";
  static constexpr const char* kUUID4 =
      R"((?i)^[0-9a-f]{8}-?[0-9a-f]{4}-?4[0-9a-f]{3}-?[89ab][0-9a-f]{3}-?[0-9a-f]{12}$)";
  static constexpr const char* kUUID5 =
      R"((?i)^[0-9a-f]{8}-?[0-9a-f]{4}-?5[0-9a-f]{3}-?[89ab][0-9a-f]{3}-?[0-9a-f]{12}$)";
  // The final group is required, so an empty text fails here, unlike with the base64 pattern in
  // MailParser.
  static constexpr const char* kBase64 =
      R"(^(?:[A-Za-z0-9+\/]{4})*(?:[A-Za-z0-9+\/]{2}==|[A-Za-z0-9+\/]{3}=|[A-Za-z0-9+\/]{4})$)";
  static constexpr const char* kHexColor = R"(^#?([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$)";
  static constexpr const char* kRGBColor =
      R"(^rgb\(\s*(0|[1-9]\d?|1\d\d?|2[0-4]\d|25[0-5])\s*,)"
      R"(\s*(0|[1-9]\d?|1\d\d?|2[0-4]\d|25[0-5])\s*,\s*(0|[1-9]\d?|1\d\d?|2[0-4]\d|25[0-5])\s*\)$)";
  static constexpr const char* kSSN = R"(^\d{3}[- ]?\d{2}[- ]?\d{4}$)";

  static const RE2 uuid(kUUID, quiet()), uuid3(kUUID3, quiet()), uuid4(kUUID4, quiet()),
      uuid5(kUUID5, quiet()), base64(kBase64, quiet()), hex_color(kHexColor, quiet()),
      rgb_color(kRGBColor, quiet()), ssn(kSSN, quiet());
  // A partial match covers the whole text only because these patterns carry ^ and $; a new one
  // needs both as well.
  const auto matches = [s](const RE2& re) { return RE2::PartialMatch(s, re); };

  if (format == "date") return valid_date(s);
  if (format == "datetime") return valid_date_time(s);
  if (format == "duration") return valid_duration(s);
  if (format == "byte") return matches(base64);
  if (format == "password") return true;
  if (format == "uri") return std::holds_alternative<cel::RequestUri>(cel::parse_request_uri(s));
  if (format == "email") return valid_email(s);
  if (format == "hostname") return valid_hostname(s);
  if (format == "ipv4") return parse_ip(s, true) && s.find('.') != std::string_view::npos;
  if (format == "ipv6") return parse_ip(s, false) && s.find(':') != std::string_view::npos;
  if (format == "cidr") return valid_cidr(s);
  if (format == "mac") return valid_mac(s);
  if (format == "uuid") return matches(uuid);
  if (format == "uuid3") return matches(uuid3);
  if (format == "uuid4") return matches(uuid4);
  if (format == "uuid5") return matches(uuid5);
  if (format == "isbn") return valid_isbn10(s) || valid_isbn13(s);
  if (format == "isbn10") return valid_isbn10(s);
  if (format == "isbn13") return valid_isbn13(s);
  if (format == "creditcard") return valid_credit_card(s);
  // Nine digits in 11 characters force both optional separators to be present, so "123456789" is
  // refused.
  if (format == "ssn") return s.size() == 11 && matches(ssn);
  if (format == "hexcolor") return matches(hex_color);
  if (format == "rgbcolor") return matches(rgb_color);
  if (format == "bsonobjectid") return valid_bson_object_id(s);
  return std::nullopt;
}

}  // namespace velmora::kubeschema::internal
