/*
 * Turns the text of an untagged YAML scalar into a typed value and supplies the tag and float text
 * helpers that go with it. resolve_plain drives the work: the first character picks a hint, the
 * hint decides whether the table of names is searched, and what remains is tried as a timestamp,
 * integer, unsigned integer and float in that order. Each parser answers with nullopt or false
 * instead of an error, so text that fits no form ends up as a string. The only shared state is a
 * set of constant tables built on first use. The tag, base 60 and float formatting functions at
 * the end do not depend on that path.
 */
#include "platform/yaml/internal/resolve.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace velmora::yaml::internal {
namespace {

struct Named {
  std::string_view text;
  Scalar value;
};

Scalar boolean(bool b) { return Scalar{.kind = ScalarKind::kBool, .b = b}; }
Scalar floating(double f) { return Scalar{.kind = ScalarKind::kFloat, .f = f}; }
Scalar null_scalar() { return Scalar{.kind = ScalarKind::kNull}; }

// Matches exactly, so "True" is found but "tRUE" is not. The result points into a static table and
// stays valid for the whole run; nullptr means the text is not a name.
const Named* find_named(std::string_view s) {
  static const Named kNamed[] = {
      {"y", boolean(true)},       {"Y", boolean(true)},       {"yes", boolean(true)},
      {"Yes", boolean(true)},     {"YES", boolean(true)},     {"true", boolean(true)},
      {"True", boolean(true)},    {"TRUE", boolean(true)},    {"on", boolean(true)},
      {"On", boolean(true)},      {"ON", boolean(true)},      {"n", boolean(false)},
      {"N", boolean(false)},      {"no", boolean(false)},     {"No", boolean(false)},
      {"NO", boolean(false)},     {"false", boolean(false)},  {"False", boolean(false)},
      {"FALSE", boolean(false)},  {"off", boolean(false)},    {"Off", boolean(false)},
      {"OFF", boolean(false)},    {"", null_scalar()},        {"~", null_scalar()},
      {"null", null_scalar()},    {"Null", null_scalar()},    {"NULL", null_scalar()},
      {".nan", floating(std::numeric_limits<double>::quiet_NaN())},
      {".NaN", floating(std::numeric_limits<double>::quiet_NaN())},
      {".NAN", floating(std::numeric_limits<double>::quiet_NaN())},
      {".inf", floating(HUGE_VAL)},  {".Inf", floating(HUGE_VAL)},  {".INF", floating(HUGE_VAL)},
      {"+.inf", floating(HUGE_VAL)}, {"+.Inf", floating(HUGE_VAL)}, {"+.INF", floating(HUGE_VAL)},
      {"-.inf", floating(-HUGE_VAL)}, {"-.Inf", floating(-HUGE_VAL)},
      {"-.INF", floating(-HUGE_VAL)},
  };
  // The names by their first character, the empty one under NUL; no name is
  // longer than five characters.
  struct Bucket {
    // The fullest bucket is the one for '.', with six names. The fill below does not check the
    // bound, so more than eight names with one first character would need a larger array.
    std::array<const Named*, 8> names{};
    std::size_t size = 0;
  };
  static const auto kByFirst = [] {
    std::array<Bucket, 256> b{};
    for (const Named& n : kNamed) {
      // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
      Bucket& to = b[n.text.empty() ? 0 : static_cast<unsigned char>(n.text[0])];
      to.names[to.size++] = &n;
    }
    return b;
  }();
  // This limit must grow along with the longest name in the table, or the new name would never be
  // found.
  if (s.size() > 5) return nullptr;
  const Bucket& bucket = kByFirst[s.empty() ? 0 : static_cast<unsigned char>(s[0])];
  for (std::size_t i = 0; i < bucket.size; ++i) {
    if (bucket.names[i]->text == s) return bucket.names[i];
  }
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Letters count from 10 in either case, so 'f' and 'F' are both 15. Anything else gives 99, which
// is above every base in use and so fails the caller's d >= base test.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// strconv.ParseUint(s, base, 64) on text without underscores; base 0 reads
// the 0b/0o/0x prefixes and a leading 0 as octal.
std::optional<std::uint64_t> parse_uint(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only with at least one character after it. A bare "0x" is therefore read
      // as octal "x" and refused, while "0" becomes an empty octal text whose value is 0.
      char l = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
      if (l == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (l == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (l == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  std::uint64_t n = 0;
  for (char c : s) {
    int d = digit_value(c);
    if (d >= base) return std::nullopt;
    std::uint64_t b = static_cast<std::uint64_t>(base);
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with n =
    // 1844674407370955161, a next digit of 5 just reaches the maximum, but 6 lowers the quotient
    // to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / b) {
      return std::nullopt;
    }
    n = n * b + static_cast<std::uint64_t>(d);
  }
  return n;
}

// strconv.ParseInt(s, base, 64).
std::optional<std::int64_t> parse_int(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // Only one sign is taken off. A second one reaches parse_uint as an invalid digit, and a lone
  // sign leaves the empty text that parse_uint refuses.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parse_uint(s, base);
  if (!u) return std::nullopt;
  // 2^63 is the magnitude of the smallest int64, so it is allowed with a minus sign and refused
  // without one.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && *u >= kCutoff) return std::nullopt;
  if (neg && *u > kCutoff) return std::nullopt;
  // The negation is done in unsigned arithmetic because 2^63 has no positive int64 counterpart to
  // negate.
  return neg ? static_cast<std::int64_t>(0 - *u) : static_cast<std::int64_t>(*u);
}

// Decimal text (already checked for syntax, no underscores) to a double;
// nullopt when it overflows, as strconv.ParseFloat reports a range error then.
std::optional<double> parse_decimal(std::string_view s) {
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double f = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  if (ec == std::errc() && ptr == s.data() + s.size()) return f;
  // from_chars reports this code for results that are too large and too small alike, and leaves f
  // unset. strtod tells them apart: "1e400" gives infinity and is refused, while "1e-400" gives a
  // value at or near zero that is kept.
  if (ec == std::errc::result_out_of_range) {
    std::string text(s);
    double g = std::strtod(text.c_str(), nullptr);
    if (std::isinf(g)) return std::nullopt;
    return g;
  }
  return std::nullopt;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool is_yaml_style_float(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == start) return false;
  } else {
    std::size_t start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == start) return false;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && is_digit(s[i])) ++i;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  // The whole text must be used up, so "1.2.3" stops at the second dot and fails.
  return i == n;
}

// strconv.ParseFloat(s, 64) for text that begins with '.': decimal digits
// with underscores between digits, an optional exponent.
std::optional<double> parse_dot_float(std::string_view s) {
  std::size_t i = 0, n = s.size();
  bool saw_dot = false, saw_digits = false, underscores = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // Stopping here leaves i short of n, so ".1.2" is refused by the check after the exponent.
      if (saw_dot) break;
      saw_dot = true;
    } else if (is_digit(c)) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    for (; i < n && (is_digit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        exp_digits = true;
      }
    }
    if (!exp_digits) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // Declared outside the block below because s may become a view of it and is still read by the
  // final call.
  std::string clean;
  if (underscores) {
    // An underscore must sit between two digits.
    char saw = '^';
    // saw remembers the kind of the previous character: '^' for the start, '0' for a digit, '_'
    // for an underscore and '!' for anything else. ".1_5" passes and becomes ".15", while "._15"
    // fails because the underscore follows the dot.
    for (char c : s) {
      if (is_digit(c)) {
        saw = '0';
      } else if (c == '_') {
        if (saw != '0') return std::nullopt;
        saw = '_';
      } else {
        if (saw == '_') return std::nullopt;
        saw = '!';
      }
    }
    if (saw == '_') return std::nullopt;
    for (char c : s) {
      if (c != '_') clean.push_back(c);
    }
    s = clean;
  }
  return parse_decimal(s);
}

// getnum(value, false) of Go's time package: one or two digits.
bool take_num(std::string_view& s, int& out) {
  // Takes a second digit whenever there is one and leaves s unchanged on failure. In "2024-123"
  // the month is therefore 12, and the '3' where a '-' is due makes the caller refuse the text.
  if (s.empty() || !is_digit(s[0])) return false;
  if (s.size() < 2 || !is_digit(s[1])) {
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// The month must be 1 to 12, as it indexes the array. The leap rule gives February 2000 29 days
// and February 1900 28.
int days_in(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// time.Parse with one of yaml.v2's layouts: "2006-1-2T15:4:5.999999999Z07:00"
// (also with a lower-case t), "2006-1-2 15:4:5.999999999" and "2006-1-2".
bool is_timestamp(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  std::string_view v = s.substr(5);
  int month = 0, day = 0;
  if (!take_num(v, month) || !take(v, '-') || !take_num(v, day)) return false;
  // The month is tested before days_in is called, and the short-circuit keeps a month of 0 or 13
  // from reaching its array.
  if (month < 1 || month > 12 || day < 1 || day > days_in(month, year)) return false;
  if (v.empty()) return true;
  // The 'T' form must end in a zone and the space form must not: "2024-01-02T10:00:00" and
  // "2024-01-02 10:00:00Z" are both refused.
  bool zoned;
  if (v[0] == 'T' || v[0] == 't') {
    zoned = true;
    v.remove_prefix(1);
  } else if (v[0] == ' ') {
    zoned = false;
    while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  } else {
    return false;
  }
  int hour = 0, minute = 0, second = 0;
  if (!take_num(v, hour) || !take(v, ':') || !take_num(v, minute) || !take(v, ':') ||
      !take_num(v, second)) {
    return false;
  }
  if (hour >= 24 || minute >= 60 || second >= 60) return false;
  // Takes up to nine fraction digits. A tenth digit, or a point with no digit after it, stays in v
  // and fails the checks on the ending.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && is_digit(v[1])) {
    std::size_t k = 0;
    while (k < 9 && k + 1 < v.size() && is_digit(v[k + 1])) ++k;
    v.remove_prefix(1 + k);
  }
  if (!zoned) return v.empty();
  if (!v.empty() && v[0] == 'Z') return v.size() == 1;
  if (v.size() != 6 || (v[0] != '+' && v[0] != '-') || v[3] != ':') return false;
  return is_digit(v[1]) && is_digit(v[2]) && is_digit(v[4]) && is_digit(v[5]);
}

// Sorts text by its first character: 'N' for empty, 'S' for a sign, '.' for a dot, 'M' for a
// possible name, 'D' for a digit and 0 for what can only be a string. The first character of every
// name in find_named's table must get a hint other than 0 and 'D', or resolve_plain will not look
// it up.
char hint_of(std::string_view s) {
  if (s.empty()) return 'N';
  switch (s[0]) {
    case '+':
    case '-':
      return 'S';
    case '.':
      return '.';
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T':
    case 'f': case 'F': case 'o': case 'O': case '~':
      return 'M';
    default:
      return is_digit(s[0]) ? 'D' : 0;
  }
}

Scalar integer(std::int64_t i) { return Scalar{.kind = ScalarKind::kInt, .i = i}; }

}  // namespace

Scalar resolve_plain(std::string_view in, bool try_timestamp) {
  // Starts out as kString, so returning it at any step below means the text stays a string.
  Scalar str;
  char hint = hint_of(in);
  if (hint == 0) return str;
  if (hint != 'D') {
    if (const Named* n = find_named(in)) return n->value;
  }
  if (hint == '.') {
    if (auto f = parse_dot_float(in)) return floating(*f);
    return str;
  }
  // Only signed texts and those starting with a digit go on from here, since the empty text was
  // already found among the names.
  if (hint == 'M') return str;
  // What is left to resolve are numbers and timestamps, whose texts hold
  // only these characters.
  static constexpr auto kNumeric = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("0123456789+-.,_: TtZxXoObBaAcCdDeEfF")) {
      t[static_cast<unsigned char>(c)] = true;
    }
    return t;
  }();
  // Drops texts such as "10Gi" at their first foreign character, before any copy is made.
  for (char c : in) {
    if (!kNumeric[static_cast<unsigned char>(c)]) return str;
  }
  // Tests the original text, so underscores are not removed from a would-be date.
  if (try_timestamp && is_timestamp(in)) return Scalar{.kind = ScalarKind::kTimestamp};
  std::string plain;
  plain.reserve(in.size());
  // Underscores go wherever they stand, so "1_000" reads as 1000. This is looser than the check
  // for texts starting with a dot.
  for (char c : in) {
    if (c != '_') plain.push_back(c);
  }
  // The order sets the type: 9223372036854775807 is an int, 9223372036854775808 a uint, and
  // 18446744073709551616 overflows both and becomes a float. "08" is not valid octal, so it also
  // ends up as the float 8.
  if (auto i = parse_int(plain, 0)) return integer(*i);
  if (auto u = parse_uint(plain, 0)) return Scalar{.kind = ScalarKind::kUint, .u = *u};
  if (is_yaml_style_float(plain)) {
    if (auto f = parse_decimal(plain)) return floating(*f);
  }
  std::string_view p = plain;
  // Parsing after the prefix lets a sign follow it, which base 0 does not accept: "0b-101" gives
  // -5 here.
  if (p.starts_with("0b")) {
    if (auto i = parse_int(p.substr(2), 2)) return integer(*i);
    if (auto u = parse_uint(p.substr(2), 2)) return Scalar{.kind = ScalarKind::kUint, .u = *u};
  } else if (p.starts_with("-0b")) {
    if (auto i = parse_int("-" + std::string(p.substr(3)), 2)) return integer(*i);
  }
  return str;
}

std::string_view kind_tag(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::kNull:
      return kNullTag;
    case ScalarKind::kBool:
      return kBoolTag;
    case ScalarKind::kInt:
    case ScalarKind::kUint:
      return kIntTag;
    case ScalarKind::kFloat:
      return kFloatTag;
    case ScalarKind::kTimestamp:
      return kTimestampTag;
    case ScalarKind::kString:
      break;
  }
  return kStrTag;
}

std::string short_tag(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.starts_with(kPrefix)) return "!!" + std::string(tag.substr(kPrefix.size()));
  return std::string(tag);
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool is_base60_float(std::string_view s) {
  if (s.empty()) return false;
  char c = s[0];
  // Every match holds a colon, so most texts leave here without a scan.
  if (!(c == '+' || c == '-' || is_digit(c)) || s.find(':') == std::string_view::npos) {
    return false;
  }
  std::size_t i = 0, n = s.size();
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i >= n || !is_digit(s[i])) return false;
  ++i;
  while (i < n && (is_digit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < n && s[i] == ':') {
    ++i;
    // [0-5]?[0-9]: one digit, or two with the first in 0-5.
    if (i + 1 < n && s[i] >= '0' && s[i] <= '5' && is_digit(s[i + 1])) {
      i += 2;
    } else if (i < n && is_digit(s[i])) {
      // A first digit above 5 stands alone. In "1:60" the group is just "6", and the left-over '0'
      // makes the final check fail.
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  // Catches texts whose colon comes too late, such as "1.5:20", where the scan stops at the dot
  // before any group.
  if (groups == 0) return false;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && (is_digit(s[i]) || s[i] == '_')) ++i;
  }
  return i == n;
}

std::string format_float32(double d) {
  float f = static_cast<float>(d);
  // Special values leave first, because the code below relies on finding an exponent in the text.
  // The reader's float_key compares against these exact spellings.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Shortest digits and decimal exponent, then Go's %g layout: with shortest
  // digits the exponent form is used below 1e-4 and from 1e6 on.
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  // Collects the digits without the point, so 123.45 arrives as "1.2345e+02" and leaves digits
  // "12345" with an exponent of 2.
  for (std::size_t k = pos; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The sign is already written, so negative zero comes out as "-0".
  if (digits == "0") {
    out += "0";
    return out;
  }
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // Pads the exponent to at least two digits: 1000000 is written "1e+06".
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  int dp = exp + 1;  // digits before the decimal point
  // Places the point in one of three ways: 0.00015 has digits "15" and dp -3, giving "0." with
  // three zeros before the digits; 1500 has "15" and dp 4, so two zeros follow; 12.5 has "125" and
  // dp 2, so the point falls inside the digits.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<std::size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

}  // namespace velmora::yaml::internal
