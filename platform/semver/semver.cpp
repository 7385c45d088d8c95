/*
 * Reads version and constraint text, orders versions and decides whether a version meets a
 * constraint. Version::parse and read_condition_version both cut their text with split(),
 * differing in the characters they allow in a part, and convert the parts with number().
 * Constraints::parse cuts at "||" and gives each alternative to parse_and(); the resulting list of
 * lists is what check() evaluates through check_one(), as an OR of ANDs. Range tests and sorting
 * both rest on Version::compare. Intermediate pieces are views into the caller's text, so whatever
 * is kept is copied into strings first.
 */
#include "platform/semver/semver.h"

#include <algorithm>
#include <charconv>

namespace velmora::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Identifiers separated by single dots, none empty.
bool valid_dotted(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // The index runs one past the last character so that the end closes an identifier just as a dot
  // does. This rejects "a." as well as "a..b".
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
    } else if (!is_ident(s[i])) {
      return false;
    }
  }
  return true;
}

// Finds an identifier such as the "01" in "rc.01". A lone "0" is allowed, and "0a" is not numeric,
// so neither counts. Empty text gives false.
bool numeric_with_leading_zero(std::string_view dotted) {
  std::size_t start = 0;
  while (start <= dotted.size()) {
    std::size_t end = dotted.find('.', start);
    if (end == std::string_view::npos) end = dotted.size();
    const std::string_view part = dotted.substr(start, end - start);
    if (part.size() > 1 && part[0] == '0' && std::all_of(part.begin(), part.end(), is_digit)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

Error invalid_version() { return Error(Code::kInvalidArgument, "Invalid Semantic Version"); }

// Splits "v?N(.N)?(.N)?(-pre)?(+meta)?" where N is any run of `part_chars`.
struct Pieces {
  // These views point into the text passed to split() and must not outlive it.
  std::string_view parts[3];
  int count = 0;
  // Empty means absent: split() rejects a '+' or '-' with nothing after it.
  std::string_view prerelease, metadata;
};

bool split(std::string_view s, std::string_view part_chars, Pieces& out) {
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  // Metadata has to come off first because it may contain '-': in "1.0.0+a-b", looking for '-'
  // first would take "b" as the pre-release. The pre-release then starts at the first '-', so
  // "1.0.0-x-y" yields "x-y".
  const auto plus = s.find('+');
  if (plus != std::string_view::npos) {
    out.metadata = s.substr(plus + 1);
    if (!valid_dotted(out.metadata)) return false;
    s = s.substr(0, plus);
  }
  const auto dash = s.find('-');
  if (dash != std::string_view::npos) {
    out.prerelease = s.substr(dash + 1);
    if (!valid_dotted(out.prerelease)) return false;
    s = s.substr(0, dash);
  }
  while (true) {
    if (out.count == 3) return false;
    const auto dot = s.find('.');
    const std::string_view p = s.substr(0, dot);
    // The empty check catches "v", "1." and "1..2", where a dot or the end leaves a part without
    // characters.
    if (p.empty() || p.find_first_not_of(part_chars) != std::string_view::npos) return false;
    out.parts[out.count++] = p;
    if (dot == std::string_view::npos) return true;
    s = s.substr(dot + 1);
  }
}

// Both callers pass a non-empty run of digits, so a value beyond 64 bits is the one way to fail
// and the message can name that cause. Leading zeros are accepted: "01" gives 1.
Result<std::uint64_t> number(std::string_view p) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) {
    return fail(Code::kInvalidArgument,
                "Error parsing version segment: strconv.ParseUint: parsing \"" + std::string(p) +
                    "\": value out of range");
  }
  return v;
}

// Ranks two pre-release identifiers: a missing one lowest, then numbers by value, then words by
// character order. So 2 comes before 11, and 11 before "alpha".
int compare_part(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  std::uint64_t x = 0, y = 0;
  const bool an = std::from_chars(a.data(), a.data() + a.size(), x).ptr == a.data() + a.size() &&
                  std::all_of(a.begin(), a.end(), is_digit);
  const bool bn = std::from_chars(b.data(), b.data() + b.size(), y).ptr == b.data() + b.size() &&
                  std::all_of(b.begin(), b.end(), is_digit);
  if (an && bn) return x < y ? -1 : x > y ? 1 : 0;
  if (an) return -1;
  if (bn) return 1;
  return a < b ? -1 : 1;
}

// Walks both lists in step. A list that runs out supplies an empty identifier, which ranks lowest:
// "alpha" against "alpha.1" ties on the first round, then compares "" with "1" and gives -1. Since
// parsed identifiers are never empty, the loop ends there at the latest.
int compare_prerelease(std::string_view a, std::string_view b) {
  while (true) {
    const auto da = a.find('.'), db = b.find('.');
    const int c = compare_part(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c;
    if (da == std::string_view::npos && db == std::string_view::npos) return 0;
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
}

// The first version past the range of `c` whose first `known` parts are given.
Version next_after(const Version& c, int known) {
  Version n;
  // With one known part, 1.x ends at 2.0.0; with two, 1.2 ends at 1.3.0. Callers ask only for
  // conditions with one or two known parts.
  if (known <= 1) {
    n.major = c.major + 1;
  } else {
    n.major = c.major;
    n.minor = c.minor + 1;
  }
  return n;
}

bool is_wild(std::string_view p) { return p == "x" || p == "X" || p == "*"; }

bool check_one(const Constraints::Condition& c, const Version& v) {
  const std::string& op = c.op;
  const bool dirty = c.known < 3;
  // A pre-release needs a condition that names one. A full three-part "!=" is exempt, so "!=1.1.0"
  // accepts 1.2.0-rc.1 while "!=1.1" rejects it.
  if ((op != "!=" || dirty) && !v.prerelease.empty() && c.con.prerelease.empty()) return false;
  const int cmp = v.compare(c.con);
  // Full wildcard: only these operators treat it as a range; the others take it
  // as 0.0.0.
  if (c.known == 0) {
    if (op.empty() || op == "=" || op == "~" || op == "~>" || op == ">=" || op == "=>") return true;
    // A "<=" on a bare wildcard stops below 0.1.0, so it accepts 0.0.9 but not 0.1.0.
    if (op == "<=" || op == "=<") return v.compare(Version{.minor = 1}) < 0;
  }
  const bool range = dirty && c.known > 0;
  if (op.empty() || op == "=") {
    // A partial version stands for a half-open range: "1.2" accepts 1.2.0 up to but not including
    // 1.3.0.
    return range ? cmp >= 0 && v.compare(next_after(c.con, c.known)) < 0 : cmp == 0;
  }
  if (op == "!=")
    return !(range ? cmp >= 0 && v.compare(next_after(c.con, c.known)) < 0 : cmp == 0);
  // The whole range must be passed, so ">1.2" starts at 1.3.0 and rejects 1.2.9. "<" and ">=" need
  // no such case because they test against the start of the range.
  if (op == ">") return range ? v.compare(next_after(c.con, c.known)) >= 0 : cmp > 0;
  if (op == "<") return cmp < 0;
  if (op == ">=" || op == "=>") return cmp >= 0;
  if (op == "<=" || op == "=<") return range ? v.compare(next_after(c.con, c.known)) < 0 : cmp <= 0;
  // Tilde and caret ranges hold the leading parts fixed, so a pre-release of
  // the next version (2.0.0-0 for ^1.2.3-alpha) lies outside them.
  if (cmp < 0) return false;
  if (op == "~" || op == "~>") {
    // "~1" fixes only the major number; "~1.2" and "~1.2.3" fix the minor as well.
    return v.major == c.con.major && (c.known == 1 || v.minor == c.con.minor);
  }
  // "^"
  const int known = c.known == 0 ? 3 : c.known;
  // The leftmost non-zero part is held fixed: ^1.2.3 accepts 1.9.0, ^0.1.2 stays within 0.1, and
  // ^0.0.3 accepts only patch 3. Where the given parts are all zero, the last one given is held,
  // so ^0 covers all of 0.x and ^0.0 all of 0.0.x.
  if (c.con.major > 0 || known == 1) return v.major == c.con.major;
  if (c.con.minor > 0 || known == 2) return v.major == 0 && v.minor == c.con.minor;
  return v.major == 0 && v.minor == 0 && v.patch == c.con.patch;
}

// The whole alternative is quoted with its blanks, so "1.2 || latest" reports " latest" with the
// leading blank.
Error improper(std::string_view part) {
  return Error(Code::kInvalidArgument, "improper constraint: " + std::string(part));
}
Error parser_error() { return Error(Code::kInvalidArgument, "constraint Parser Error"); }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One condition's version: wildcards allowed for parts. Returns false when the
// text is outside the grammar; `parse_ok` false when it is inside but cannot be read.
bool read_condition_version(std::string_view text, Constraints::Condition& c, bool& parse_ok) {
  Pieces p;
  // The grammar accepts '|' among the part characters; such a part then fails to parse.
  if (!split(text, "0123456789xX*|", p)) return false;
  parse_ok = true;
  c.known = 0;
  bool wild = false;
  std::uint64_t* fields[] = {&c.con.major, &c.con.minor, &c.con.patch};
  for (int i = 0; i < p.count; ++i) {
    if (is_wild(p.parts[i])) wild = true;
    // Everything after the first wildcard is ignored: "1.*.3" is treated as "1.*", with one known
    // part and the rest left at 0.
    if (wild) continue;
    if (p.parts[i].find_first_not_of("0123456789") != std::string_view::npos) {
      parse_ok = false;
      return true;
    }
    auto n = number(p.parts[i]);
    if (!n) {
      parse_ok = false;
      return true;
    }
    *fields[i] = *n;
    ++c.known;
  }
  c.con.prerelease = std::string(p.prerelease);
  c.con.metadata = std::string(p.metadata);
  if (!c.con.prerelease.empty() && numeric_with_leading_zero(c.con.prerelease)) parse_ok = false;
  return true;
}

// Reads the conditions of one alternative.
Result<std::vector<Constraints::Condition>> parse_and(std::string_view part) {
  // The first matching prefix wins, so two-character operators must precede their one-character
  // prefixes. Otherwise ">=1" would match ">" and leave "=1", which is no version.
  static constexpr std::string_view kOps[] = {"!=", ">=", "=>", "<=", "=<", "~>",
                                              "=",  ">",  "<",  "~",  "^"};
  std::vector<Constraints::Condition> out;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < part.size() && is_space(part[i])) ++i;
  };
  // Only a blank or comma ends a version, not an operator, so ">=1<2" is taken as the version
  // "1<2" and rejected.
  auto version_end = [&](std::size_t from) {
    std::size_t j = from;
    while (j < part.size() && !is_space(part[j]) && part[j] != ',') ++j;
    return j;
  };
  bool parse_ok = true;
  bool need_separator = false;
  skip_space();
  if (i == part.size()) return std::unexpected(improper(part));
  while (i < part.size()) {
    if (need_separator) {
      const std::size_t before = i;
      skip_space();
      // At most one comma is consumed. In ">=1.2,,<2" the second one is left where a version
      // should start, which makes the alternative improper.
      if (i < part.size() && part[i] == ',') {
        ++i;
        skip_space();
      } else if (i == before) {
        return std::unexpected(improper(part));
      }
      if (i == part.size()) break;
    }
    Constraints::Condition c;
    for (std::string_view op : kOps) {
      if (part.substr(i).starts_with(op)) {
        c.op = std::string(op);
        i += op.size();
        break;
      }
    }
    skip_space();
    const std::size_t end = version_end(i);
    const std::string_view text = part.substr(i, end - i);
    if (text.empty() || !read_condition_version(text, c, parse_ok))
      return std::unexpected(improper(part));
    c.version = std::string(text);
    i = end;
    // A hyphen range: "a - b" with blanks around the '-'.
    std::size_t j = i;
    while (j < part.size() && is_space(part[j])) ++j;
    // The '-' needs blanks on both sides and a lower bound without an operator. The lookahead uses
    // `j` and leaves `i` alone, so when this is no range, as in "1.2.3 -2", the blank still serves
    // as a separator and "-2" is then rejected as a version.
    if (c.op.empty() && j > i && j + 1 < part.size() && part[j] == '-' && is_space(part[j + 1])) {
      j += 1;
      while (j < part.size() && is_space(part[j])) ++j;
      const std::size_t end2 = version_end(j);
      Constraints::Condition upper;
      const std::string_view text2 = part.substr(j, end2 - j);
      if (text2.empty() || !read_condition_version(text2, upper, parse_ok)) {
        return std::unexpected(improper(part));
      }
      upper.version = std::string(text2);
      // The upper bound keeps its own count of known parts, so "1.0 - 1.1" includes 1.1.9.
      upper.op = "<=";
      c.op = ">=";
      out.push_back(std::move(c));
      out.push_back(std::move(upper));
      i = end2;
    } else {
      out.push_back(std::move(c));
    }
    need_separator = true;
  }
  if (!parse_ok) return std::unexpected(parser_error());
  return out;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(invalid_version());
  Pieces p;
  if (!split(text, "0123456789", p)) return std::unexpected(invalid_version());
  Version v;
  v.original = std::string(text);
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < p.count; ++i) {
    auto n = number(p.parts[i]);
    if (!n) return std::unexpected(std::move(n).error());
    *fields[i] = *n;
  }
  v.prerelease = std::string(p.prerelease);
  v.metadata = std::string(p.metadata);
  // Only the pre-release is held to this rule; "01.2.3" and "1.2.3+00" both parse.
  if (numeric_with_leading_zero(v.prerelease)) {
    return fail(Code::kInvalidArgument, "Version segment starts with 0");
  }
  return v;
}

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!prerelease.empty()) s += "-" + prerelease;
  if (!metadata.empty()) s += "+" + metadata;
  return s;
}

int Version::compare(const Version& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  // Equal text settles the common case, two releases included. After that, at most one side can be
  // empty, and that side is the release, which ranks higher.
  if (prerelease == o.prerelease) return 0;
  if (prerelease.empty()) return 1;
  if (o.prerelease.empty()) return -1;
  return compare_prerelease(prerelease, o.prerelease);
}

void sort(std::vector<Version>& versions) {
  std::stable_sort(versions.begin(), versions.end(),
                   [](const Version& a, const Version& b) { return a.compare(b) < 0; });
}

Result<Constraints> Constraints::parse(std::string_view text) {
  Constraints cs;
  std::size_t start = 0;
  while (true) {
    // Only a double bar separates alternatives; a single '|' stays in the text for the version
    // reader. A trailing "||" leaves an empty last alternative, which fails.
    const auto bar = text.find("||", start);
    const std::string_view part =
        text.substr(start, bar == std::string_view::npos ? bar : bar - start);
    auto conditions = parse_and(part);
    if (!conditions) return std::unexpected(std::move(conditions).error());
    cs.any_.push_back(std::move(*conditions));
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return cs;
}

// A successful parse leaves at least one alternative, each with at least one condition. A
// default-constructed object has none and accepts nothing.
bool Constraints::check(const Version& v) const {
  return std::any_of(any_.begin(), any_.end(), [&](const std::vector<Condition>& all) {
    return std::all_of(all.begin(), all.end(), [&](const Condition& c) { return check_one(c, v); });
  });
}

std::string Constraints::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < any_.size(); ++i) {
    if (i) out += " || ";
    for (std::size_t j = 0; j < any_[i].size(); ++j) {
      if (j) out += " ";
      // The version is written from its source text, not from the parsed numbers, so "1.x" does
      // not turn into "1.0.0".
      out += any_[i][j].op + any_[i][j].version;
    }
  }
  return out;
}

}  // namespace velmora::semver
