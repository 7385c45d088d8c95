// The libraries of functions Kubernetes validation rules may call.

#include "platform/cel/kubernetes.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/cel/library.h"
#include "platform/cel/named_formats.h"
#include "platform/cel/url.h"
#include "platform/gofmt/float.h"
#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"
#include "platform/kube/quantity.h"

namespace velmora::cel {
namespace {

using Args = std::span<const Value>;

// Several list functions take elements of any type A, so a kind that cannot be ordered or added is
// noticed only while the call runs. They report it with this error value, as though no overload
// had matched.
Value no_matching_overload() { return Value::error("no such overload"); }

// One shared node for the type parameter A. A signature that uses it twice, such as indexOf on a
// list, ties the list's element type to the type of the other argument.
TypeRef type_param_a() { static const TypeRef t = types::param("A"); return t; }

// ---- strings ----

std::vector<std::string_view> runes(std::string_view s) {
  // Cuts the text into one view per code point, so positions in the result are code point
  // positions. The views point into the caller's buffer, which must outlive them. For "héllo" this
  // gives five views, the second two bytes long.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto r = gofmt::decode_rune(s);
    out.push_back(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

// Joins the half-open range [from, to). There is no bounds check here, so callers must have
// checked that `to` does not exceed the vector's size.
std::string join_runes(const std::vector<std::string_view>& r, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += r[i];
  return out;
}

Value index_error(std::int64_t i) {
  return Value::error("index out of range: " + std::to_string(i));
}

// The code point position of `sub` in `s` at or after `from` (code points).
std::int64_t rune_find(const std::vector<std::string_view>& s,
                       const std::vector<std::string_view>& sub, std::int64_t from) {
  // The sizes are made signed so that i + m <= n is a plain comparison even when `sub` is longer
  // than `s`; the loop then does not run and the result is -1. An empty `sub` matches at once, so
  // `from` itself is returned.
  const std::int64_t n = static_cast<std::int64_t>(s.size()),
                     m = static_cast<std::int64_t>(sub.size());
  for (std::int64_t i = from; i + m <= n; ++i) {
    bool ok = true;
    for (std::int64_t j = 0; j < m && ok; ++j) ok = s[i + j] == sub[j];
    if (ok) return i;
  }
  return -1;
}

// Serves both the two and the three argument overloads; without an offset the search starts at 0.
// The answer counts code points, not bytes: in "héllo" the first "l" is at 2, although it starts
// at byte 3.
Value index_of(Args a) {
  const auto s = runes(a[0].str()), sub = runes(a[1].str());
  std::int64_t from = a.size() > 2 ? a[2].as_int() : 0;
  // An offset equal to the length is allowed, so that an empty search text can still be found at
  // the very end.
  if (from < 0 || from > static_cast<std::int64_t>(s.size())) return index_error(from);
  return Value::integer(rune_find(s, sub, from));
}

Value last_index_of(Args a) {
  const auto s = runes(a[0].str()), sub = runes(a[1].str());
  const std::int64_t n = static_cast<std::int64_t>(s.size()),
                     m = static_cast<std::int64_t>(sub.size());
  // The offset is the highest position where a match may start, not where it must end. Left out,
  // it is the length, which places no limit on the search.
  std::int64_t from = a.size() > 2 ? a[2].as_int() : n;
  if (from < 0 || from > n) return index_error(from);
  // Starting no later than n - m keeps s[i + j] in range. For "abcab" and "ab", n - m is 3 and the
  // first try already matches, giving 3. When `sub` is the longer text, i starts below zero and
  // the result is -1.
  for (std::int64_t i = std::min(from, n - m); i >= 0; --i) {
    bool ok = true;
    for (std::int64_t j = 0; j < m && ok; ++j) ok = s[i + j] == sub[j];
    if (ok) return Value::integer(i);
  }
  return Value::integer(-1);
}

// Takes the code points from start up to but not including end, so "héllo" with 1 and 3 gives
// "él". With no end given it runs to the end of the text. Both bounds may equal the length, and
// equal bounds give an empty string.
Value substring(Args a) {
  const auto s = runes(a[0].str());
  const std::int64_t n = static_cast<std::int64_t>(s.size());
  const std::int64_t start = a[1].as_int();
  const std::int64_t end = a.size() > 2 ? a[2].as_int() : n;
  if (start < 0 || start > n) return index_error(start);
  if (end < 0 || end > n) return index_error(end);
  // This must come after the two range checks, so that an offset outside the text is reported as
  // such and not as a reversed range. It also keeps join_runes from getting a range that runs
  // backwards.
  if (start > end) {
    return Value::error("invalid substring range. start: " + std::to_string(start) +
                        ", end: " + std::to_string(end));
  }
  return Value::string(
      join_runes(s, static_cast<std::size_t>(start), static_cast<std::size_t>(end)));
}

bool is_space(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// Works by shrinking a view from both ends and copies the text once, when the result is made. A
// text of nothing but white space is used up by the first loop, and the second then has nothing to
// do.
Value trim(Args a) {
  std::string_view s = a[0].str();
  while (!s.empty()) {
    auto r = gofmt::decode_rune(s);
    if (!is_space(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Decoding runs forwards, so the last code point has to be found first. Bytes of the form
    // 10xxxxxx continue a UTF-8 sequence; stepping back over them reaches its first byte. The
    // ideographic space U+3000, for instance, takes two steps back from its last byte.
    std::size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    auto r = gofmt::decode_rune(s.substr(k));
    if (!is_space(r.rune)) break;
    s.remove_suffix(s.size() - k);
  }
  return Value::string(std::string(s));
}

// The number of replacements replace() makes.
std::uint64_t replacements(std::string_view s, std::string_view from, std::int64_t n) {
  // Must count just what the loops in replace() do, since sizes are computed from it before
  // anything is built. Matches do not overlap: "aa" occurs once in "aaa". A negative n means no
  // limit, otherwise n caps the count.
  std::uint64_t count = 0;
  if (from.empty()) {
    // An empty search text matches before each code point and once more at the end, so "abc" has 4
    // places.
    count = rune_count(s) + 1;
  } else {
    for (std::size_t pos = s.find(from); pos != std::string_view::npos;
         pos = s.find(from, pos + from.size())) {
      ++count;
    }
  }
  return n < 0 ? count : std::min<std::uint64_t>(count, static_cast<std::uint64_t>(n));
}

// Works out the size and cost of the result first, then builds it in one of two loops, depending
// on whether the search text is empty. A count of 0 leaves the text as it is, and a negative or
// absent count replaces all matches.
Value replace(Args a) {
  const std::string_view s = a[0].str(), from = a[1].str(), to = a[2].str();
  std::int64_t n = a.size() > 3 ? a[3].as_int() : -1;
  {
    // The result's size, known before it is built, and its cost: walking the
    // text and making the result.
    const std::uint64_t k = replacements(s, from, n);
    const std::uint64_t in_runes = rune_count(s), from_runes = rune_count(from),
                        to_runes = rune_count(to);
    // Each replacement swaps from.size() bytes for to.size() bytes. Putting "-" into "abc" for an
    // empty search text gives 3 + 4 * (1 - 0) = 7 bytes, the length of "-a-b-c-". Floating point
    // lets the difference be negative and the product grow past 64 bits without wrapping round to
    // a small number.
    const long double bytes = static_cast<long double>(s.size()) +
                              static_cast<long double>(k) * (static_cast<long double>(to.size()) -
                                                             static_cast<long double>(from.size()));
    const long double runes =
        static_cast<long double>(in_runes) +
        static_cast<long double>(k) * (static_cast<long double>(to_runes) -
                                       static_cast<long double>(from.empty() ? 0 : from_runes));
    const long double cost = std::ceil((static_cast<long double>(in_runes) + runes) * 0.1L);
    // Converting a floating value that does not fit to an integer is undefined in C++. Values from
    // 1.8e19, just below 2^64, therefore become the largest integer, and negative ones become 0.
    const auto clamp = [](long double v) {
      return v >= 1.8e19L ? UINT64_MAX : static_cast<std::uint64_t>(std::max(v, 0.0L));
    };
    // The check has to come before any output is made: a short text with a long replacement can
    // grow enormously, and by then the memory would already be in use.
    if (!may_build(clamp(bytes), std::max<std::uint64_t>(1, clamp(cost))))
      return cost_limit_error();
  }
  std::string out;
  if (from.empty()) {
    // Go inserts the replacement before every rune and at the end.
    const auto rs = runes(s);
    std::int64_t done = 0;
    // Runs one step past the last code point, because the replacement also goes after it. Once the
    // limit is reached the code points are still copied. "abc" with "-" and a limit of 2 gives
    // "-a-bc".
    for (std::size_t i = 0; i <= rs.size(); ++i) {
      if (n < 0 || done < n) {
        out += to;
        ++done;
      }
      if (i < rs.size()) out += rs[i];
    }
    return Value::string(std::move(out));
  }
  std::size_t pos = 0;
  std::int64_t done = 0;
  while (n < 0 || done < n) {
    const std::size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out += s.substr(pos, at - pos);
    out += to;
    // Goes on after the match in the source text, so a replacement that itself contains the search
    // text is not replaced again.
    pos = at + from.size();
    ++done;
  }
  // Copies what follows the last match. When nothing matched, pos is still 0 and this is the whole
  // text.
  out += s.substr(pos);
  return Value::string(std::move(out));
}

Value split(Args a) {
  const std::string_view s = a[0].str(), sep = a[1].str();
  const std::int64_t n = a.size() > 2 ? a[2].as_int() : -1;
  // An upper bound on the number of pieces, since each separator found adds one. "a,b,c" without a
  // limit gives 2 + 1 = 3; with a limit of 2 the bound is still 3, though 2 pieces are made. Each
  // piece is counted at the size of a Value, besides the bytes of the text.
  const std::uint64_t parts = replacements(s, sep, n) + 1;
  if (!may_build(s.size() + parts * sizeof(Value),
                 std::max<std::uint64_t>(1, traversal_cost(a[0].cost_size() * 2)))) {
    return cost_limit_error();
  }
  std::vector<Value> out;
  // A limit of 0 gives an empty list, not a list holding the whole text. The code below relies on
  // this being dealt with, as n - 1 would otherwise be negative.
  if (n == 0) return Value::list({});
  // An empty separator cuts between code points, so "héy" becomes three strings. An empty text
  // gives an empty list here, while with a separator it gives a list of one empty string.
  if (sep.empty()) {
    const auto rs = runes(s);
    for (std::size_t i = 0; i < rs.size(); ++i) {
      // One slot is left under the limit, so the rest of the text goes into it uncut. "abcd" with
      // a limit of 2 gives "a" and "bcd".
      if (n > 0 && static_cast<std::int64_t>(out.size()) == n - 1) {
        out.push_back(Value::string(join_runes(rs, i, rs.size())));
        break;
      }
      out.push_back(Value::string(std::string(rs[i])));
    }
    return Value::list(std::move(out));
  }
  std::size_t pos = 0;
  // Stops at n - 1 pieces, because the remainder pushed after the loop is the n-th. "a,b,c" with a
  // limit of 2 gives "a" and "b,c"; with a limit of 1 the loop does not run and the text stays
  // whole.
  while (n < 0 || static_cast<std::int64_t>(out.size()) < n - 1) {
    const std::size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) break;
    out.push_back(Value::string(std::string(s.substr(pos, at - pos))));
    pos = at + sep.size();
  }
  out.push_back(Value::string(std::string(s.substr(pos))));
  return Value::list(std::move(out));
}

// Goes through the list twice: first to check the elements and add up the sizes, then to copy.
// Thus a list that is too large or holds a non-string is refused before the output is allocated.
// An empty list gives an empty string.
Value join(Args a) {
  std::string out;
  const std::string_view sep = a.size() > 1 ? a[1].str() : "";
  {
    std::uint64_t bytes = 0, runes = 0;
    const std::size_t n = a[0].list_size();
    for (std::size_t i = 0; i < n; ++i) {
      const Value e = a[0].list_at(i);
      if (e.kind() != ValueKind::kString) return no_matching_overload();
      bytes += e.str().size();
      runes += e.cost_size();
    }
    // The guard matters for an empty list, where n - 1 would wrap round to a huge unsigned number.
    if (n > 1) {
      bytes += (n - 1) * sep.size();
      runes += (n - 1) * rune_count(sep);
    }
    if (!may_build(bytes, std::max<std::uint64_t>(1, traversal_cost(runes * 2)))) {
      return cost_limit_error();
    }
    out.reserve(bytes);
  }
  for (std::size_t i = 0; i < a[0].list_size(); ++i) {
    const Value e = a[0].list_at(i);
    if (e.kind() != ValueKind::kString) return no_matching_overload();
    if (i) out += sep;
    out += e.str();
  }
  return Value::string(std::move(out));
}

// Changes just the letters A to Z or a to z, whose two cases lie 32 apart in ASCII. Bytes of
// multi-byte UTF-8 sequences are above 127 and are left as they are, so "É" keeps its case.
Value ascii_case(Args a, bool upper) {
  std::string s(a[0].str());
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return Value::string(std::move(s));
}

// Wraps the text in double quotes and escapes the characters that have a short backslash form,
// among them the quote and the backslash. Other code points, including the remaining control
// characters, are copied unchanged.
Value quote(Args a) {
  std::string out = "\"";
  std::string_view s = a[0].str();
  while (!s.empty()) {
    auto r = gofmt::decode_rune(s);
    const char c = s[0];
    switch (r.rune) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // The error rune with a size of 1 marks a byte that is not valid UTF-8, and U+FFFD is
        // written in its place. A real U+FFFD in the text is three bytes long and goes through the
        // other branch, with the same output.
        if (r.rune == gofmt::kRuneError && r.size == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out += s.substr(0, r.size);
        }
    }
    (void)c;
    s.remove_prefix(r.size);
  }
  return Value::string(out + "\"");
}

// The text %s gives for a value.
std::optional<std::string> format_text(const Value& v) {
  // Calls itself for the contents of lists and maps. A value of a kind with no text form gives
  // nullopt, and one such value inside a container makes the whole container fail, so no partial
  // text gets out.
  switch (v.kind()) {
    case ValueKind::kString: return std::string(v.str());
    case ValueKind::kBytes: return std::string(v.str());
    case ValueKind::kBool: return v.as_bool() ? "true" : "false";
    case ValueKind::kInt: return std::to_string(v.as_int());
    case ValueKind::kUint: return std::to_string(v.as_uint());
    case ValueKind::kDouble: {
      const double d = v.as_double();
      // NaN and the infinities are spelled out here, and string_format() calls this function for
      // them in its number clauses, so that all clauses use the same words.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      return gofmt::format_float(d, 'g', -1);
    }
    case ValueKind::kNull: return "null";
    case ValueKind::kType: return v.type_name();
    case ValueKind::kTimestamp:
    case ValueKind::kDuration: {
      // Takes the text between the first quote and the last two characters, which close the quote
      // and the bracket. In a text shaped like duration("5s") the size is 14 and the quote is at
      // 9, so 14 - 9 - 3 = 2 characters remain: 5s.
      std::string s = debug_string(v);
      const auto q = s.find('"');
      return s.substr(q + 1, s.size() - q - 3);
    }
    case ValueKind::kList: {
      std::string s = "[";
      for (std::size_t i = 0; i < v.list_size(); ++i) {
        const Value e = v.list_at(i);
        auto t = format_text(e);
        if (!t) return std::nullopt;
        if (i) s += ", ";
        s += *t;
      }
      return s + "]";
    }
    case ValueKind::kMap: {
      std::vector<std::pair<std::string, std::string>> items;
      for (std::size_t i = 0; i < v.map_size(); ++i) {
        const Value k = v.map_key_at(i), e = v.map_value_at(i);
        auto kt = format_text(k);
        auto et = format_text(e);
        if (!kt || !et) return std::nullopt;
        items.emplace_back(*kt, *et);
      }
      // Entries are ordered by the text of their keys, so the output does not depend on the map's
      // own order. Integer keys are thus sorted as text too, with 10 ahead of 9.
      std::sort(items.begin(), items.end());
      std::string s = "{";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += items[i].first + ": " + items[i].second;
      }
      return s + "}";
    }
    default:
      return std::nullopt;
  }
}

// At least the bytes format_text() gives for a value, found without
// building it; texts of scalars are counted at their largest.
std::uint64_t format_size(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kString:
    case ValueKind::kBytes: return v.str().size();
    case ValueKind::kList: {
      // The 2 stands for the brackets, and each element adds 2 for its ", ". The first element has
      // no separator, so the sum is slightly over.
      std::uint64_t n = 2;
      for (std::size_t i = 0; i < v.list_size(); ++i) n += 2 + format_size(v.list_at(i));
      return n;
    }
    case ValueKind::kMap: {
      // As for lists, with 4 for each entry: two characters for ": " and two for ", ".
      std::uint64_t n = 2;
      for (std::size_t i = 0; i < v.map_size(); ++i) {
        n += 4 + format_size(v.map_key_at(i)) + format_size(v.map_value_at(i));
      }
      return n;
    }
    default: return 0;
  }
}

Value format_error(std::string m) { return Value::error("error during formatting: " + m); }

// Walks the format once and takes the next list element for each clause. Its steps are in a fixed
// order: read the precision, fetch the argument, check the size of what will be added, and then
// write it. Too few arguments are an error, while left-over ones are ignored.
Value string_format(Args a) {
  const std::string_view f = a[0].str();
  const Value& list = a[1];
  std::string out;
  std::size_t arg = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (++i >= f.size()) return format_error("unexpected end of format string");
    // A doubled percent sign is settled before any argument is fetched, so it uses none up.
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    // -1 means that no precision was written, and the number clauses then use 6. A dot without
    // digits means 0, so "%f" and "%.f" differ.
    int precision = -1;
    if (f[i] == '.') {
      precision = 0;
      while (++i < f.size() && f[i] >= '0' && f[i] <= '9')
        precision = std::min(precision * 10 + (f[i] - '0'), 1 << 30);
      if (i >= f.size()) return format_error("unexpected end of format string");
    }
    // The position is checked here because the format text alone decides how many arguments are
    // asked for. With one argument, "%s %s" fails on the second clause with index 1.
    if (arg >= list.list_size()) {
      return format_error("index " + std::to_string(arg) + " out of range");
    }
    const Value v = list.list_at(arg++);
    const std::string tn = type_name_of(v);
    {
      // What this clause adds, bounded before it is made: a text, a text's
      // hex digits, or a number's digits.
      std::uint64_t adds = f[i] == 's' ? format_size(v)
                           : f[i] == 'x' || f[i] == 'X' ? 2 * format_size(v) + 32
                                                        : 32;
      if (precision > 0) adds += static_cast<std::uint64_t>(precision) + 330;
      // Everything written so far is counted along with the new piece, so many small clauses are
      // held to the same limit as one large one.
      const std::uint64_t sofar = out.size() + adds;
      if (!may_build(sofar, std::max<std::uint64_t>(1, traversal_cost(a[0].cost_size() + sofar)))) {
        return cost_limit_error();
      }
    }
    switch (f[i]) {
      case 's': {
        auto t = format_text(v);
        if (!t) {
          return format_error(
              "string clause can only be used on strings, bools, bytes, ints, "
              "doubles, maps, lists, types, durations, and timestamps, was given " +
              tn);
        }
        out += *t;
        break;
      }
      case 'd':
        // Integers are printed in full. A double is taken only if it is NaN or infinite, and is
        // then printed as %s would print it; an ordinary one such as 1.5 is an error.
        if (v.kind() == ValueKind::kInt) out += std::to_string(v.as_int());
        else if (v.kind() == ValueKind::kUint) out += std::to_string(v.as_uint());
        else if (v.kind() == ValueKind::kDouble &&
                 (std::isnan(v.as_double()) || std::isinf(v.as_double())))
          out += *format_text(v);
        else return format_error("decimal clause can only be used on integers, was given " + tn);
        break;
      case 'f':
      case 'e': {
        double d;
        // Integers are accepted too and turned into doubles, which means that those beyond 2^53
        // may lose their last digits.
        if (v.kind() == ValueKind::kDouble) d = v.as_double();
        else if (v.kind() == ValueKind::kInt) d = static_cast<double>(v.as_int());
        else if (v.kind() == ValueKind::kUint) d = static_cast<double>(v.as_uint());
        else {
          return format_error(std::string(f[i] == 'f' ? "fixed-point" : "scientific") +
                              " clause can only be used on doubles, was given " + tn);
        }
        if (std::isnan(d) || std::isinf(d)) {
          out += *format_text(Value::floating(d));
        } else {
          out += gofmt::format_float(d, f[i], precision < 0 ? 6 : precision);
        }
        break;
      }
      case 'x':
      case 'X': {
        std::string h;
        static const char* kLower = "0123456789abcdef";
        static const char* kUpper = "0123456789ABCDEF";
        const char* digits = f[i] == 'x' ? kLower : kUpper;
        if (v.kind() == ValueKind::kInt || v.kind() == ValueKind::kUint) {
          // The sign is split off and the digits are made from the unsigned magnitude, so -255
          // gives "-ff" rather than a two's complement pattern. Subtracting from 0 in unsigned
          // arithmetic also works for the smallest int64, which has no positive counterpart.
          const bool neg = v.kind() == ValueKind::kInt && v.as_int() < 0;
          std::uint64_t u = v.kind() == ValueKind::kUint ? v.as_uint()
                            : neg ? 0 - static_cast<std::uint64_t>(v.as_int())
                                  : static_cast<std::uint64_t>(v.as_int());
          // The test comes after the body so that zero still yields one digit. Remainders come out
          // lowest digit first, which is why each is put in at the front.
          do {
            h.insert(h.begin(), digits[u % 16]);
            u /= 16;
          } while (u);
          if (neg) h = "-" + h;
        } else if (v.kind() == ValueKind::kString || v.kind() == ValueKind::kBytes) {
          // Strings and bytes are printed byte by byte, two digits each, so "é" gives "c3a9". The
          // unsigned loop variable keeps bytes above 127 from becoming negative indexes.
          for (unsigned char c : v.str()) {
            h += digits[c >> 4];
            h += digits[c & 15];
          }
        } else {
          return format_error(
              "only integers, byte buffers, and strings can be formatted as hex, was given " + tn);
        }
        out += h;
        break;
      }
      case 'o':
      case 'b': {
        const int base = f[i] == 'o' ? 8 : 2;
        // Booleans have a binary form, 1 or 0, but no octal one; with %o they fall through to the
        // error below.
        if (v.kind() == ValueKind::kBool && base == 2) {
          out += v.as_bool() ? "1" : "0";
          break;
        }
        if (v.kind() != ValueKind::kInt && v.kind() != ValueKind::kUint) {
          return format_error(
              base == 8 ? "octal clause can only be used on integers, was given " + tn
                        : "only integers and bools can be formatted as binary, was given " + tn);
        }
        // Sign and magnitude are handled as in the hex clause, so -5 in binary is "-101".
        const bool neg = v.kind() == ValueKind::kInt && v.as_int() < 0;
        std::uint64_t u = v.kind() == ValueKind::kUint ? v.as_uint()
                          : neg ? 0 - static_cast<std::uint64_t>(v.as_int())
                                : static_cast<std::uint64_t>(v.as_int());
        std::string s;
        do {
          s.insert(s.begin(), static_cast<char>('0' + u % base));
          u /= base;
        } while (u);
        out += (neg ? "-" : "") + s;
        break;
      }
      default:
        return format_error("unrecognized formatting clause \"" + std::string(1, f[i]) + "\"");
    }
  }
  return Value::string(std::move(out));
}

// ---- lists ----

Value list_sorted(Args a) {
  // Compares neighbours, which is enough because order carries over from pair to pair. Equal
  // neighbours count as sorted, and lists of none or one are sorted without any comparison. The
  // first descending pair ends the walk, so a later pair that cannot be compared goes unnoticed.
  for (std::size_t i = 1; i < a[0].list_size(); ++i) {
    auto c = compare(a[0].list_at(i - 1), a[0].list_at(i));
    if (!c) return no_matching_overload();
    if (*c > 0) return Value::boolean(false);
  }
  return Value::boolean(true);
}

Value list_sum(Args a) {
  const std::size_t n = a[0].list_size();
  // With no element to show the type, the sum of an empty list is the integer 0, whatever the
  // list's declared element type.
  if (n == 0) return Value::integer(0);
  // The running total starts from the first element, whose kind then fixes the kind of the sum. A
  // later element of another kind is an error, even where both are numbers.
  Value acc = a[0].list_at(0);
  for (std::size_t i = 1; i < n; ++i) {
    const Value x = a[0].list_at(i);
    if (x.kind() != acc.kind()) return no_matching_overload();
    switch (acc.kind()) {
      case ValueKind::kInt: {
        std::int64_t r;
        // Signed overflow is undefined in C++, so the builtin does the addition and tells whether
        // it fitted. The sum is checked after each element, so a total that leaves the range
        // midway fails even if later elements would bring it back.
        if (__builtin_add_overflow(acc.as_int(), x.as_int(), &r))
          return Value::error("integer overflow");
        acc = Value::integer(r);
        break;
      }
      case ValueKind::kUint: {
        std::uint64_t r;
        if (__builtin_add_overflow(acc.as_uint(), x.as_uint(), &r))
          return Value::error("unsigned integer overflow");
        acc = Value::uinteger(r);
        break;
      }
      case ValueKind::kDouble:
        acc = Value::floating(acc.as_double() + x.as_double());
        break;
      case ValueKind::kDuration: {
        std::int64_t r;
        if (__builtin_add_overflow(acc.duration_nanos(), x.duration_nanos(), &r))
          return Value::error("integer overflow");
        acc = Value::duration(r);
        break;
      }
      default:
        return no_matching_overload();
    }
  }
  return acc;
}

// One body for both min and max. Max is known at compile time, and each form can be registered as
// a plain function pointer.
template <bool Max>
Value list_extreme(Args a) {
  const std::size_t n = a[0].list_size();
  if (n == 0) return Value::error(std::string(Max ? "max" : "min") + " called on empty list");
  Value best = a[0].list_at(0);
  for (std::size_t i = 1; i < n; ++i) {
    const Value x = a[0].list_at(i);
    auto c = compare(x, best);
    if (!c) return no_matching_overload();
    // The comparison is strict, so among equal elements the first one is kept. That can be seen
    // when equal values differ in type, such as 1 and 1.0.
    if (Max ? *c > 0 : *c < 0) best = x;
  }
  return best;
}

Value list_index_of(Args a) {
  for (std::size_t i = 0; i < a[0].list_size(); ++i) {
    const Value e = equals(a[0].list_at(i), a[1]);
    // equals() gives a Value that need not be a boolean. Anything other than a true boolean counts
    // as not equal, so an element that cannot be compared is passed over instead of ending the
    // search.
    if (e.kind() == ValueKind::kBool && e.as_bool())
      return Value::integer(static_cast<std::int64_t>(i));
  }
  return Value::integer(-1);
}

Value list_last_index_of(Args a) {
  // The decrement is part of the condition, so the body sees size - 1 down to 0. An unsigned index
  // tested with i >= 0 would never stop.
  for (std::size_t i = a[0].list_size(); i-- > 0;) {
    const Value e = equals(a[0].list_at(i), a[1]);
    if (e.kind() == ValueKind::kBool && e.as_bool())
      return Value::integer(static_cast<std::int64_t>(i));
  }
  return Value::integer(-1);
}

// The cost functions from here on get the arguments and the result of a call. Each gives at least
// 1, so that a call on an empty value still costs something. This one charges a list's size in
// full, without the scaling that traversal_cost() applies to texts.
std::uint64_t cost_list_traversal(Args a, const Value&) {
  return std::max<std::uint64_t>(1, a[0].cost_size());
}
std::uint64_t cost_string(Args a, const Value&) {
  return std::max<std::uint64_t>(1, traversal_cost(a[0].cost_size()));
}
std::uint64_t cost_string_twice(Args a, const Value&) {
  return std::max<std::uint64_t>(1, traversal_cost(a[0].cost_size() * 2));
}
// Counts the result as well as the input, for functions such as replace() whose output may be far
// longer than the text they read.
std::uint64_t cost_build(Args a, const Value& r) {
  return std::max<std::uint64_t>(1, traversal_cost(a[0].cost_size() + r.cost_size()));
}
std::uint64_t cost_join(Args, const Value& r) {
  return std::max<std::uint64_t>(1, traversal_cost(r.cost_size() * 2));
}
std::uint64_t cost_regex(Args a, const Value&) {
  // The text's cost and the pattern's cost are scaled apart and multiplied, as matching time grows
  // with both. A text of 50 and a pattern of 10 give ceil(5.1) = 6 and ceil(2.5) = 3, so 18. The
  // added 1 keeps an empty text from making the product 0.
  const auto s =
      static_cast<std::uint64_t>(std::ceil((1.0 + static_cast<double>(a[0].cost_size())) * 0.1));
  const auto r =
      static_cast<std::uint64_t>(std::ceil(static_cast<double>(a[1].cost_size()) * 0.25));
  return std::max<std::uint64_t>(1, s * r);
}
std::uint64_t cost_sets(Args a, const Value&) {
  // The set functions compare elements pairwise in nested loops, so the work grows with the
  // product of the two sizes.
  return std::max<std::uint64_t>(1, a[0].cost_size() * a[1].cost_size());
}

// ---- regular expressions ----

Value regex_find(Args a) {
  std::string err;
  auto re = compiled_regex(a[1].str(), &err);
  if (!re) return Value::error(err);
  const std::string_view s = a[0].str();
  re2::StringPiece m;
  if (!re->Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), re2::RE2::UNANCHORED, &m, 1)) {
    // No match gives an empty string, not an error, so a caller cannot tell it from a pattern that
    // matched nothing at all.
    return Value::string("");
  }
  return Value::string(std::string(m.data(), m.size()));
}

// Collects the matches from left to right without overlap. A negative or absent limit means all of
// them, and 0 gives an empty list. For "a*" on "baa" the result is "" and "aa": the empty match at
// the end touches the previous one and is dropped.
Value regex_find_all(Args a) {
  std::string err;
  auto re = compiled_regex(a[1].str(), &err);
  if (!re) return Value::error(err);
  const std::int64_t limit = a.size() > 2 ? a[2].as_int() : -1;
  const std::string_view s = a[0].str();
  std::vector<Value> out;
  std::size_t pos = 0;
  std::size_t prev_end = std::string_view::npos;
  while (pos <= s.size() && (limit < 0 || static_cast<std::int64_t>(out.size()) < limit)) {
    re2::StringPiece m;
    // The whole text is passed with a start offset, not a shortened copy. Thus "^" does not match
    // again in the middle, and word boundaries still take the preceding character into account.
    if (!re->Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), re2::RE2::UNANCHORED, &m,
                   1))
      break;
    const std::size_t start = static_cast<std::size_t>(m.data() - s.data());
    const std::size_t end = start + m.size();
    // As Go: an empty match right after the previous match is not reported.
    if (!(m.empty() && start == prev_end))
      out.push_back(Value::string(std::string(m.data(), m.size())));
    // Recorded for skipped matches as well. It begins as npos, which no start can equal, so an
    // empty match at position 0 is reported.
    prev_end = end;
    // An empty match leaves the position where it was, so the search would find it for ever.
    // Moving on by one whole code point avoids that and keeps the next start off the middle of a
    // UTF-8 sequence. At the end of the text there is nothing left to step over.
    if (m.empty()) {
      if (start >= s.size()) break;
      pos = start + gofmt::decode_rune(s.substr(start)).size;
    } else {
      pos = end;
    }
  }
  return Value::list(std::move(out));
}

// ---- URLs ----

struct Url final : Opaque {
  RequestUri uri;
  std::string_view type_name() const override { return kURLType; }
  bool equals(const Opaque& o) const override {
    // The cast is unchecked, so `o` must already be known to be a Url. The fields are compared
    // exactly as they are held, with no normalising at this point.
    const RequestUri& u = static_cast<const Url&>(o).uri;
    return uri.scheme == u.scheme && uri.opaque == u.opaque && uri.host == u.host &&
           uri.raw_path == u.raw_path && uri.raw_query == u.raw_query;
  }
};

// The pointer is used without a test, so the value must hold a Url. The overloads below ensure
// this by declaring their argument with the same type name that Url reports. quantity_of(),
// ip_of() and cidr_of() work in the same way.
const RequestUri& url_of(const Value& v) { return v.opaque_as<Url>()->uri; }

std::string_view hostname(const RequestUri& u) {
  std::string_view h = u.host;
  // An IPv6 host is written in brackets and has colons of its own, so the port's colon cannot be
  // searched for directly. "[::1]:8080" gives "::1" here and "8080" from port().
  if (h.starts_with("[")) {
    const auto close = h.find(']');
    return h.substr(1, close - 1);
  }
  const auto colon = h.rfind(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

std::string_view port(const RequestUri& u) {
  std::string_view h = u.host;
  if (h.starts_with("[")) {
    const auto close = h.find(']');
    h = h.substr(close + 1);
    // After the closing bracket there is either a colon and the port or nothing, and in the latter
    // case the port is empty.
    return h.starts_with(":") ? h.substr(1) : std::string_view();
  }
  const auto colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : h.substr(colon + 1);
}

// Turns "+" into a space and %XX into the byte it stands for, so "a+b%21" becomes "a b!". A
// percent sign without two hex digits after it is kept as it is rather than rejected.
std::string unescape_query(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 1 &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Groups the values by key, so "a=1&b&a=2" gives a with "1" and "2", and b with one empty string.
// Keys keep the order in which they first appear, and values keep their order within a key. Keys
// are looked up one after another.
Value url_query(Args a) {
  const RequestUri& u = url_of(a[0]);
  std::vector<std::pair<std::string, std::vector<Value>>> groups;
  std::string_view q = u.raw_query;
  while (!q.empty()) {
    // The query is cut at "&" and "=" before anything is unescaped. An encoded %26 or %3D
    // therefore stays part of its key or value and does not act as a separator.
    const auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", are skipped, and so is a piece with a semicolon in it; the
    // rest of the query is still read.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Splits at the first "=", so a value may contain more of them. With none, eq is npos, which
    // makes the whole piece the key.
    const auto eq = part.find('=');
    const std::string k = unescape_query(part.substr(0, eq));
    const std::string v = eq == std::string_view::npos ? "" : unescape_query(part.substr(eq + 1));
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == k; });
    if (it == groups.end()) {
      groups.emplace_back(k, std::vector<Value>{});
      it = groups.end() - 1;
    }
    it->second.push_back(Value::string(v));
  }
  std::vector<std::pair<Value, Value>> entries;
  for (auto& g : groups)
    entries.emplace_back(Value::string(g.first), Value::list(std::move(g.second)));
  return Value::map(std::move(entries));
}

// ---- quantities ----

struct QuantityValue final : Opaque {
  kube::Quantity q;
  std::string_view type_name() const override { return kQuantityType; }
  bool equals(const Opaque& o) const override {
    return q == static_cast<const QuantityValue&>(o).q;
  }
};

const kube::Quantity& quantity_of(const Value& v) { return v.opaque_as<QuantityValue>()->q; }

// Wraps a quantity in a fresh shared object that is handed to the Value, so arithmetic gives new
// values and leaves its operands alone.
Value make_quantity(kube::Quantity q) {
  auto p = std::make_shared<QuantityValue>();
  p->q = std::move(q);
  return Value::opaque(std::move(p));
}

__extension__ typedef __int128 I128;

// The value scaled to `exp` (which must not exceed the quantity's exponent);
// nullopt when it does not fit.
std::optional<I128> scaled(const kube::Quantity& q, int exp) {
  // The sign is held apart from the mantissa, so a negative number here does not mean a negative
  // quantity: it means that the mantissa was too large for a signed 128-bit integer.
  I128 m = static_cast<I128>(q.mantissa());
  if (m < 0) return std::nullopt;
  for (int e = q.exponent(); e > exp; --e) {
    // Tested before multiplying, so that the product stays within 2^120 and the signed type cannot
    // overflow in this loop. A quantity with mantissa 2 and exponent 0, scaled to -3, becomes
    // 2000.
    if (m > (static_cast<I128>(1) << 120) / 10) return std::nullopt;
    m *= 10;
  }
  return q.negative() ? -m : m;
}

// Gives the nearest plain double, with whatever rounding that brings. A mantissa of 1500 with
// exponent -3 gives 1.5.
double approx(const kube::Quantity& q) {
  const double m = static_cast<double>(q.mantissa());
  return (q.negative() ? -m : m) * std::pow(10.0, q.exponent());
}

int quantity_compare(const kube::Quantity& a, const kube::Quantity& b) {
  // Both sides are brought to the smaller exponent, since scaling down multiplies and so loses
  // nothing. Comparing 1500 at exponent -3 with 2 at exponent 0 becomes 1500 against 2000, giving
  // -1.
  const int e = std::min(a.exponent(), b.exponent());
  auto x = scaled(a, e), y = scaled(b, e);
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  // If either side does not fit in 128 bits, doubles decide instead. Comparison therefore gives an
  // answer even where quantity_add() reports an overflow, but values very close together may then
  // come out as equal.
  const double dx = approx(a), dy = approx(b);
  return dx < dy ? -1 : (dx > dy ? 1 : 0);
}

// Adds or subtracts exactly on the common smaller exponent, and fails instead of rounding when an
// operand cannot be scaled that far. The result takes its format from the left operand, so a + b
// and b + a may be printed differently.
Value quantity_add(const kube::Quantity& a, const kube::Quantity& b, bool subtract) {
  const int e = std::min(a.exponent(), b.exponent());
  auto x = scaled(a, e), y = scaled(b, e);
  if (!x || !y) return Value::error("quantity overflow");
  const I128 r = subtract ? *x - *y : *x + *y;
  const bool neg = r < 0;
  return make_quantity(kube::Quantity::from_parts(
      neg, static_cast<kube::QuantityMantissa>(neg ? -r : r), e, a.format()));
}

kube::Quantity quantity_from_int(std::int64_t i, kube::Quantity::Format f) {
  // Splits the integer into sign and magnitude, as from_parts() takes them. The unsigned
  // subtraction also copes with the smallest int64.
  const bool neg = i < 0;
  const std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  return kube::Quantity::from_parts(neg, u, 0, f);
}

std::optional<std::int64_t> quantity_int(const kube::Quantity& q) {
  if (q.exponent() < 0) {
    I128 m = static_cast<I128>(q.mantissa());
    // Takes off the decimal places one digit at a time and gives up at the first digit that is not
    // zero. 3000 at exponent -3 ends as 3, while 2500 goes to 250 and 25 and then stops with a
    // remainder of 5.
    for (int e = q.exponent(); e < 0; ++e) {
      if (m % 10 != 0) return std::nullopt;
      m /= 10;
    }
    if (m > INT64_MAX) return std::nullopt;
    return q.negative() ? -static_cast<std::int64_t>(m) : static_cast<std::int64_t>(m);
  }
  // With no decimal places the value is whole by nature, so the one question left is whether it
  // fits in 64 bits.
  auto s = scaled(q, 0);
  if (!s || *s > INT64_MAX || *s < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(*s);
}

// ---- IP addresses and CIDR ranges ----

struct IpAddr {
  bool v4 = true;
  // Bytes in network order. An IPv4 address uses the first four and leaves the others at zero;
  // `v4` tells how many count.
  unsigned char b[16] = {};
  bool operator==(const IpAddr& o) const {
    return v4 == o.v4 && std::memcmp(b, o.b, v4 ? 4 : 16) == 0;
  }
};

struct IpValue final : Opaque {
  IpAddr ip;
  std::string_view type_name() const override { return kIPType; }
  bool equals(const Opaque& o) const override { return ip == static_cast<const IpValue&>(o).ip; }
};

struct CidrValue final : Opaque {
  IpAddr ip;
  int prefix = 0;
  std::string_view type_name() const override { return kCIDRType; }
  bool equals(const Opaque& o) const override {
    const auto& c = static_cast<const CidrValue&>(o);
    return ip == c.ip && prefix == c.prefix;
  }
};

// A textual IP address, strictly: dotted quads without leading zeros, or IPv6
// without a zone; IPv4-mapped IPv6 addresses are refused as Kubernetes does.
std::optional<IpAddr> parse_ip(std::string_view s) {
  IpAddr a;
  const std::string str(s);
  // Without a colon the text can only be IPv4. That branch is parsed by hand, so the exact form
  // accepted does not depend on the system's own parser.
  if (s.find(':') == std::string_view::npos) {
    int parts = 0;
    std::size_t pos = 0;
    while (parts < 4) {
      std::size_t end = pos;
      while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
      // Each part needs one to three digits, and a leading zero is allowed only for "0" itself, as
      // some parsers read 010 as octal. The length limit also means that stoi below cannot
      // overflow.
      if (end == pos || end - pos > 3 || (end - pos > 1 && s[pos] == '0')) return std::nullopt;
      const int v = std::stoi(std::string(s.substr(pos, end - pos)));
      if (v > 255) return std::nullopt;
      a.b[parts++] = static_cast<unsigned char>(v);
      // The first three parts must be followed by a dot and the fourth by the end of the text, so
      // "1.2.3" and "1.2.3.4.5" both fail.
      if (parts < 4) {
        if (end >= s.size() || s[end] != '.') return std::nullopt;
        pos = end + 1;
      } else if (end != s.size()) {
        return std::nullopt;
      }
    }
    return a;
  }
  if (s.find('%') != std::string_view::npos) return std::nullopt;
  a.v4 = false;
  if (inet_pton(AF_INET6, str.c_str(), a.b) != 1) return std::nullopt;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.b, kMapped, 12) == 0) return std::nullopt;
  return a;
}

// The system's usual short form, which for IPv6 means lower case with a run of zeros shortened to
// "::". The buffer has room to spare, the longest IPv6 text being 45 characters.
std::string ip_text(const IpAddr& a) {
  char buf[64];
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.b, buf, sizeof buf);
  return buf;
}

IpAddr mask(IpAddr a, int prefix) {
  const int bytes = a.v4 ? 4 : 16;
  for (int i = 0; i < bytes; ++i) {
    // How many leading bits of byte i belong to the prefix. For a /20, bytes 0 and 1 keep 8 bits,
    // byte 2 keeps 20 - 16 = 4 and is masked with 0xF0, and byte 3 keeps none. The cast drops the
    // bits shifted above the byte.
    const int keep = std::clamp(prefix - 8 * i, 0, 8);
    a.b[i] &= static_cast<unsigned char>(0xFF << (8 - keep));
  }
  return a;
}

std::optional<std::pair<IpAddr, int>> parse_cidr(std::string_view s) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(s.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view p = s.substr(slash + 1);
  if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
  // stoi would accept a sign or leading spaces and stop quietly at a letter, so every character is
  // checked beforehand.
  for (char c : p) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const int prefix = std::stoi(std::string(p));
  if (prefix > (ip->v4 ? 32 : 128)) return std::nullopt;
  return std::make_pair(*ip, prefix);
}

Value make_ip(IpAddr a) {
  auto v = std::make_shared<IpValue>();
  v->ip = a;
  return Value::opaque(std::move(v));
}

Value make_cidr(IpAddr a, int prefix) {
  auto v = std::make_shared<CidrValue>();
  v->ip = a;
  v->prefix = prefix;
  return Value::opaque(std::move(v));
}

const IpAddr& ip_of(const Value& v) { return v.opaque_as<IpValue>()->ip; }
const CidrValue& cidr_of(const Value& v) { return *v.opaque_as<CidrValue>(); }

bool cidr_contains(const CidrValue& c, const IpAddr& ip) {
  return c.ip.v4 == ip.v4 && mask(ip, c.prefix) == mask(c.ip, c.prefix);
}

// Lists may mix IPv4 and IPv6 ranges, since cidr_contains() turns down those of the other family.
// The parse result is used unchecked, so the ranges passed in must be well-formed literals.
bool ip_in(const IpAddr& a, std::initializer_list<std::pair<const char*, int>> nets) {
  for (const auto& [net, prefix] : nets) {
    auto c = parse_cidr(std::string(net) + "/" + std::to_string(prefix));
    CidrValue cv;
    cv.ip = c->first;
    cv.prefix = c->second;
    if (cidr_contains(cv, a)) return true;
  }
  return false;
}

}  // namespace

void add_kubernetes_libraries(Env& env) {
  // Short names for the types in the signatures below. Each overload is given its id, argument
  // types, result type, function and, where present, a cost function. The functions rely on the
  // declared types and read their arguments without testing the kind.
  const TypeRef I = types::integer(), D = types::floating(), S = types::string(),
                L = types::boolean(), LA = types::list(type_param_a()), LS = types::list(S),
                Dyn = types::dyn();
  // strings
  env.add_function("charAt", {member("string_char_at_int", {S, I}, S, +[](Args a) {
    const auto r = runes(a[0].str());
    const std::int64_t i = a[1].as_int();
    if (i < 0 || i > static_cast<std::int64_t>(r.size())) return index_error(i);
    // The position just after the last character is allowed and gives an empty string; anything
    // further out is an error.
    if (i == static_cast<std::int64_t>(r.size())) return Value::string("");
    return Value::string(std::string(r[static_cast<std::size_t>(i)])); }, cost_string)});
  env.add_function(
      "indexOf",
      {member("string_index_of_string", {S, S}, I, index_of, cost_string),
       member("string_index_of_string_int", {S, S, I}, I, index_of, cost_string),
       member("list_index_of", {LA, type_param_a()}, I, list_index_of, cost_list_traversal)});
  env.add_function(
      "lastIndexOf",
      {member("string_last_index_of_string", {S, S}, I, last_index_of, cost_string),
       member("string_last_index_of_string_int", {S, S, I}, I, last_index_of, cost_string),
       member("list_last_index_of", {LA, type_param_a()}, I, list_last_index_of,
              cost_list_traversal)});
  env.add_function("lowerAscii", {member(
                                     "string_lower_ascii", {S}, S,
                                     +[](Args a) { return ascii_case(a, false); }, cost_string)});
  env.add_function("upperAscii", {member(
                                     "string_upper_ascii", {S}, S,
                                     +[](Args a) { return ascii_case(a, true); }, cost_string)});
  env.add_function(
      "replace",
      {member("string_replace_string_string", {S, S, S}, S, replace, cost_build),
       member("string_replace_string_string_int", {S, S, S, I}, S, replace, cost_build)});
  env.add_function("split",
                   {member("string_split_string", {S, S}, LS, split, cost_string_twice),
                    member("string_split_string_int", {S, S, I}, LS, split, cost_string_twice)});
  env.add_function("substring",
                   {member("string_substring_int", {S, I}, S, substring, cost_string),
                    member("string_substring_int_int", {S, I, I}, S, substring, cost_string)});
  env.add_function("trim", {member("string_trim", {S}, S, trim, cost_string)});
  env.add_function("join", {member("list_join", {LS}, S, join, cost_join),
                            member("list_join_string", {LS, S}, S, join, cost_join)});
  env.add_function("strings.quote", {global("strings_quote", {S}, S, quote, cost_string)});
  env.add_function("format",
                   {member("string_format", {S, types::list(Dyn)}, S, string_format, cost_build)});

  // lists
  env.add_function("isSorted",
                   {member("list_is_sorted", {LA}, L, list_sorted, cost_list_traversal)});
  env.add_function("sum",
                   {member("list_sum", {LA}, type_param_a(), list_sum, cost_list_traversal)});
  env.add_function(
      "min", {member("list_min", {LA}, type_param_a(), list_extreme<false>, cost_list_traversal)});
  env.add_function(
      "max", {member("list_max", {LA}, type_param_a(), list_extreme<true>, cost_list_traversal)});

  // regular expressions
  env.add_function("find", {member("string_find_string", {S, S}, S, regex_find, cost_regex)});
  env.add_function(
      "findAll", {member("string_find_all_string", {S, S}, LS, regex_find_all, cost_regex),
                  member("string_find_all_string_int", {S, S, I}, LS, regex_find_all, cost_regex)});

  // sets
  auto contains_all = +[](const Value& a, const Value& b) {
    // True if every element of `b` occurs somewhere in `a`. An empty `b` is contained in any list,
    // and duplicates make no difference: [1, 2] contains [2, 2].
    for (std::size_t i = 0; i < b.list_size(); ++i) {
      bool found = false;
      const Value x = b.list_at(i);
      for (std::size_t j = 0; j < a.list_size() && !found; ++j) {
        const Value e = equals(a.list_at(j), x);
        found = e.kind() == ValueKind::kBool && e.as_bool();
      }
      if (!found) return false;
    }
    return true;
  };
  // The functions below must be captureless lambdas to become plain function pointers. A static
  // can be named inside them without a capture, which an ordinary local variable could not.
  static decltype(contains_all) s_contains_all = contains_all;
  env.add_function("sets.contains", {global("list_sets_contains_list", {LA, LA}, L, +[](Args a) {
    return Value::boolean(s_contains_all(a[0], a[1])); }, cost_sets)});
  env.add_function("sets.equivalent", {global(
                                          "list_sets_equivalent_list", {LA, LA}, L,
                                          +[](Args a) {
                                            // Containment in both directions means the same set of
                                            // elements, whatever the order or repetition: [1, 1,
                                            // 2] is equivalent to [2, 1].
                                            return Value::boolean(s_contains_all(a[0], a[1]) &&
                                                                  s_contains_all(a[1], a[0]));
                                          },
                                          cost_sets)});
  env.add_function("sets.intersects", {global(
                                          "list_sets_intersects_list", {LA, LA}, L,
                                          +[](Args a) {
                                            for (std::size_t i = 0; i < a[1].list_size(); ++i) {
                                              const Value x = a[1].list_at(i);
                                              for (std::size_t j = 0; j < a[0].list_size(); ++j) {
                                                const Value e = equals(a[0].list_at(j), x);
                                                if (e.kind() == ValueKind::kBool && e.as_bool())
                                                  return Value::boolean(true);
                                              }
                                            }
                                            return Value::boolean(false);
                                          },
                                          cost_sets)});

  // URLs
  const TypeRef URL = types::opaque(std::string(kURLType));
  env.add_function("url", {global("string_to_url", {S}, URL, +[](Args a) {
    auto u = parse_url(a[0].str());
    if (u.index() != 0)
      return Value::error("URL parse error during conversion from string: " +
                          std::get<std::string>(u));
    auto v = std::make_shared<Url>();
    v->uri = std::move(std::get<RequestUri>(u));
    return Value::opaque(std::move(v)); }, cost_string)});
  env.add_function("isURL", {global("is_url_string", {S}, L, +[](Args a) {
    return Value::boolean(parse_request_uri(a[0].str()).index() == 0); }, cost_string)});
  env.add_function("getScheme", {member(
                                    "url_get_scheme", {URL}, S,
                                    +[](Args a) { return Value::string(url_of(a[0]).scheme); })});
  env.add_function("getHost", {member(
                                  "url_get_host", {URL}, S,
                                  +[](Args a) { return Value::string(url_of(a[0]).host); })});
  env.add_function("getHostname", {member(
                                      "url_get_hostname", {URL}, S, +[](Args a) {
                                        return Value::string(std::string(hostname(url_of(a[0]))));
                                      })});
  env.add_function("getPort", {member(
                                  "url_get_port", {URL}, S, +[](Args a) {
                                    return Value::string(std::string(port(url_of(a[0]))));
                                  })});
  env.add_function("getEscapedPath", {member(
                                         "url_get_escaped_path", {URL}, S, +[](Args a) {
                                           return Value::string(escaped_path(url_of(a[0])));
                                         })});
  env.add_function("getQuery", {member("url_get_query", {URL}, types::map(S, LS), url_query)});

  // quantities
  const TypeRef Q = types::opaque(std::string(kQuantityType));
  env.add_function("quantity", {global("string_to_quantity", {S}, Q, +[](Args a) {
    auto q = kube::Quantity::parse(a[0].str());
    if (!q) return Value::error(q.error().message());
    return make_quantity(std::move(*q)); }, cost_string)});
  env.add_function("isQuantity", {global("is_quantity_string", {S}, L, +[](Args a) {
    return Value::boolean(kube::Quantity::parse(a[0].str()).has_value()); }, cost_string)});
  env.add_function("sign", {member("quantity_sign", {Q}, I, +[](Args a) {
    const auto& q = quantity_of(a[0]);
    // Zero is tested before the sign, so a zero that carries a minus sign still gives 0.
    return Value::integer(q.is_zero() ? 0 : (q.negative() ? -1 : 1)); })});
  env.add_function("isInteger", {member("quantity_is_integer", {Q}, L, +[](Args a) {
    return Value::boolean(quantity_int(quantity_of(a[0])).has_value()); })});
  env.add_function("asInteger", {member("quantity_get_int", {Q}, I, +[](Args a) {
    auto i = quantity_int(quantity_of(a[0]));
    if (!i) return Value::error("cannot convert value to integer");
    return Value::integer(*i); })});
  env.add_function("asApproximateFloat", {member("quantity_get_float", {Q}, D, +[](Args a) {
    return Value::floating(approx(quantity_of(a[0]))); })});
  env.add_function("isLessThan", {member("quantity_less", {Q, Q}, L, +[](Args a) {
    return Value::boolean(quantity_compare(quantity_of(a[0]), quantity_of(a[1])) < 0); })});
  env.add_function("isGreaterThan", {member("quantity_greater", {Q, Q}, L, +[](Args a) {
    return Value::boolean(quantity_compare(quantity_of(a[0]), quantity_of(a[1])) > 0); })});
  env.add_function("compareTo", {member("quantity_compare", {Q, Q}, I, +[](Args a) {
    return Value::integer(quantity_compare(quantity_of(a[0]), quantity_of(a[1]))); })});
  env.add_function(
      "add",
      {member(
           "quantity_add", {Q, Q}, Q,
           +[](Args a) { return quantity_add(quantity_of(a[0]), quantity_of(a[1]), false); }),
       member(
           "quantity_add_int", {Q, I}, Q, +[](Args a) {
             const auto& q = quantity_of(a[0]);
             // The integer becomes a quantity with exponent 0 and takes over the format of `q`, so
             // the same exact addition and overflow check apply as for two quantities.
             return quantity_add(q, quantity_from_int(a[1].as_int(), q.format()), false);
           })});
  env.add_function(
      "sub", {member(
                  "quantity_sub", {Q, Q}, Q,
                  +[](Args a) { return quantity_add(quantity_of(a[0]), quantity_of(a[1]), true); }),
              member(
                  "quantity_sub_int", {Q, I}, Q, +[](Args a) {
                    const auto& q = quantity_of(a[0]);
                    return quantity_add(q, quantity_from_int(a[1].as_int(), q.format()), true);
                  })});

  // IP addresses and CIDR ranges
  const TypeRef IP = types::opaque(std::string(kIPType)),
                CIDR = types::opaque(std::string(kCIDRType));
  env.add_function("ip", {
      global("string_to_ip", {S}, IP, +[](Args a) {
        auto ip = parse_ip(a[0].str());
        if (!ip)
          return Value::error("IP Address '" + std::string(a[0].str()) +
                              "' parse error during conversion from string");
        return make_ip(*ip); }, cost_string),
      member("cidr_ip", {CIDR}, IP, +[](Args a) { return make_ip(cidr_of(a[0]).ip); })});
  env.add_function(
      "isIP",
      {global(
          "is_ip", {S}, L, +[](Args a) { return Value::boolean(parse_ip(a[0].str()).has_value()); },
          cost_string)});
  env.add_function("ip.isCanonical", {global("ip_is_canonical", {S}, L, +[](Args a) {
    auto ip = parse_ip(a[0].str());
    if (!ip)
      return Value::error("IP Address '" + std::string(a[0].str()) +
                          "' parse error during conversion from string");
    // The address is canonical if printing it again gives the same text, so "::1" is and "0:0::1"
    // is not. For IPv4 the strict parser accepts just one spelling, so any address it takes is
    // canonical.
    return Value::boolean(ip_text(*ip) == a[0].str()); }, cost_string)});
  env.add_function("family", {member(
                                 "ip_family", {IP}, I,
                                 +[](Args a) { return Value::integer(ip_of(a[0]).v4 ? 4 : 6); })});
  env.add_function("isUnspecified", {member("ip_is_unspecified", {IP}, L, +[](Args a) {
    const IpAddr& ip = ip_of(a[0]);
    IpAddr zero;
    zero.v4 = ip.v4;
    return Value::boolean(ip == zero); })});
  env.add_function("isLoopback", {member("ip_is_loopback", {IP}, L, +[](Args a) {
    return Value::boolean(ip_in(ip_of(a[0]), {{"127.0.0.0", 8}, {"::1", 128}})); })});
  env.add_function(
      "isLinkLocalMulticast",
      {member(
          "ip_is_link_local_multicast", {IP}, L, +[](Args a) {
            return Value::boolean(ip_in(ip_of(a[0]), {{"224.0.0.0", 24}, {"ff02::", 16}}));
          })});
  env.add_function("isLinkLocalUnicast", {member("ip_is_link_local_unicast", {IP}, L, +[](Args a) {
    return Value::boolean(ip_in(ip_of(a[0]), {{"169.254.0.0", 16}, {"fe80::", 10}})); })});
  env.add_function("isGlobalUnicast", {member(
                                          "ip_is_global_unicast", {IP}, L, +[](Args a) {
                                            const IpAddr& ip = ip_of(a[0]);
                                            IpAddr zero;
                                            zero.v4 = ip.v4;
                                            const bool broadcast = ip.v4 && ip.b[0] == 255 &&
                                                                   ip.b[1] == 255 &&
                                                                   ip.b[2] == 255 && ip.b[3] == 255;
                                            return Value::boolean(!(ip == zero) && !broadcast &&
                                                                  !ip_in(ip, {{"127.0.0.0", 8},
                                                                              {"::1", 128},
                                                                              {"224.0.0.0", 4},
                                                                              {"ff00::", 8},
                                                                              {"169.254.0.0", 16},
                                                                              {"fe80::", 10}}));
                                          })});
  env.add_function("cidr", {global("string_to_cidr", {S}, CIDR, +[](Args a) {
    auto c = parse_cidr(a[0].str());
    if (!c)
      return Value::error("network address parse error during conversion from string: " +
                          std::string(a[0].str()));
    return make_cidr(c->first, c->second); }, cost_string)});
  env.add_function("isCIDR",
                   {global(
                       "is_cidr", {S}, L,
                       +[](Args a) { return Value::boolean(parse_cidr(a[0].str()).has_value()); },
                       cost_string)});
  env.add_function(
      "containsIP",
      {member(
           "cidr_contains_ip_ip", {CIDR, IP}, L,
           +[](Args a) { return Value::boolean(cidr_contains(cidr_of(a[0]), ip_of(a[1]))); }),
       member(
           "cidr_contains_ip_string", {CIDR, S}, L, +[](Args a) {
             auto ip = parse_ip(a[1].str());
             if (!ip)
               return Value::error("IP Address '" + std::string(a[1].str()) +
                                   "' parse error during conversion from string");
             return Value::boolean(cidr_contains(cidr_of(a[0]), *ip));
           })});
  env.add_function("containsCIDR", {
      member("cidr_contains_cidr", {CIDR, CIDR}, L, +[](Args a) {
        const CidrValue &x = cidr_of(a[0]), &y = cidr_of(a[1]);
        return Value::boolean(y.prefix >= x.prefix && cidr_contains(x, y.ip)); }),
      member("cidr_contains_cidr_string", {CIDR, S}, L, +[](Args a) {
        auto c = parse_cidr(a[1].str());
        if (!c)
          return Value::error("network address parse error during conversion from string: " +
                              std::string(a[1].str()));
        const CidrValue& x = cidr_of(a[0]);
        return Value::boolean(c->second >= x.prefix && cidr_contains(x, c->first)); })});
  env.add_function("prefixLength", {member(
                                       "cidr_prefix_length", {CIDR}, I, +[](Args a) {
                                         return Value::integer(cidr_of(a[0]).prefix);
                                       })});
  env.add_function("masked", {member("cidr_masked", {CIDR}, CIDR, +[](Args a) {
    const CidrValue& c = cidr_of(a[0]);
    return make_cidr(mask(c.ip, c.prefix), c.prefix); })});
  env.add_function("string", {
      global("ip_to_string", {IP}, S, +[](Args a) { return Value::string(ip_text(ip_of(a[0]))); }),
      global("cidr_to_string", {CIDR}, S, +[](Args a) {
        const CidrValue& c = cidr_of(a[0]);
        // Prints the address with any host bits it was given, so the text shows the range as held
        // and not its masked form.
        return Value::string(ip_text(c.ip) + "/" + std::to_string(c.prefix)); })});

  add_format_library(env);
}

Env kubernetes_env() {
  // The fixed settings for Kubernetes rules. They are written out here, whereas conformance_env()
  // takes its settings from the caller.
  Env env = Env::standard({.homogeneous_literals = true,
                           .cross_type_numeric_comparisons = true,
                           .validate_literals = true,
                           .parse = {.enable_two_variable_comprehensions = true}});
  add_kubernetes_libraries(env);
  return env;
}

Env conformance_env(const EnvOptions& options) {
  // Works on a copy, as the caller's options are const. Two-variable comprehensions are switched
  // on whatever the caller chose, and the other options are passed through unchanged.
  EnvOptions with_macros = options;
  with_macros.parse.enable_two_variable_comprehensions = true;
  Env env = Env::standard(with_macros);
  add_kubernetes_libraries(env);
  return env;
}

}  // namespace velmora::cel
