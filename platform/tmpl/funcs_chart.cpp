/*
 * Builds the table of functions that chart templates call by name, covering text, defaults,
 * encodings, types, numbers, lists, maps, versions and paths. chart_funcs() passes one FuncMap
 * through the add_* helpers, which register lambdas wrapped by fn() together with an argument
 * count or a list of parameter kinds. A call receives its arguments as a span of json::Value and
 * answers a Result<Value>, so a failure is handed back as an error value. The helpers before the
 * registrations rebuild Go's rules for text, regular expressions and numbers, mostly byte by byte.
 * Functions that change a map edit the object need_dict() gives them, return it as their result
 * and are marked with `writes_first`.
 */
#include "platform/tmpl/funcs_chart.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/gofmt/quote.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/semver/semver.h"
#include "platform/text/text.h"
#include "platform/tmpl/internal/value.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::tmpl {
namespace {

using json::Value;
using Args = std::span<const Value>;

// Fixes the return type, so a lambda whose returns all go through here needs no explicit
// Result<Value>.
Result<Value> text(std::string s) { return Value(std::move(s)); }

// fmt's %v of a value; nil is "<nil>".
std::string sprint_v(const Value& v) {
  std::string out;
  if (v.is_null()) return "<nil>";
  internal::append_v(out, internal::Val::make(v));
  return out;
}

// A value as text: a string as it is, anything else as %v writes it.
std::string strval(const Value& v) { return v.is_string() ? v.as_string() : sprint_v(v); }

// The texts of a list (nil elements left out), or of one value.
std::vector<std::string> strslice(const Value& v) {
  std::vector<std::string> out;
  // Nil gives no texts at all instead of the text "<nil>", so `join` over nil is an empty string.
  if (v.is_null()) return out;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (!e.is_null()) out.push_back(strval(e));
    }
    return out;
  }
  out.push_back(strval(v));
  return out;
}

Value string_list(std::vector<std::string> s) {
  json::Array a;
  for (auto& x : s) a.emplace_back(std::move(x));
  return a;
}

// The one notion of "not set" shared by `default`, `coalesce`, `compact`, `empty` and the merges:
// nil, false, zero, and a string, list or map without content. The string "0" is not empty, since
// the test goes by kind and does not convert.
bool empty(const Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return true;
    case json::Kind::kBool: return !v.as_bool();
    case json::Kind::kInt: return v.as_int() == 0;
    case json::Kind::kDouble: return v.as_double() == 0;
    case json::Kind::kString: return v.as_string().empty();
    case json::Kind::kArray: return v.as_array().empty();
    case json::Kind::kObject: return v.as_object().empty();
  }
  return false;
}

// "1.000" -> "1": a number written with only zeros after its point.
std::string trim_zero_decimal(std::string s) {
  auto dot = s.find('.');
  // A text that starts with its point, such as ".0", stays as it is. "5." loses its point because
  // the loop below then finds nothing to object to, while "1.50" is returned whole and later fails
  // as an integer.
  if (dot == std::string::npos || dot == 0) return s;
  for (std::size_t i = dot + 1; i < s.size(); ++i) {
    if (s[i] != '0') return s;
  }
  return s.substr(0, dot);
}

// strconv.ParseInt(s, 0, 64): a sign, then 0x, 0o, 0b or a leading 0 for octal.
std::optional<std::int64_t> parse_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" must skip this branch, or its only digit would be taken for a prefix. "010" is read
  // as octal and gives 8, "0x1F" gives 31, and "08" fails because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Catches the empty text as well as a sign or a prefix with nothing behind it, such as "-" or
  // "0x".
  if (s.empty()) return std::nullopt;
  unsigned long long n = 0;
  for (char c : s) {
    if (c == '_') continue;
    // Letters count on from 10 in either case, so 'f' is 15; 99 lies above every base used here
    // and makes any other character fail the next test.
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                          : 99;
    if (d >= base) return std::nullopt;
    // Tests before multiplying, because unsigned arithmetic would wrap silently: n * base + d fits
    // exactly when n is at most (max - d) / base.
    if (n > (std::numeric_limits<unsigned long long>::max() - static_cast<unsigned>(d)) / base)
      return std::nullopt;
    n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  // The negative range reaches one further than the positive one, so 9223372036854775808 is
  // accepted with a minus sign and refused without.
  if (n >
      static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0)) {
    return std::nullopt;
  }
  // The subtraction is done unsigned, where it may wrap, so the smallest int64 comes out without a
  // signed overflow.
  return neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

// The conversion the library applies to numbers of any type; what does not
// convert is 0.
std::int64_t to_int64(const Value& v) {
  // A double loses its fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. Strings first drop
  // a fraction of zeros: "1.000" gives 1, but "1.5" does not parse and gives 0. Nil, lists and
  // maps are 0 too.
  switch (v.kind()) {
    case json::Kind::kInt: return v.as_int();
    case json::Kind::kDouble: return static_cast<std::int64_t>(v.as_double());
    case json::Kind::kBool: return v.as_bool() ? 1 : 0;
    case json::Kind::kString: return parse_int(trim_zero_decimal(v.as_string())).value_or(0);
    default: return 0;
  }
}

double to_float64(const Value& v) {
  switch (v.kind()) {
    case json::Kind::kInt: return static_cast<double>(v.as_int());
    case json::Kind::kDouble: return v.as_double();
    case json::Kind::kBool: return v.as_bool() ? 1 : 0;
    case json::Kind::kString: {
      const std::string& s = v.as_string();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // The number has to reach the end of the string: "1.5" converts, while "1.5x" counts as 0
      // and not as 1.5.
      return !s.empty() && end == s.c_str() + s.size() ? d : 0;
    }
    default: return 0;
  }
}

// Applies a <cctype> function to ASCII bytes alone, which leaves multi-byte UTF-8 characters
// whole. The cast to unsigned char matters because those functions are undefined for negative
// values.
std::string ascii_map(std::string s, int (*f)(int)) {
  for (auto& c : s) {
    if (static_cast<unsigned char>(c) < 0x80)
      c = static_cast<char>(f(static_cast<unsigned char>(c)));
  }
  return s;
}

// strings.Title and its reverse: the first letter of each word, words being
// separated by anything but letters, digits, '_' and non-ASCII bytes.
std::string title_case(std::string s, bool upper) {
  // Starting as if after a separator makes the first letter count. A word's first byte uses up the
  // chance even when it is a digit, so "3rd" stays as it is, while "foo-bar" becomes "Foo-Bar" and
  // "don't" becomes "Don'T".
  bool sep = true;
  for (auto& c : s) {
    auto u = static_cast<unsigned char>(c);
    bool word = std::isalnum(u) || c == '_' || u >= 0x80;
    if (sep && word && u < 0x80) c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    sep = !word;
  }
  return s;
}

// Stands in front of text::replace_all for the one case where the two differ: with an empty `from`
// and "-" as `to`, "ab" becomes "-a-b-" here, whereas the shared function would leave it alone.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) {
    // strings.Replace with an empty old text inserts `to` around every byte.
    std::string out(to);
    for (char c : s) {
      out += c;
      out += to;
    }
    return out;
  }
  return text::replace_all(s, from, to);
}

// With a separator, `n` is the greatest number of pieces and the last piece keeps the rest
// unsplit: "a,b,c" at "," with n = 2 gives "a" and "b,c". A negative `n` sets no limit, and 0
// gives no pieces. An empty text still gives one empty piece, while an empty separator cuts
// between bytes.
std::vector<std::string> split_text(const std::string& s, const std::string& sep, long n = -1) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  std::size_t at = 0;
  while (n < 0 || static_cast<long>(out.size()) < n - 1) {
    auto hit = s.find(sep, at);
    if (hit == std::string::npos) break;
    out.push_back(s.substr(at, hit - at));
    at = hit + sep.size();
  }
  out.push_back(s.substr(at));
  return out;
}

// Keys are "_0", "_1" and so on, because a template field name cannot begin with a digit. "a/b"
// split at "/" becomes {"_0": "a", "_1": "b"}.
Value split_map(const std::vector<std::string>& parts) {
  json::Object m;
  for (std::size_t i = 0; i < parts.size(); ++i) m.set("_" + std::to_string(i), parts[i]);
  return m;
}

// A negative count is raised to 0, since the cast to an unsigned size would turn it into a huge
// one. The pad goes before the text and behind every newline, a final one included: "a\n" with 2
// becomes "  a\n  ".
std::string indent_text(std::int64_t n, const std::string& s) {
  std::string pad(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), ' ');
  return pad + replace_all(s, "\n", "\n" + pad);
}

// EVP_Digest reports the digest's length in `n`, and each byte becomes two lowercase hex digits,
// so the 32 bytes of SHA-256 give 64 characters. `buf` has room for two digits and the closing
// NUL.
std::string digest_hex(const EVP_MD* md, std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

// Used in both directions: b64enc indexes it with a 6-bit value, and b64dec finds a character's
// value by its position. Reordering it would break both.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64enc(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for texts shorter than two bytes. Each
  // round packs three bytes into 24 bits and cuts them into four 6-bit indexes.
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                 (static_cast<unsigned char>(s[i + 1]) << 8) | static_cast<unsigned char>(s[i + 2]);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  // One or two bytes left over are set at the top of the 24 bits and padded with '='. For "M"
  // (0x4D) v is 0x4D0000, whose first two indexes are 19 and 16, giving "TQ==".
  if (i + 1 == s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v =
        (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// base64.StdEncoding.DecodeString; the library answers a failure with its
// text, which names the offset Go's decoder names.
std::string b64dec(std::string_view s) {
  auto bad = [](std::size_t at) {
    return "illegal base64 data at input byte " + std::to_string(at);
  };
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned v = 0;
    int j = 0;
    // Kept because a group that breaks off is reported at its first byte, not at the end of the
    // input: "TQ" without padding names byte 0.
    std::size_t start = i;
    for (; j < 4; ++j) {
      if (i == s.size()) {
        if (j == 0) return out;
        return bad(start);
      }
      char c = s[i++];
      if (c == '=') {
        // Padding may stand only in the third or fourth place of a group. In the third place it
        // needs a second '=' behind it, and after the padding the input must end; each breach is
        // reported at its own offset.
        if (j < 2) return bad(i - 1);
        if (j == 2) {
          if (i == s.size() || s[i] != '=') return bad(i == s.size() ? s.size() : i);
          ++i;
        }
        if (i < s.size()) return bad(i);
        break;
      }
      // strchr also finds the terminating NUL, so a NUL byte in the input would otherwise pass as
      // a digit with the value 64.
      const char* p = c == '\0' ? nullptr : std::strchr(kB64, c);
      if (p == nullptr) return bad(i - 1);
      v = (v << 6) | static_cast<unsigned>(p - kB64);
    }
    int got = j;
    // Moves a padded group up to the 24-bit position of a full one, so the same shifts serve both;
    // `got` digits yield got - 1 bytes. For "TQ==" v is 19 * 64 + 16 = 1232, shifted by 12 it is
    // 0x4D0000, and the one byte written is "M".
    v <<= 6 * (4 - got);
    for (int k = 0; k < got - 1; ++k) out += static_cast<char>((v >> (16 - 8 * k)) & 0xff);
    if (got < 4) return out;
  }
  return out;
}

// Go's regexp replacement template: $1, ${1}, $name, ${name}, $$.
std::string expand_template(const std::string& repl, const re2::RE2& re,
                            const std::vector<re2::StringPiece>& groups) {
  std::string out;
  for (std::size_t i = 0; i < repl.size(); ++i) {
    // A '$' that ends the template has nothing to name and is copied as it is.
    if (repl[i] != '$' || i + 1 >= repl.size()) {
      out += repl[i];
      continue;
    }
    if (repl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string name;
    std::size_t j = i + 1;
    bool braced = repl[j] == '{';
    if (braced) ++j;
    // The name takes in as many letters, digits and '_' as it can, so "$1x" asks for a group
    // called "1x" and usually gives nothing; "${1}x" puts an x behind group 1.
    while (j < repl.size() && (std::isalnum(static_cast<unsigned char>(repl[j])) || repl[j] == '_'))
      name += repl[j++];
    if (braced) {
      // A brace that is not closed, or holds no name, makes the '$' literal. `i` has not moved
      // yet, so the characters behind it are then copied as plain text.
      if (j >= repl.size() || repl[j] != '}' || name.empty()) {
        out += repl[i];
        continue;
      }
      ++j;
    }
    if (name.empty()) {
      out += repl[i];
      continue;
    }
    int idx = -1;
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      // At most eight digits reach stoi, so it cannot overflow and throw; a longer number is
      // treated as a group that does not exist.
      idx = name.size() < 9 ? std::stoi(name) : -1;
    } else {
      auto named = re.NamedCapturingGroups().find(name);
      if (named != re.NamedCapturingGroups().end()) idx = named->second;
    }
    // Groups that do not exist and groups that took no part in the match both expand to nothing;
    // RE2 marks the latter with a null data pointer.
    if (idx >= 0 && static_cast<std::size_t>(idx) < groups.size() &&
        groups[idx].data() != nullptr) {
      out.append(groups[idx].data(), groups[idx].size());
    }
    // The loop's own ++i then lands on the first character behind the name or its closing brace.
    i = j - 1;
  }
  return out;
}

// The pattern's error goes back to the caller, so RE2's own logging of it is switched off. An RE2
// can be neither copied nor moved, hence the unique_ptr.
Result<std::unique_ptr<re2::RE2>> compile(const std::string& pattern) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, o);
  if (!re->ok()) return fail(Code::kInvalidArgument, "error parsing regexp: " + re->error());
  return re;
}

// Every match of `re` in `s`, up to `n` (negative: all), with their groups.
std::vector<std::vector<re2::StringPiece>> all_matches(const re2::RE2& re, const std::string& s,
                                                       long n) {
  // The pieces point into `s`, so the result is valid only as long as `s` lives unchanged. Group 0
  // of each entry is the whole match.
  std::vector<std::vector<re2::StringPiece>> out;
  re2::StringPiece in(s);
  std::size_t pos = 0;
  int ngroups = re.NumberOfCapturingGroups() + 1;
  // No match can end at npos, so an empty match at offset 0 is not mistaken for one that follows
  // another.
  std::size_t prev_end = std::string::npos;
  // The position may equal the size, which lets a pattern match emptily at the very end. "a*" over
  // "baac" gives the empty match at 0, "aa" at 1 and the empty match at 4; the one at 3 touches
  // "aa" and is skipped.
  while (pos <= s.size() && (n < 0 || static_cast<long>(out.size()) < n)) {
    std::vector<re2::StringPiece> g(static_cast<std::size_t>(ngroups));
    // Hands over the whole text with a start position instead of a shortened text, so that `^` and
    // `\b` still take account of what comes before `pos`.
    if (!re.Match(in, pos, s.size(), re2::RE2::UNANCHORED, g.data(), ngroups)) break;
    std::size_t start = static_cast<std::size_t>(g[0].data() - s.data());
    std::size_t end = start + g[0].size();
    // An empty match right after the previous match is skipped, as Go does.
    if (g[0].empty() && start == prev_end) {
      pos = start + 1;
      continue;
    }
    out.push_back(g);
    prev_end = end;
    // After an empty match the search has to move on by a byte, or it would find the same place
    // for ever.
    pos = end > start ? end : end + 1;
  }
  return out;
}

// Copies the text between matches and puts the replacement in place of each one. With `literal` a
// "$1" in `repl` stays as written; otherwise it is expanded from that match's groups, so replacing
// "[0-9]" in "a1b2" by "<$0>" gives "a<1>b<2>".
Result<Value> regex_replace(const std::string& pattern, const std::string& s,
                            const std::string& repl, bool literal) {
  auto re = compile(pattern);
  if (!re) return std::unexpected(std::move(re).error());
  std::string out;
  std::size_t at = 0;
  for (const auto& g : all_matches(**re, s, -1)) {
    std::size_t start = static_cast<std::size_t>(g[0].data() - s.data());
    out.append(s, at, start - at);
    out += literal ? repl : expand_template(repl, **re, g);
    at = start + g[0].size();
  }
  out.append(s, at);
  return Value(std::move(out));
}

// A deep merge of `src` into `dst`: keys `dst` lacks are added, maps on both
// sides merged; with `overwrite`, a value of `src` that is not empty replaces
// that of `dst`.
void merge_into(json::Object& dst, const json::Object& src, bool overwrite) {
  // Without `overwrite`, an empty value in `dst` counts as missing: 0 gives way to 5 and false to
  // true, though an empty map is not replaced by something that is no map. With it, empty values
  // of `src` are passed over, so merging 0 over 5 leaves 5.
  for (const auto& [k, v] : src) {
    Value* have = dst.find(k);
    if (have == nullptr) {
      dst.set(k, v);
    } else if (have->is_object() && v.is_object()) {
      merge_into(have->as_object(), v.as_object(), overwrite);
    } else if (overwrite && !empty(v)) {
      *have = v;
    } else if (!overwrite && empty(*have) && !have->is_object()) {
      *have = v;
    }
  }
}

// Go's reflect kind of a value as the library names it.
std::string kind_of(const Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return "invalid";
    case json::Kind::kBool: return "bool";
    case json::Kind::kInt: return "int";
    case json::Kind::kDouble: return "float64";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "slice";
    case json::Kind::kObject: return "map";
  }
  return "invalid";
}

// Differs from kind_of() for nil, lists and maps, where Go's type name is longer than its kind;
// for scalars the two agree. The error texts of need_list() and need_dict() use these names.
std::string type_of(const Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return "<nil>";
    case json::Kind::kArray: return "[]interface {}";
    case json::Kind::kObject: return "map[string]interface {}";
    default: return kind_of(v);
  }
}

// A JSON or YAML number tree read the way the chart renderer reads one:
// every number is a float64.
Value floats(Value v) {
  // Gives parsed whole numbers the type Go's decoder would: 3 read by `fromJson` becomes 3.0, and
  // `kindOf` then says "float64" where a plain integer says "int".
  if (v.is_int()) return Value(static_cast<double>(v.as_int()));
  if (v.is_array()) {
    for (auto& e : v.as_array()) e = floats(std::move(e));
  } else if (v.is_object()) {
    for (auto& [k, e] : v.as_object()) e = floats(std::move(e));
  }
  return v;
}

// Works on the text alone and never looks at a file system. A ".." removes the part before it;
// with nothing to remove it is kept in a relative path and dropped in a rooted one. So "a/../../b"
// becomes "../b", "/../a" becomes "/a", and a path that cancels out becomes ".".
std::string path_clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (const auto& seg : split_text(std::string(p), "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

// Trailing slashes go first, except for the last remaining character, so "a/b/" gives "b" while
// "/" and "///" give "/". The size test below keeps that lone slash from being cut to nothing.
std::string path_base(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto at = p.rfind('/');
  if (at != std::string::npos && p.size() > 1) p = p.substr(at + 1);
  return p.empty() ? "/" : p;
}

// The slash itself stays in the part that is cleaned, so "/a" gives "/" and not "."; "a/b/" gives
// "a/b", and a name without a slash gives ".".
std::string path_dir(const std::string& p) {
  auto at = p.rfind('/');
  return path_clean(at == std::string::npos ? "" : p.substr(0, at + 1));
}

// Searches backwards and stops at a slash, so a point in a directory name does not count: "a.d/b"
// has no extension, "x.tar.gz" has ".gz", and ".env" is all extension.
std::string path_ext(const std::string& p) {
  for (std::size_t i = p.size(); i-- > 0 && p[i] != '/';) {
    if (p[i] == '.') return p.substr(i);
  }
  return "";
}

using Call = std::function<Result<Value>(Args)>;

// A parameter list already fixes the number of arguments, so `arity` is dropped when one is given.
// With neither, as for `quote` or `max`, the count is left open. The lambdas read a[0].as_string()
// and the like directly, relying on the arguments having been matched to the declared kinds before
// the call.
Function fn(Call c, std::optional<std::size_t> arity = std::nullopt,
            std::vector<Param> params = {}) {
  return {std::move(c), params.empty() ? arity : std::nullopt, std::move(params)};
}

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
Function strings1(std::string (*f)(const std::string&)) {
  return fn([f](Args a) { return text(f(a[0].as_string())); }, {}, {Param::kString});
}
Function strings2(std::string (*f)(const std::string&, const std::string&)) {
  return fn([f](Args a) { return text(f(a[0].as_string(), a[1].as_string())); }, {},
            {Param::kString, Param::kString});
}

void add_string_funcs(FuncMap& f) {
  // In this group the text worked on comes last, because a template pipeline passes its value as
  // the final argument.
  f["trim"] = strings1([](const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\n\v\f\r"), e = s.find_last_not_of(" \t\n\v\f\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  });
  // `cut` is a set of bytes and not a word: trimming "xy" from "yxay" leaves "a". A text made up
  // of nothing but such bytes becomes empty.
  f["trimAll"] = strings2([](const std::string& cut, const std::string& s) {
    std::size_t b = s.find_first_not_of(cut), e = s.find_last_not_of(cut);
    return cut.empty() ? s : b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  });
  f["trimPrefix"] = strings2([](const std::string& p, const std::string& s) {
    return s.starts_with(p) ? s.substr(p.size()) : s;
  });
  f["trimSuffix"] = strings2([](const std::string& p, const std::string& s) {
    return s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s;
  });
  f["upper"] = strings1([](const std::string& s) { return ascii_map(s, ::toupper); });
  f["lower"] = strings1([](const std::string& s) { return ascii_map(s, ::tolower); });
  f["title"] = strings1([](const std::string& s) { return title_case(s, true); });
  f["untitle"] = strings1([](const std::string& s) { return title_case(s, false); });
  f["nospace"] = strings1([](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (std::string_view(" \t\n\v\f\r").find(c) == std::string_view::npos) out += c;
    }
    return out;
  });
  f["repeat"] = fn([](Args a) -> Result<Value> {
    if (a[0].as_int() < 0) return fail("strings: negative Repeat count");
    std::string out;
    for (std::int64_t i = 0; i < a[0].as_int(); ++i) out += a[1].as_string();
    return text(std::move(out));
  }, {}, {Param::kInt, Param::kString});
  // A negative start means from the beginning, and an end that is negative or past the text means
  // up to its end; 1 and 3 on "hello" give "el". The checks come before each substr because it
  // throws when the start lies beyond the text.
  f["substr"] = fn([](Args a) -> Result<Value> {
    auto start = a[0].as_int(), end = a[1].as_int();
    const std::string& s = a[2].as_string();
    auto len = static_cast<std::int64_t>(s.size());
    if (start < 0) {
      if (end < 0 || end > len) return fail("runtime error: slice bounds out of range");
      return text(s.substr(0, static_cast<std::size_t>(end)));
    }
    if (end < 0 || end > len) {
      if (start > len) return fail("runtime error: slice bounds out of range");
      return text(s.substr(static_cast<std::size_t>(start)));
    }
    if (start > end) return fail("runtime error: slice bounds out of range");
    return text(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }, {}, {Param::kInt, Param::kInt, Param::kString});
  // A negative count keeps the end of the text: 3 on "hello" gives "hel" and -3 gives "llo". When
  // the count covers the whole text, in either direction, the text is returned unchanged.
  f["trunc"] = fn([](Args a) {
    auto c = a[0].as_int();
    const std::string& s = a[1].as_string();
    auto len = static_cast<std::int64_t>(s.size());
    if (c < 0 && len + c > 0) return text(s.substr(static_cast<std::size_t>(len + c)));
    if (c >= 0 && len > c) return text(s.substr(0, static_cast<std::size_t>(c)));
    return text(s);
  }, {}, {Param::kInt, Param::kString});
  f["contains"] = fn(
      [](Args a) {
        return Result<Value>(a[1].as_string().find(a[0].as_string()) != std::string::npos);
      },
      {}, {Param::kString, Param::kString});
  f["hasPrefix"] =
      fn([](Args a) { return Result<Value>(a[1].as_string().starts_with(a[0].as_string())); }, {},
         {Param::kString, Param::kString});
  f["hasSuffix"] =
      fn([](Args a) { return Result<Value>(a[1].as_string().ends_with(a[0].as_string())); }, {},
         {Param::kString, Param::kString});
  // Nil arguments leave neither a word nor a space. Testing `out` for emptiness is enough to place
  // the spaces, since even an empty string adds its two quote characters.
  f["quote"] = fn([](Args a) {
    std::string out;
    for (const auto& v : a) {
      if (v.is_null()) continue;
      if (!out.empty()) out += ' ';
      out += gofmt::quote(strval(v));
    }
    return text(std::move(out));
  });
  f["squote"] = fn([](Args a) {
    std::string out;
    for (const auto& v : a) {
      if (v.is_null()) continue;
      if (!out.empty()) out += ' ';
      out += "'" + strval(v) + "'";
    }
    return text(std::move(out));
  });
  f["cat"] = fn([](Args a) {
    std::string out;
    for (const auto& v : a) {
      if (v.is_null()) continue;
      if (!out.empty()) out += ' ';
      out += sprint_v(v);
    }
    return text(std::move(out));
  });
  f["indent"] = fn([](Args a) { return text(indent_text(a[0].as_int(), a[1].as_string())); }, {},
                   {Param::kInt, Param::kString});
  // The leading newline lets a block start on a line of its own after a key: 2 and "a\nb" give "\n
  // a\n  b".
  f["nindent"] =
      fn([](Args a) { return text("\n" + indent_text(a[0].as_int(), a[1].as_string())); }, {},
         {Param::kInt, Param::kString});
  f["replace"] = fn(
      [](Args a) {
        return text(replace_all(a[2].as_string(), a[0].as_string(), a[1].as_string()));
      },
      {}, {Param::kString, Param::kString, Param::kString});
  f["plural"] =
      fn([](Args a) { return text(a[2].as_int() == 1 ? a[0].as_string() : a[1].as_string()); }, {},
         {Param::kString, Param::kString, Param::kInt});
  f["split"] = fn(
      [](Args a) {
        return Result<Value>(split_map(split_text(a[1].as_string(), a[0].as_string())));
      },
      {}, {Param::kString, Param::kString});
  f["splitn"] = fn(
      [](Args a) {
        return Result<Value>(split_map(
            split_text(a[2].as_string(), a[0].as_string(), static_cast<long>(a[1].as_int()))));
      },
      {}, {Param::kString, Param::kInt, Param::kString});
  f["splitList"] = fn(
      [](Args a) {
        return Result<Value>(string_list(split_text(a[1].as_string(), a[0].as_string())));
      },
      {}, {Param::kString, Param::kString});
  f["join"] = fn([](Args a) {
    std::string out;
    auto parts = strslice(a[1]);
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? a[0].as_string() : "") + parts[i];
    return text(std::move(out));
  }, {}, {Param::kString, Param::kAny});
  // Elements become texts and are ordered by byte, so "10" comes before "9" and "B" before "a".
  f["sortAlpha"] = fn([](Args a) {
    auto s = strslice(a[0]);
    std::sort(s.begin(), s.end());
    return Result<Value>(string_list(std::move(s)));
  }, 1);
  f["toString"] = fn([](Args a) { return text(strval(a[0])); }, 1);
  f["toStrings"] = fn([](Args a) { return Result<Value>(string_list(strslice(a[0]))); }, 1);
  f["b64enc"] = strings1([](const std::string& s) { return b64enc(s); });
  f["b64dec"] = strings1([](const std::string& s) { return b64dec(s); });
  f["sha256sum"] = strings1([](const std::string& s) { return digest_hex(EVP_sha256(), s); });
  f["sha1sum"] = strings1([](const std::string& s) { return digest_hex(EVP_sha1(), s); });
  // A pattern that does not compile never stops the template in this family: it gives false here,
  // and an empty text or list in the functions below. The match may lie anywhere in the text.
  f["regexMatch"] = fn([](Args a) -> Result<Value> {
    auto re = compile(a[0].as_string());
    if (!re) return false;
    return re2::RE2::PartialMatch(a[1].as_string(), **re);
  }, {}, {Param::kString, Param::kString});
  f["regexFind"] = fn([](Args a) -> Result<Value> {
    auto re = compile(a[0].as_string());
    if (!re) return text("");
    auto m = all_matches(**re, a[1].as_string(), 1);
    return text(m.empty() ? "" : std::string(m[0][0]));
  }, {}, {Param::kString, Param::kString});
  f["regexFindAll"] = fn([](Args a) -> Result<Value> {
    auto re = compile(a[0].as_string());
    json::Array out;
    if (!re) return Value(std::move(out));
    for (const auto& m : all_matches(**re, a[1].as_string(), static_cast<long>(a[2].as_int()))) {
      out.emplace_back(std::string(m[0]));
    }
    return Value(std::move(out));
  }, {}, {Param::kString, Param::kString, Param::kInt});
  f["regexReplaceAll"] = fn([](Args a) -> Result<Value> {
    auto r = regex_replace(a[0].as_string(), a[1].as_string(), a[2].as_string(), false);
    return r ? r : text("");
  }, {}, {Param::kString, Param::kString, Param::kString});
  f["regexReplaceAllLiteral"] = fn([](Args a) -> Result<Value> {
    auto r = regex_replace(a[0].as_string(), a[1].as_string(), a[2].as_string(), true);
    return r ? r : text("");
  }, {}, {Param::kString, Param::kString, Param::kString});
  f["regexSplit"] = fn([](Args a) -> Result<Value> {
    auto re = compile(a[0].as_string());
    json::Array out;
    if (!re) return Value(std::move(out));
    const std::string& s = a[1].as_string();
    long n = static_cast<long>(a[2].as_int());
    if (n == 0) return Value(std::move(out));
    if (a[0].as_string().empty() && !s.empty()) {
      if (n > 0 && n < static_cast<long>(s.size())) n = static_cast<long>(s.size());
    }
    std::size_t begin = 0;
    for (const auto& m : all_matches(**re, s, -1)) {
      // One place is kept for the remainder: "a1b2c" split at "[0-9]" with a limit of 2 gives "a"
      // and "b2c".
      if (n > 0 && static_cast<long>(out.size()) == n - 1) break;
      std::size_t start = static_cast<std::size_t>(m[0].data() - s.data());
      std::size_t end = start + m[0].size();
      // An empty match at the very start would only add an empty first piece.
      if (end == 0) continue;
      out.emplace_back(s.substr(begin, start - begin));
      begin = end;
    }
    out.emplace_back(s.substr(begin));
    return Value(std::move(out));
  }, {}, {Param::kString, Param::kString, Param::kInt});
}

void add_default_funcs(FuncMap& f) {
  // The fallback comes first and the value last. Emptiness decides, not absence, so a value of
  // false or 0 is replaced as well. When the value is left out altogether, the fallback is the
  // result.
  f["default"] = fn([](Args a) -> Result<Value> {
    if (a.size() < 2 || empty(a[1])) return a.empty() ? Value() : a[0];
    return a[1];
  });
  f["empty"] = fn([](Args a) { return Result<Value>(empty(a[0])); }, 1);
  // Gives the first argument that is not empty, or nil when there is none.
  f["coalesce"] = fn([](Args a) -> Result<Value> {
    for (const auto& v : a) {
      if (!empty(v)) return v;
    }
    return Value();
  });
  // The condition comes last, so it can be piped in, and it must be a real bool; a non-empty
  // string or a 1 is an error here, not true.
  f["ternary"] = fn([](Args a) -> Result<Value> {
    if (!a[2].is_bool()) return fail(Code::kInvalidArgument, "wrong type for value; expected bool");
    return a[2].as_bool() ? a[0] : a[1];
  }, 3);
  f["fail"] =
      fn([](Args a) -> Result<Value> { return fail(Code::kInvalidArgument, a[0].as_string()); }, {},
         {Param::kString});
  // Stricter about what counts as missing than `empty`: nil and the empty string fail with the
  // caller's message, while 0, false and an empty list or map are let through.
  f["required"] = fn([](Args a) -> Result<Value> {
    if (a[1].is_null() || (a[1].is_string() && a[1].as_string().empty())) {
      return fail(Code::kInvalidArgument, a[0].as_string());
    }
    return a[1];
  }, {}, {Param::kString, Param::kAny});
}

void add_encoding_funcs(FuncMap& f) {
  // Sorted keys make the output independent of the order in which a map was filled. A value that
  // cannot be encoded gives an empty text, as it does in the two variants that follow.
  f["toJson"] = fn([](Args a) {
    auto r = json::encode(a[0], {.sort_keys = true});
    return text(r ? *r : "");
  }, 1);
  f["toRawJson"] = fn([](Args a) {
    auto r = json::encode(a[0], {.sort_keys = true, .escape_html = false});
    return text(r ? *r : "");
  }, 1);
  f["toPrettyJson"] = fn([](Args a) {
    auto r = json::encode(a[0], {.sort_keys = true, .indent = "  "});
    return text(r ? *r : "");
  }, 1);
  // Bad input does not fail the call: the result is a map whose "Error" key holds the message,
  // which a template has to look for. A valid document that is not an object is reported the same
  // way, in Go's wording.
  f["fromJson"] = fn([](Args a) -> Result<Value> {
    auto v = json::parse(a[0].as_string());
    if (v && v->is_object()) return floats(std::move(*v));
    return Value(json::Object{{"Error", v ? "json: cannot unmarshal " +
                                                std::string(v->is_array()    ? "array"
                                                            : v->is_string() ? "string"
                                                            : v->is_bool()   ? "bool"
                                                            : v->is_null()   ? "null"
                                                                             : "number") +
                                                " into Go value of type map[string]interface {}"
                                          : v.error().text()}});
  }, {}, {Param::kString});
  // Here a failure is a list whose single element is the message, so it has the same shape as a
  // list holding one string.
  f["fromJsonArray"] = fn([](Args a) -> Result<Value> {
    auto v = json::parse(a[0].as_string());
    if (v && v->is_array()) return floats(std::move(*v));
    return Value(
        json::Array{v ? "json: cannot unmarshal object into Go value of type []interface {}"
                      : v.error().text()});
  }, {}, {Param::kString});
  f["toYaml"] = fn([](Args a) {
    auto r = yaml::emit(a[0]);
    if (!r) return text("");
    std::string s = std::move(*r);
    // Drops the one closing newline, so that indenting the result does not end in a line made up
    // of padding.
    if (s.ends_with('\n')) s.pop_back();
    return text(std::move(s));
  }, 1);
  // A document that parses to null counts as an empty map, not as an error. As with `fromJson`,
  // other failures come back under the "Error" key and numbers become doubles.
  f["fromYaml"] = fn([](Args a) -> Result<Value> {
    auto v = yaml::parse(a[0].as_string());
    if (v && (v->is_object() || v->is_null()))
      return v->is_null() ? Value(json::Object{}) : floats(std::move(*v));
    return Value(json::Object{
        {"Error",
         v ? std::string("error unmarshaling JSON: while decoding JSON: json: cannot unmarshal ") +
                 (v->is_array()    ? "array"
                  : v->is_string() ? "string"
                                   : "number") +
                 " into Go value of type map[string]interface {}"
           : v.error().text()}});
  }, {}, {Param::kString});
  f["fromYamlArray"] = fn([](Args a) -> Result<Value> {
    auto v = yaml::parse(a[0].as_string());
    if (v && (v->is_array() || v->is_null()))
      return v->is_null() ? Value(json::Array{}) : floats(std::move(*v));
    return Value(json::Array{v ? "error unmarshaling JSON: while decoding JSON: json: cannot "
                                 "unmarshal object into Go value of type []interface {}"
                               : v.error().text()});
  }, {}, {Param::kString});
}

// The two tests take the wanted name first and the value last. A list is "slice" to `kindIs` but
// "[]interface {}" to `typeIs`.
void add_type_funcs(FuncMap& f) {
  f["kindOf"] = fn([](Args a) { return text(kind_of(a[0])); }, 1);
  f["kindIs"] = fn([](Args a) { return Result<Value>(kind_of(a[1]) == a[0].as_string()); }, {},
                   {Param::kString, Param::kAny});
  f["typeOf"] = fn([](Args a) { return text(type_of(a[0])); }, 1);
  f["typeIs"] = fn([](Args a) { return Result<Value>(type_of(a[1]) == a[0].as_string()); }, {},
                   {Param::kString, Param::kAny});
  f["deepEqual"] = fn([](Args a) { return Result<Value>(a[0] == a[1]); }, 2);
}

void add_number_funcs(FuncMap& f) {
  // Each argument goes through to_int64(), so "2" and 3 add up to 5, and a text that is no number
  // adds nothing. Without arguments the sum is 0.
  f["add"] = fn([](Args a) {
    std::int64_t s = 0;
    for (const auto& v : a) s += to_int64(v);
    return Result<Value>(s);
  });
  f["add1"] = fn([](Args a) { return Result<Value>(to_int64(a[0]) + 1); }, 1);
  f["sub"] = fn([](Args a) { return Result<Value>(to_int64(a[0]) - to_int64(a[1])); }, 2);
  f["mul"] = fn([](Args a) -> Result<Value> {
    if (a.empty()) return fail("wrong number of args for mul: want at least 1 got 0");
    std::int64_t p = to_int64(a[0]);
    for (std::size_t i = 1; i < a.size(); ++i) p *= to_int64(a[i]);
    return p;
  });
  // The divisor is tested after conversion, so 0.5 or a text that is no number also counts as
  // zero. The quotient is cut towards zero and `mod` takes the sign of the dividend, as in Go: -7
  // and 2 give -3 and -1.
  f["div"] = fn([](Args a) -> Result<Value> {
    if (to_int64(a[1]) == 0) return fail("runtime error: integer divide by zero");
    return to_int64(a[0]) / to_int64(a[1]);
  }, 2);
  f["mod"] = fn([](Args a) -> Result<Value> {
    if (to_int64(a[1]) == 0) return fail("runtime error: integer divide by zero");
    return to_int64(a[0]) % to_int64(a[1]);
  }, 2);
  // Compares the arguments as integers and returns an integer, so the greater of 1.9 and 2.1 is 2.
  // The first argument is the starting value, which is why at least one is needed.
  auto extreme = [](bool biggest) {
    return fn([biggest](Args a) -> Result<Value> {
      if (a.empty()) return fail("wrong number of args: want at least 1 got 0");
      std::int64_t m = to_int64(a[0]);
      for (std::size_t i = 1; i < a.size(); ++i)
        m = biggest ? std::max(m, to_int64(a[i])) : std::min(m, to_int64(a[i]));
      return m;
    });
  };
  f["max"] = extreme(true);
  f["biggest"] = extreme(true);
  f["min"] = extreme(false);
  f["int"] = fn([](Args a) { return Result<Value>(to_int64(a[0])); }, 1);
  f["int64"] = fn([](Args a) { return Result<Value>(to_int64(a[0])); }, 1);
  f["float64"] = fn([](Args a) { return Result<Value>(to_float64(a[0])); }, 1);
  // Reads decimal digits and gives 0 for anything else. parse_int() would take a leading zero for
  // octal, so "010" is cut to "10" and gives 10, where `int` gives 8; of "000" a single zero is
  // kept.
  f["atoi"] = fn([](Args a) {
    const std::string& s = a[0].as_string();
    std::string_view d = s;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
    bool ok =
        !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    return Result<Value>(ok ? parse_int(s.starts_with('0') && s.size() > 1
                                            ? s.substr(s.find_first_not_of('0') == std::string::npos
                                                           ? s.size() - 1
                                                           : s.find_first_not_of('0'))
                                            : s)
                                  .value_or(0)
                            : 0);
  }, {}, {Param::kString});
  f["floor"] = fn([](Args a) { return Result<Value>(std::floor(to_float64(a[0]))); }, 1);
  f["ceil"] = fn([](Args a) { return Result<Value>(std::ceil(to_float64(a[0]))); }, 1);
  // The second argument is the number of decimal places; an optional third replaces 0.5 as the
  // fraction from which to round up. For 1.25 and 1, `digit` is 12.5, the fraction 0.5 reaches the
  // limit, and 13 / 10 gives 1.3.
  f["round"] = fn([](Args a) -> Result<Value> {
    double rounding = a.size() > 2 ? to_float64(a[2]) : 0.5;
    double pow = std::pow(10.0, static_cast<double>(to_int64(a[1])));
    double digit = pow * to_float64(a[0]);
    double d = std::modf(digit, &digit);  // digit keeps the integer part
    return (d >= rounding ? std::ceil(digit + d) : digit) / pow;
  });
  // `stop` itself is left out: 0, 10 and 3 give 0, 3, 6, 9. A step that leads away from `stop`
  // gives an empty list, and so does a step of 0, which would never arrive.
  auto until_step = [](std::int64_t start, std::int64_t stop, std::int64_t step) {
    json::Array out;
    if (step == 0) return out;
    if (start < stop && step > 0) {
      for (auto i = start; i < stop; i += step) out.emplace_back(i);
    } else if (start > stop && step < 0) {
      for (auto i = start; i > stop; i += step) out.emplace_back(i);
    }
    return out;
  };
  // A negative count runs downwards, so -3 gives 0, -1, -2.
  f["until"] = fn([until_step](Args a) {
    auto n = a[0].as_int();
    return Result<Value>(until_step(0, n, n < 0 ? -1 : 1));
  }, {}, {Param::kInt});
  f["untilStep"] = fn([until_step](Args a) {
    return Result<Value>(until_step(a[0].as_int(), a[1].as_int(), a[2].as_int()));
  }, {}, {Param::kInt, Param::kInt, Param::kInt});
  // Answers a text, not a list, and includes the end: 3 gives "1 2 3". With three arguments the
  // step is in the middle, so 0, 2 and 6 give "0 2 4 6". With one or two the direction follows the
  // bounds, so 0 alone gives "1 0".
  f["seq"] = fn([](Args a) -> Result<Value> {
    std::vector<std::int64_t> p;
    for (const auto& v : a) p.push_back(to_int64(v));
    std::int64_t start = 1, end = 0, step = 1;
    if (p.size() == 1) {
      end = p[0];
      if (end < start) step = -1;
    } else if (p.size() == 2) {
      start = p[0], end = p[1];
      if (end < start) step = -1;
    } else if (p.size() == 3) {
      start = p[0], step = p[1], end = p[2];
      // Rejects steps with which the loop below would never reach the end or would start beyond
      // it.
      if ((end < start && step > 0) || (end > start && step < 0) || step == 0) return text("");
    } else {
      return text("");
    }
    std::string out;
    for (auto i = start; step > 0 ? i <= end : i >= end; i += step)
      out += (out.empty() ? "" : " ") + std::to_string(i);
    return text(std::move(out));
  });
}

// Guards the list functions, which read as_array() from its result without a further check. Nil is
// refused like any other value that is no list, and `name` goes into the message.
Result<Value> need_list(std::string_view name, const Value& v) {
  if (v.is_array()) return v;
  return fail(Code::kInvalidArgument,
              "Cannot find " + std::string(name) + " on type " + type_of(v));
}

void add_list_funcs(FuncMap& f) {
  f["list"] = fn([](Args a) { return Result<Value>(json::Array(a.begin(), a.end())); });
  // An empty list gives nil, not an error. The lambda stores `name` as a bare pointer, so it has
  // to be a string literal or something else that outlives the table.
  auto pick_one = [](const char* name, bool front) {
    return fn([name, front](Args a) -> Result<Value> {
      auto l = need_list(name, a[0]);
      if (!l) return l;
      const auto& arr = l->as_array();
      if (arr.empty()) return Value();
      return front ? arr.front() : arr.back();
    }, 1);
  };
  f["first"] = pick_one("first", true);
  f["last"] = pick_one("last", false);
  auto drop_one = [](const char* name, bool front) {
    return fn([name, front](Args a) -> Result<Value> {
      auto l = need_list(name, a[0]);
      if (!l) return l;
      const auto& arr = l->as_array();
      // Without this test the iterators below would step outside an empty list.
      if (arr.empty()) return Value(json::Array{});
      return front ? Value(json::Array(arr.begin() + 1, arr.end()))
                   : Value(json::Array(arr.begin(), arr.end() - 1));
    }, 1);
  };
  f["rest"] = drop_one("rest", true);
  f["initial"] = drop_one("initial", false);
  // Builds a new list and returns it, so a template has to use the result; `append` and `push` are
  // the same operation.
  auto appender = [](const char* name, bool at_end) {
    return fn([name, at_end](Args a) -> Result<Value> {
      auto l = need_list(name, a[0]);
      if (!l) return l;
      json::Array arr = l->as_array();
      if (at_end) arr.push_back(a[1]);
      else arr.insert(arr.begin(), a[1]);
      return Value(std::move(arr));
    }, 2);
  };
  f["append"] = appender("append", true);
  f["push"] = appender("push", true);
  f["prepend"] = appender("prepend", false);
  // One argument that is no list, nil included, fails the whole call.
  f["concat"] = fn([](Args a) -> Result<Value> {
    json::Array out;
    for (const auto& l : a) {
      auto list = need_list("concat", l);
      if (!list) return list;
      for (const auto& e : list->as_array()) out.push_back(e);
    }
    return Value(std::move(out));
  });
  f["reverse"] = fn([](Args a) -> Result<Value> {
    auto l = need_list("reverse", a[0]);
    if (!l) return l;
    json::Array arr = l->as_array();
    std::reverse(arr.begin(), arr.end());
    return Value(std::move(arr));
  }, 1);
  // Keeps the first of equal elements and the original order. Every element is looked up among
  // those already kept, so the work grows with the square of the list's length.
  f["uniq"] = fn([](Args a) -> Result<Value> {
    auto l = need_list("uniq", a[0]);
    if (!l) return l;
    json::Array out;
    for (const auto& e : l->as_array()) {
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    }
    return Value(std::move(out));
  }, 1);
  f["without"] = fn([](Args a) -> Result<Value> {
    // The search below starts at a.begin() + 1, which needs at least the list itself to be there.
    if (a.empty()) return fail("wrong number of args for without: want at least 1 got 0");
    auto l = need_list("without", a[0]);
    if (!l) return l;
    json::Array out;
    for (const auto& e : l->as_array()) {
      if (std::find(a.begin() + 1, a.end(), e) == a.end()) out.push_back(e);
    }
    return Value(std::move(out));
  });
  f["has"] = fn([](Args a) -> Result<Value> {
    // Nil has to be caught before need_list(), which would turn it into an error; nothing is
    // contained in nil.
    if (a[1].is_null()) return false;
    auto l = need_list("has", a[1]);
    if (!l) return l;
    const auto& arr = l->as_array();
    return std::find(arr.begin(), arr.end(), a[0]) != arr.end();
  }, 2);
  f["compact"] = fn([](Args a) -> Result<Value> {
    auto l = need_list("compact", a[0]);
    if (!l) return l;
    json::Array out;
    for (const auto& e : l->as_array()) {
      if (!empty(e)) out.push_back(e);
    }
    return Value(std::move(out));
  }, 1);
}

// Callers edit the object they get here and hand it back as their result. On failure they wrap the
// error anew, because a Result<json::Object> is a different type from the Result<Value> they
// return.
Result<json::Object> need_dict(const Value& v) {
  if (v.is_object()) return v.as_object();
  return fail(Code::kInvalidArgument,
              "wrong type for value; expected map[string]interface {}; got " + type_of(v));
}

void add_dict_funcs(FuncMap& f) {
  f["dict"] = fn([](Args a) {
    json::Object m;
    // Arguments are taken in pairs, and a last key without a partner gets an empty string. Keys
    // are turned into text, so 1 becomes "1".
    for (std::size_t i = 0; i < a.size(); i += 2)
      m.set(strval(a[i]), i + 1 < a.size() ? a[i + 1] : Value(""));
    return Result<Value>(Value(std::move(m)));
  });
  // A missing key gives an empty string, which looks the same as a stored one; `hasKey` tells them
  // apart.
  f["get"] = fn([](Args a) -> Result<Value> {
    auto d = need_dict(a[0]);
    if (!d) return std::unexpected(std::move(d).error());
    const Value* v = d->find(a[1].as_string());
    return v ? *v : Value("");
  }, {}, {Param::kAny, Param::kString});
  Function set = fn([](Args a) -> Result<Value> {
    auto d = need_dict(a[0]);
    if (!d) return std::unexpected(std::move(d).error());
    d->set(a[1].as_string(), a[2]);
    return Value(std::move(*d));
  }, {}, {Param::kAny, Param::kString, Param::kAny});
  set.writes_first = true;
  f["set"] = set;
  Function unset = fn([](Args a) -> Result<Value> {
    auto d = need_dict(a[0]);
    if (!d) return std::unexpected(std::move(d).error());
    d->erase(a[1].as_string());
    return Value(std::move(*d));
  }, {}, {Param::kAny, Param::kString});
  unset.writes_first = true;
  f["unset"] = unset;
  f["hasKey"] = fn([](Args a) -> Result<Value> {
    auto d = need_dict(a[0]);
    if (!d) return std::unexpected(std::move(d).error());
    return d->contains(a[1].as_string());
  }, {}, {Param::kAny, Param::kString});
  // The key comes first and the maps follow. Maps without the key are passed over, so the list can
  // be shorter than the number of maps.
  f["pluck"] = fn([](Args a) -> Result<Value> {
    if (a.empty() || !a[0].is_string())
      return fail(Code::kInvalidArgument, "wrong type for value; expected string");
    json::Array out;
    for (std::size_t i = 1; i < a.size(); ++i) {
      auto d = need_dict(a[i]);
      if (!d) return std::unexpected(std::move(d).error());
      if (const Value* v = d->find(a[0].as_string())) out.push_back(*v);
    }
    return Value(std::move(out));
  });
  // Accepts several maps and lists their keys one map after another; a key found in two of them
  // appears twice, and nothing is sorted here.
  f["keys"] = fn([](Args a) -> Result<Value> {
    json::Array out;
    for (const auto& d : a) {
      auto m = need_dict(d);
      if (!m) return std::unexpected(std::move(m).error());
      for (const auto& [k, v] : *m) out.emplace_back(k);
    }
    return Value(std::move(out));
  });
  f["values"] = fn([](Args a) -> Result<Value> {
    auto m = need_dict(a[0]);
    if (!m) return std::unexpected(std::move(m).error());
    json::Array out;
    for (const auto& [k, v] : *m) out.push_back(v);
    return Value(std::move(out));
  }, 1);
  // One loop serves both functions: an entry is kept when being named agrees with `keep`. Names
  // that are not strings match no key, and names the map lacks are ignored.
  auto select = [](bool keep) {
    return fn([keep](Args a) -> Result<Value> {
      if (a.empty()) return fail("wrong number of args: want at least 1 got 0");
      auto m = need_dict(a[0]);
      if (!m) return std::unexpected(std::move(m).error());
      json::Object out;
      for (const auto& [k, v] : *m) {
        bool named = std::any_of(a.begin() + 1, a.end(), [&](const Value& n) {
          return n.is_string() && n.as_string() == k;
        });
        if (named == keep) out.set(k, v);
      }
      return Value(std::move(out));
    });
  };
  f["pick"] = select(true);
  f["omit"] = select(false);
  // Sources are merged into the first map from left to right. For scalars the earliest non-empty
  // value therefore wins in `merge` and the latest in `mergeOverwrite`.
  auto merger = [](bool overwrite) {
    Function m = fn([overwrite](Args a) -> Result<Value> {
      if (a.empty()) return fail("wrong number of args: want at least 1 got 0");
      auto dst = need_dict(a[0]);
      if (!dst) return std::unexpected(std::move(dst).error());
      for (std::size_t i = 1; i < a.size(); ++i) {
        auto src = need_dict(a[i]);
        if (!src) return std::unexpected(std::move(src).error());
        merge_into(*dst, *src, overwrite);
      }
      return Value(std::move(*dst));
    });
    m.writes_first = true;
    return m;
  };
  f["merge"] = merger(false);
  f["mergeOverwrite"] = merger(true);
  f["deepCopy"] = fn([](Args a) -> Result<Value> { return a[0]; }, 1);
  // The keys come first, then the fallback, then the map, hence at least three arguments. A key
  // that is missing anywhere on the way gives the fallback, but a value that is no map with keys
  // still to follow is an error.
  f["dig"] = fn([](Args a) -> Result<Value> {
    if (a.size() < 3) return fail("wrong number of args: want at least 3");
    auto m = need_dict(a.back());
    if (!m) return std::unexpected(std::move(m).error());
    const Value* at = &a.back();
    // Stops two short of the end so that the fallback and the map are not taken for keys: of four
    // arguments, the first two are.
    for (std::size_t i = 0; i + 2 < a.size(); ++i) {
      if (!a[i].is_string())
        return fail(Code::kInvalidArgument, "wrong type for value; expected string");
      if (!at->is_object()) {
        std::string t = at->is_int() ? "int64" : at->is_null() ? "nil" : type_of(*at);
        return fail("interface conversion: interface {} is " + t + ", not map[string]interface {}");
      }
      const Value* next = at->find(a[i].as_string());
      if (next == nullptr) return a[a.size() - 2];
      at = next;
    }
    return *at;
  });
}

void add_other_funcs(FuncMap& f) {
  // The constraint comes before the version, and a failure to parse either one is passed on as an
  // error, not answered with false.
  f["semverCompare"] = fn([](Args a) -> Result<Value> {
    auto c = semver::Constraints::parse(a[0].as_string());
    if (!c) return std::unexpected(std::move(c).error());
    auto v = semver::Version::parse(a[1].as_string());
    if (!v) return std::unexpected(std::move(v).error());
    return c->check(*v);
  }, {}, {Param::kString, Param::kString});
  f["base"] = strings1([](const std::string& s) { return path_base(s); });
  f["dir"] = strings1([](const std::string& s) { return path_dir(s); });
  f["ext"] = strings1([](const std::string& s) { return path_ext(s); });
  f["clean"] = strings1([](const std::string& s) { return path_clean(s); });
  f["isAbs"] = fn([](Args a) { return Result<Value>(a[0].as_string().starts_with('/')); }, {},
                  {Param::kString});
}

}  // namespace

// Every call builds a new table, so a caller may add or replace entries without affecting another
// one.
FuncMap chart_funcs() {
  FuncMap f;
  add_string_funcs(f);
  add_default_funcs(f);
  add_encoding_funcs(f);
  add_type_funcs(f);
  add_number_funcs(f);
  add_list_funcs(f);
  add_dict_funcs(f);
  add_other_funcs(f);
  return f;
}

}  // namespace velmora::tmpl
