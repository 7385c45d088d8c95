#include "platform/yaml/emitter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/depth/depth.h"
#include "platform/gofmt/float.h"
#include "platform/gofmt/utf8.h"
#include "platform/json/encode.h"
#include "platform/yaml/internal/key_order.h"
#include "platform/yaml/internal/resolve.h"

namespace velmora::yaml {
namespace {

constexpr int kBestIndent = 2;
constexpr int kBestWidth = 80;
constexpr int kMaxEmitDepth = depth::kMaxDepth;
constexpr std::size_t kMaxKeyChars = 1024;

enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// The character classes of yaml.v2's emitter, over UTF-8 at byte i. Reads past
// the end of `s` are answered as NUL, as the C original's terminator.
struct Text {
  std::string_view s;
  unsigned char at(std::size_t i) const {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  }
  static std::size_t width(unsigned char b) {
    if ((b & 0x80) == 0x00) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
  }
  bool is_space(std::size_t i) const { return at(i) == ' '; }
  bool is_blank(std::size_t i) const { return at(i) == ' ' || at(i) == '\t'; }
  bool is_break(std::size_t i) const {
    unsigned char b = at(i);
    return b == '\r' || b == '\n' || (b == 0xC2 && at(i + 1) == 0x85) ||
           (b == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9));
  }
  bool is_blankz(std::size_t i) const { return is_blank(i) || is_break(i) || at(i) == 0; }
  bool is_printable(std::size_t i) const {
    unsigned char b = at(i);
    return b == 0x0A || (b >= 0x20 && b <= 0x7E) || (b == 0xC2 && at(i + 1) >= 0xA0) ||
           (b > 0xC2 && b < 0xED) || (b == 0xED && at(i + 1) < 0xA0) || b == 0xEE ||
           (b == 0xEF && !(at(i + 1) == 0xBB && at(i + 2) == 0xBF) &&
            !(at(i + 1) == 0xBF && (at(i + 2) == 0xBE || at(i + 2) == 0xBF)));
  }
  bool starts_with_bom() const { return at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF; }
};

struct Analysis {
  bool multiline = false;
  bool flow_plain_allowed = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = false;
  bool ascii = false;  // printable ASCII only, so without a line break
};

// The first position from `i` on where `value` holds a byte that is not
// printable ASCII or is one of ",?[]{}:#"; value.size() when there is none.
// With `kBlanks`, a blank ends the stretch too.
template <bool kBlanks = false>
std::size_t skip_ordinary(std::string_view value, std::size_t i) {
#ifdef __SSE2__
  const char* p = value.data();
  while (value.size() - i >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: the bytes from 0x80 up are below 0x20 too.
    __m128i special = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(kBlanks ? 0x21 : 0x20)),
                                   _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
    for (char c : {',', '?', '[', ']', '{', '}', ':', '#'}) {
      special = _mm_or_si128(special, _mm_cmpeq_epi8(x, _mm_set1_epi8(c)));
    }
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  static constexpr auto kOrdinary = [] {
    std::array<bool, 256> t{};
    for (int b = kBlanks ? 0x21 : 0x20; b < 0x7F; ++b) t[b] = true;
    for (char c : std::string_view(",?[]{}:#")) t[static_cast<unsigned char>(c)] = false;
    return t;
  }();
  while (i < value.size() && kOrdinary[static_cast<unsigned char>(value[i])]) ++i;
  return i;
}

// Whether every byte of `s` is below 0x7F: ASCII that the JSON round trip
// gives back unchanged.
bool below_del(std::string_view s) {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; s.size() - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(x, _mm_setzero_si128()),
                                     _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x7F) return false;
  }
  return true;
}

// The first position from `i` on where `value` holds a blank, a line break or
// a byte from 0x80 up; value.size() when there is none.
std::size_t plain_run_end(std::string_view value, std::size_t i) {
#ifdef __SSE2__
  const char* p = value.data();
  while (value.size() - i >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, _mm_setzero_si128()),
                                  _mm_cmpeq_epi8(x, _mm_set1_epi8(' '))),
                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')),
                                  _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  static constexpr auto kStop = [] {
    std::array<bool, 256> stop{};
    for (int b = 0x80; b < 256; ++b) stop[b] = true;
    stop[' '] = stop['\r'] = stop['\n'] = true;
    return stop;
  }();
  while (i < value.size() && !kStop[static_cast<unsigned char>(value[i])]) ++i;
  return i;
}

// Whether `value` begins with "---" or "...".
bool document_marker(std::string_view value) {
  return value.size() >= 3 && (value[0] == '-' || value[0] == '.') && value[1] == value[0] &&
         value[2] == value[0];
}

// analyze() of a text of printable ASCII only, the common case: it holds no
// breaks and no special characters, so only the indicators and the blanks at
// either end decide. Nullopt for any other text.
std::optional<Analysis> analyze_ascii(std::string_view value) {
  // 1: a flow indicator after the first character; 2: ':'; 3: '#'; 4: not
  // printable ASCII.
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> c{};
    for (int b = 0; b < 256; ++b) c[b] = b < 0x20 || b > 0x7E ? 4 : 0;
    for (char x : std::string_view(",?[]{}")) c[static_cast<unsigned char>(x)] = 1;
    c[':'] = 2;
    c['#'] = 3;
    return c;
  }();
  const std::size_t n = value.size();
  if (n == 0 || kClass[static_cast<unsigned char>(value[0])] == 4) return std::nullopt;
  bool flow_indicators = false, block_indicators = false;
  for (std::size_t i = 1; i < n; ++i) {
    i = skip_ordinary(value, i);
    if (i >= n) break;
    const unsigned char c = kClass[static_cast<unsigned char>(value[i])];
    if (c == 0) continue;
    switch (c) {
      case 1:
        flow_indicators = true;
        break;
      case 2:
        flow_indicators = true;
        if (i + 1 == n || value[i + 1] == ' ') block_indicators = true;
        break;
      case 3:
        if (value[i - 1] == ' ') flow_indicators = block_indicators = true;
        break;
      default:
        return std::nullopt;
    }
  }
  const bool followed_by_space = n == 1 || value[1] == ' ';
  switch (value[0]) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
    case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      flow_indicators = block_indicators = true;
      break;
    case '?':
    case ':':
      flow_indicators = true;
      if (followed_by_space) block_indicators = true;
      break;
    case '-':
      if (followed_by_space) flow_indicators = block_indicators = true;
      break;
    default:
      break;
  }
  if (document_marker(value)) flow_indicators = block_indicators = true;
  const bool leading_space = value[0] == ' ';
  const bool trailing_space = value[n - 1] == ' ';
  Analysis a;
  a.multiline = false;
  a.flow_plain_allowed = !leading_space && !trailing_space && !flow_indicators;
  a.block_plain_allowed = !leading_space && !trailing_space && !block_indicators;
  a.single_quoted_allowed = true;
  a.block_allowed = !trailing_space;
  a.ascii = true;
  return a;
}

// yaml_emitter_analyze_scalar.
Analysis analyze(std::string_view value) {
  Analysis a;
  if (value.empty()) return a;
  if (auto ascii = analyze_ascii(value)) return *ascii;
  Text t{value};
  bool block_indicators = false, flow_indicators = false, line_breaks = false,
       special_characters = false, leading_space = false, leading_break = false,
       trailing_space = false, trailing_break = false, break_space = false, space_break = false,
       previous_space = false, previous_break = false;
  if (document_marker(value)) {
    block_indicators = true;
    flow_indicators = true;
  }
  bool preceded_by_whitespace = true;
  for (std::size_t i = 0, w = 0; i < value.size(); i += w) {
    // Past the first character, a stretch of printable ASCII other than
    // blanks and indicators only ends the runs of blanks and breaks.
    if (i > 0) {
      const std::size_t j = skip_ordinary<true>(value, i);
      if (j > i) {
        previous_space = previous_break = preceded_by_whitespace = false;
        i = j;
        if (i >= value.size()) break;
      }
    }
    w = Text::width(t.at(i));
    if (w == 0) w = 1;
    // Only indicators ask what follows them.
    const auto followed_by_whitespace = [&] { return i + w >= value.size() || t.is_blank(i + w); };
    char c = value[i];
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          flow_indicators = true;
          block_indicators = true;
          break;
        case '?':
        case ':':
          flow_indicators = true;
          if (followed_by_whitespace()) block_indicators = true;
          break;
        case '-':
          if (followed_by_whitespace()) {
            flow_indicators = true;
            block_indicators = true;
          }
          break;
        default:
          break;
      }
    } else {
      switch (c) {
        case ',': case '?': case '[': case ']': case '{': case '}':
          flow_indicators = true;
          break;
        case ':':
          flow_indicators = true;
          if (followed_by_whitespace()) block_indicators = true;
          break;
        case '#':
          if (preceded_by_whitespace) {
            flow_indicators = true;
            block_indicators = true;
          }
          break;
        default:
          break;
      }
    }
    unsigned char b = t.at(i);
    bool ascii = b < 0x80;
    bool printable = ascii ? (b == 0x0A || (b >= 0x20 && b <= 0x7E)) : t.is_printable(i);
    bool is_break = ascii ? (b == '\r' || b == '\n') : t.is_break(i);
    if (!printable) special_characters = true;
    if (b == ' ') {
      if (i == 0) leading_space = true;
      if (i + w == value.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == value.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_whitespace = ascii ? (b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == 0)
                                   : t.is_blankz(i);
  }
  a.multiline = line_breaks;
  a.flow_plain_allowed = true;
  a.block_plain_allowed = true;
  a.single_quoted_allowed = true;
  a.block_allowed = true;
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.flow_plain_allowed = false;
    a.block_plain_allowed = false;
  }
  if (trailing_space) a.block_allowed = false;
  if (break_space) {
    a.flow_plain_allowed = false;
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
  }
  if (space_break || special_characters) {
    a.flow_plain_allowed = false;
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
    a.block_allowed = false;
  }
  if (line_breaks) {
    a.flow_plain_allowed = false;
    a.block_plain_allowed = false;
  }
  if (flow_indicators) a.flow_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

// Go's JSON writes U+0085 raw, and yaml.v2 reads it inside the quoted string
// as a line break, which it folds: blanks around a run of breaks go, one break
// becomes a space, further breaks stay. A break followed by "---" or "..."
// and a blank ends the document, so the conversion fails.
Result<std::string> fold_next_lines(const std::string& s) {
  constexpr std::string_view kNel = "\xC2\x85";
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    std::size_t breaks = 0;
    while (j < s.size() && (s[j] == ' ' || s.compare(j, 2, kNel) == 0)) {
      if (s[j] == ' ') {
        ++j;
      } else {
        ++breaks;
        j += 2;
      }
    }
    if (breaks == 0) {
      out.append(s, i, j > i ? j - i : 1);
      i = j > i ? j : i + 1;
      continue;
    }
    out.append(breaks == 1 ? std::string(" ") : std::string(breaks - 1, '\n'));
    bool at_line_start = s.compare(j - 2, 2, kNel) == 0;
    if (at_line_start && (s.compare(j, 3, "---") == 0 || s.compare(j, 3, "...") == 0) &&
        (j + 3 == s.size() ? false : s[j + 3] == ' ' || s.compare(j + 3, 2, kNel) == 0)) {
      return std::unexpected(
          Error(Code::kInvalidArgument, "yaml: found unexpected document indicator"));
    }
    i = j;
  }
  return out;
}

// What Go's JSON round trip makes of a string: invalid UTF-8 bytes become
// U+FFFD. Characters the YAML reader refuses raw make the conversion fail.
Result<std::string> json_text(const std::string& s) {
  std::string out;
  std::string_view rest = s;
  bool copy = !gofmt::valid_utf8(s);
  while (!rest.empty()) {
    unsigned char c = static_cast<unsigned char>(rest[0]);
    if (c >= 0x20 && c < 0x7F) {
      if (copy) out.push_back(rest[0]);
      rest.remove_prefix(1);
      continue;
    }
    gofmt::DecodedRune d = gofmt::decode_rune(rest);
    char32_t r = d.rune;
    bool escaped_by_json = r < 0x20 || r == 0x2028 || r == 0x2029;
    bool invalid = r == gofmt::kRuneError && d.size == 1;
    if (!escaped_by_json && !invalid &&
        (r == 0x7F || (r >= 0x80 && r <= 0x9F && r != 0x85) || r == 0xFFFE || r == 0xFFFF)) {
      return std::unexpected(
          Error(Code::kInvalidArgument, "yaml: control characters are not allowed"));
    }
    if (copy) {
      if (invalid) {
        gofmt::append_rune(out, gofmt::kRuneError);
      } else {
        out.append(rest.substr(0, d.size));
      }
    }
    rest.remove_prefix(d.size);
  }
  std::string text = copy ? std::move(out) : s;
  if (text.find("\xC2\x85") == std::string::npos) return text;
  return fold_next_lines(text);
}

// The text of a double after JSON and back: Go writes it with the shortest
// digits, and yaml.v2 reads integral texts as integers.
std::string number_text(double f) {
  if (f == std::floor(f) && std::fabs(f) < 1e21) {
    // The JSON text is plain digits; it reads back as int64 or uint64 when it
    // fits, else as a float.
    if (f >= -9223372036854775808.0 && f < 18446744073709551616.0) {
      std::string s = gofmt::format_float(f, 'f', -1);
      return s == "-0" ? "0" : s;
    }
  }
  return gofmt::format_float(f, 'g', -1);
}

class Emitter {
 public:
  Emitter(std::string& out, bool shallow) : out_(out), shallow_(shallow) {}
  // Whether a shallow run stopped because the value nests too deep for it.
  bool ran_out_of_depth() const { return out_of_depth_; }

  Result<void> document(const json::Value& v) {
    if (auto r = node(v, Context{.root = true}, 0); !r) return r;
    write_indent();  // the implicit document end
    return {};
  }

 private:
  struct Context {
    bool root = false;
    bool sequence = false;
    bool mapping = false;
    bool simple_key = false;
  };

  void put(char c) {
    out_.push_back(c);
    ++column_;
  }
  void put_break() {
    out_.push_back('\n');
    column_ = 0;
  }
  // Copies one character of `s` at `i`.
  void write(std::string_view s, std::size_t& i) {
    std::size_t w = Text::width(static_cast<unsigned char>(s[i]));
    if (w == 0 || i + w > s.size()) w = 1;
    out_.append(s.substr(i, w));
    ++column_;
    i += w;
  }
  // Copies the ASCII bytes of `s` from `i` to `end`, one column each, and
  // moves `i` to `end`.
  void write_ascii(std::string_view s, std::size_t& i, std::size_t end) {
    out_.append(s.substr(i, end - i));
    column_ += static_cast<int>(end - i);
    i = end;
  }
  void write_all(std::string_view s) {
    // ASCII text is one column per byte.
    std::size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    out_.append(s.substr(0, ascii));
    column_ += static_cast<int>(ascii);
    for (std::size_t i = ascii; i < s.size();) write(s, i);
  }
  void write_break(std::string_view s, std::size_t& i) {
    if (s[i] == '\n') {
      put_break();
      ++i;
    } else {
      write(s, i);
      column_ = 0;
    }
  }
  void write_indent() {
    int indent = indent_ < 0 ? 0 : indent_;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) put_break();
    if (column_ < indent) {
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
    whitespace_ = true;
    indention_ = true;
  }
  void write_indicator(std::string_view indicator, bool need_whitespace, bool is_whitespace,
                       bool is_indention) {
    if (need_whitespace && !whitespace_) put(' ');
    write_all(indicator);
    whitespace_ = is_whitespace;
    indention_ = indention_ && is_indention;
  }
  void increase_indent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0) {
      indent_ = flow ? kBestIndent : 0;
    } else if (!indentless) {
      indent_ += kBestIndent;
    }
  }
  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  Result<void> node(const json::Value& v, Context ctx, int depth) {
    ctx_ = ctx;
    switch (v.kind()) {
      case json::Kind::kNull:
        scalar("null", Style::kPlain);
        return {};
      case json::Kind::kBool:
        scalar(v.as_bool() ? "true" : "false", Style::kPlain);
        return {};
      case json::Kind::kInt:
        scalar(std::to_string(v.as_int()), Style::kPlain);
        return {};
      case json::Kind::kDouble: {
        double f = v.as_double();
        if (!std::isfinite(f)) {
          return std::unexpected(
              Error(Code::kInvalidArgument,
                    fmt::format("json: unsupported value: {}",
                                std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"))));
        }
        scalar(number_text(f), Style::kPlain);
        return {};
      }
      case json::Kind::kString: {
        // Printable ASCII comes back from the JSON round trip unchanged, and
        // holds no line break.
        const std::string& raw = v.as_string();
        if (auto a = analyze_ascii(raw)) {
          string(raw, &*a, true);
          return {};
        }
        if (below_del(raw)) {
          string(raw);
          return {};
        }
        auto s = json_text(raw);
        if (!s) return std::unexpected(s.error());
        string(*s);
        return {};
      }
      case json::Kind::kArray:
        if (auto d = check_depth(depth); !d) return d;
        return sequence(v.as_array(), depth);
      case json::Kind::kObject:
        if (auto d = check_depth(depth); !d) return d;
        return mapping(v.as_object(), depth);
    }
    return {};
  }

  Result<void> check_depth(int depth) {
    if (shallow_ && depth >= depth::kShallowDepth) {
      out_of_depth_ = true;
      return std::unexpected(Error(Code::kInternal, "nesting too deep for a shallow run"));
    }
    if (depth < kMaxEmitDepth) return {};
    return std::unexpected(Error(Code::kInvalidArgument,
                                 fmt::format("yaml: exceeded max depth of {}", kMaxEmitDepth)));
  }

  // yaml.v2's encoder.stringv: quote what would resolve as another type.
  // `one_line`: `s` is known to hold no line break.
  void string(std::string_view s, const Analysis* analysis = nullptr, bool one_line = false) {
    internal::Scalar r = internal::resolve_plain(s);
    bool can_use_plain = r.kind == internal::ScalarKind::kString && !internal::is_base60_float(s);
    Style style = Style::kDoubleQuoted;
    if (!one_line && s.find('\n') != std::string_view::npos) {
      style = Style::kLiteral;
    } else if (can_use_plain) {
      style = Style::kPlain;
    }
    scalar(s, style, analysis);
  }

  void empty_flow(char open, char close) {
    write_indicator(std::string_view(&open, 1), true, true, false);
    increase_indent(true, false);
    pop_indent();
    write_indicator(std::string_view(&close, 1), false, false, false);
  }

  Result<void> sequence(const json::Array& a, int depth) {
    if (a.empty()) {
      empty_flow('[', ']');
      return {};
    }
    increase_indent(false, ctx_.mapping && !indention_);
    for (const json::Value& item : a) {
      write_indent();
      write_indicator("-", true, false, true);
      if (auto r = node(item, Context{.sequence = true}, depth + 1); !r) return r;
    }
    pop_indent();
    return {};
  }

  // A key as the JSON round trip gives it back: the member's own text when
  // that comes back unchanged (`raw`), else the changed copy.
  struct Key {
    std::string changed;
    const std::string* raw;
    const json::Value* value;
    std::string_view text() const { return raw ? std::string_view(*raw) : changed; }
  };

  Result<void> mapping(const json::Object& o, int depth) {
    if (o.empty()) {
      empty_flow('{', '}');
      return {};
    }
    // The keys of every open mapping sit on one stack; this one's begin at
    // `base`. Nested mappings push onto it, so entries are found again by
    // index after each value is written.
    const std::size_t base = keys_.size();
    struct Pop {
      std::vector<Key>& keys;
      std::size_t base;
      ~Pop() { keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(base), keys.end()); }
    } pop{keys_, base};
    // The JSON round trip keeps the last of repeated keys.
    bool ascii = true;
    for (const auto& [k, v] : o) {
      if (std::all_of(k.begin(), k.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
        if (auto r = check_key_length(k); !r) return r;
        keys_.push_back(Key{{}, &k, &v});
        continue;
      }
      if (k.find("\xC2\x85") != std::string::npos) {
        // A line break inside a flow mapping key: yaml.v2 cannot read it back.
        return std::unexpected(
            Error(Code::kInvalidArgument, "yaml: did not find expected ',' or '}'"));
      }
      auto text = json_text(k);
      if (!text) return std::unexpected(text.error());
      if (auto r = check_key_length(k); !r) return r;
      ascii = ascii && std::all_of(text->begin(), text->end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      keys_.push_back(Key{std::move(*text), nullptr, &v});
    }
    const std::size_t n = dedupe(std::span<Key>(keys_).subspan(base));
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(base + n), keys_.end());
    const std::span<const Key> keys = std::span<const Key>(keys_).subspan(base);
    // Empty when the keys stand in order already.
    std::vector<std::size_t> order;
    if (!ascii) {
      std::vector<std::u32string> runes;
      runes.reserve(keys.size());
      for (const Key& k : keys) runes.push_back(internal::to_runes(k.text()));
      order = internal::key_order(runes);
    } else if (!in_key_order(keys)) {
      texts_.clear();
      for (const Key& k : keys) texts_.push_back(k.text());
      order = internal::key_order(texts_);
    }

    increase_indent(false, false);
    for (std::size_t i = 0; i < n; ++i) {
      const Key& k = keys_[base + (order.empty() ? i : order[i])];
      const std::string_view text = k.text();
      const json::Value& value = *k.value;
      write_indent();
      Analysis a = analyze(text);
      if (!a.multiline && text.size() <= 128) {
        ctx_ = Context{.mapping = true, .simple_key = true};
        string(text, &a, true);
        write_indicator(":", false, false, false);
      } else {
        write_indicator("?", true, false, true);
        ctx_ = Context{.mapping = true};
        string(text, &a);
        write_indent();
        write_indicator(":", true, false, true);
      }
      if (auto r = node(value, Context{.mapping = true}, depth + 1); !r) return r;
    }
    pop_indent();
    return {};
  }

  // yaml.v2 reads a flow mapping key back only while its JSON text, quotes
  // included, spans at most 1024 characters.
  static Result<void> check_key_length(const std::string& key) {
    if (6 * key.size() + 2 <= kMaxKeyChars) return {};
    std::string quoted;
    json::append_string(quoted, key);
    std::size_t chars = 0;
    for (char c : quoted) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
    if (chars <= kMaxKeyChars) return {};
    return std::unexpected(Error(Code::kInvalidArgument, "yaml: did not find expected ',' or '}'"));
  }

  // Whether ASCII keys without digits already stand in yaml.v2's order. Over
  // such keys that order is a total one (letters after other characters,
  // then by bytes), so the sort would leave them as they are; keys with
  // digits compare by the value of their digit runs and take the sort.
  static bool in_key_order(std::span<const Key> keys) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string_view k = keys[i].text();
      if (std::any_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      if (i > 0 && !internal::key_less(keys[i - 1].text(), k)) return false;
    }
    return true;
  }

  // Moves the last of each run of repeated keys, in their order, to the
  // front of `keys`; the number of them.
  static std::size_t dedupe(std::span<Key> keys) {
    if (keys.size() < 2) return keys.size();
    // Keys in strictly rising byte order, as the reader builds objects, hold
    // no repeat.
    bool rising = true;
    for (std::size_t i = 1; i < keys.size() && rising; ++i) {
      rising = keys[i - 1].text() < keys[i].text();
    }
    if (rising) return keys.size();
    std::vector<std::size_t> idx(keys.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a].text() < keys[b].text(); });
    std::vector<bool> drop(keys.size(), false);
    for (std::size_t i = 0; i + 1 < idx.size(); ++i) {
      if (keys[idx[i]].text() == keys[idx[i + 1]].text()) drop[idx[i]] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (drop[i]) continue;
      if (kept != i) keys[kept] = std::move(keys[i]);
      ++kept;
    }
    return kept;
  }

  // yaml_emitter_emit_scalar with yaml_emitter_select_scalar_style.
  void scalar(std::string_view value, Style style, const Analysis* analysis = nullptr) {
    Analysis a = analysis ? *analysis : analyze(value);
    if (ctx_.simple_key && a.multiline) style = Style::kDoubleQuoted;
    if (style == Style::kPlain) {
      if (!a.block_plain_allowed) style = Style::kSingleQuoted;
      if (value.empty() && ctx_.simple_key) style = Style::kSingleQuoted;
    }
    if (style == Style::kSingleQuoted && !a.single_quoted_allowed) style = Style::kDoubleQuoted;
    if (style == Style::kLiteral && (!a.block_allowed || ctx_.simple_key)) {
      style = Style::kDoubleQuoted;
    }
    increase_indent(true, false);
    bool allow_breaks = !ctx_.simple_key;
    switch (style) {
      case Style::kPlain:
        if (a.ascii) {
          plain_ascii(value, allow_breaks);
        } else {
          plain(value, allow_breaks);
        }
        break;
      case Style::kSingleQuoted:
        single_quoted(value, allow_breaks);
        break;
      case Style::kDoubleQuoted:
        double_quoted(value, allow_breaks);
        break;
      case Style::kLiteral:
        literal(value);
        break;
    }
    pop_indent();
  }

  // plain() of printable ASCII: words and the blanks between them. The text
  // goes out as it is but for the blanks where plain() breaks the line: a
  // blank that follows a word, is not followed by another blank, and stands
  // past the best width.
  void plain_ascii(std::string_view value, bool allow_breaks) {
    if (!whitespace_) put(' ');
    const std::size_t n = value.size();
    std::size_t from = 0;  // what is written already ends here
    while (allow_breaks) {
      // The column of byte i is column_ + (i - from).
      std::size_t i =
          column_ > kBestWidth ? from : from + static_cast<std::size_t>(kBestWidth + 1 - column_);
      std::size_t at = n;
      for (; i < n; ++i) {
        const void* blank = std::memchr(value.data() + i, ' ', n - i);
        if (!blank) break;
        i = static_cast<std::size_t>(static_cast<const char*>(blank) - value.data());
        if ((i == 0 || value[i - 1] != ' ') && (i + 1 == n || value[i + 1] != ' ')) {
          at = i;
          break;
        }
      }
      if (at == n) break;
      if (at > from) {
        write_ascii(value, from, at);
        indention_ = false;
      }
      write_indent();
      from = at + 1;
    }
    write_ascii(value, from, n);
    whitespace_ = false;
    indention_ = false;
  }

  void plain(std::string_view value, bool allow_breaks) {
    Text t{value};
    if (!whitespace_) put(' ');
    bool spaces = false, breaks = false;
    for (std::size_t i = 0; i < value.size();) {
      if (t.is_space(i)) {
        if (allow_breaks && !spaces && column_ > kBestWidth && !t.is_space(i + 1)) {
          write_indent();
        } else {
          put(' ');
        }
        ++i;
        spaces = true;
      } else if (t.is_break(i)) {
        if (!breaks && value[i] == '\n') put_break();
        write_break(value, i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) write_indent();
        if (static_cast<unsigned char>(value[i]) >= 0x80) write(value, i);
        // A run of plain ASCII characters needs no decision.
        const std::size_t run = plain_run_end(value, i);
        write_ascii(value, i, run);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    whitespace_ = false;
    indention_ = false;
  }

  void single_quoted(std::string_view value, bool allow_breaks) {
    Text t{value};
    write_indicator("'", true, false, false);
    bool spaces = false, breaks = false;
    for (std::size_t i = 0; i < value.size();) {
      if (t.is_space(i)) {
        if (allow_breaks && !spaces && column_ > kBestWidth && i > 0 && i < value.size() - 1 &&
            !t.is_space(i + 1)) {
          write_indent();
          ++i;
        } else {
          write(value, i);
        }
        spaces = true;
      } else if (t.is_break(i)) {
        if (!breaks && value[i] == '\n') put_break();
        write_break(value, i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) write_indent();
        if (value[i] == '\'') put('\'');
        write(value, i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    write_indicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void double_quoted(std::string_view value, bool allow_breaks) {
    Text t{value};
    bool bom = t.starts_with_bom();
    write_indicator("\"", true, false, false);
    bool spaces = false;
    for (std::size_t i = 0; i < value.size();) {
      unsigned char octet = t.at(i);
      if (!t.is_printable(i) || bom || t.is_break(i) || octet == '"' || octet == '\\') {
        std::size_t w = Text::width(octet);
        char32_t v = 0;
        if (w == 1) v = octet & 0x7F;
        if (w == 2) v = octet & 0x1F;
        if (w == 3) v = octet & 0x0F;
        if (w == 4) v = octet & 0x07;
        if (w == 0) w = 1;
        for (std::size_t k = 1; k < w; ++k) v = (v << 6) + (t.at(i + k) & 0x3F);
        i += w;
        put('\\');
        switch (v) {
          case 0x00: put('0'); break;
          case 0x07: put('a'); break;
          case 0x08: put('b'); break;
          case 0x09: put('t'); break;
          case 0x0A: put('n'); break;
          case 0x0B: put('v'); break;
          case 0x0C: put('f'); break;
          case 0x0D: put('r'); break;
          case 0x1B: put('e'); break;
          case 0x22: put('"'); break;
          case 0x5C: put('\\'); break;
          case 0x85: put('N'); break;
          case 0xA0: put('_'); break;
          case 0x2028: put('L'); break;
          case 0x2029: put('P'); break;
          default: {
            int digits;
            if (v <= 0xFF) {
              put('x');
              digits = 2;
            } else if (v <= 0xFFFF) {
              put('u');
              digits = 4;
            } else {
              put('U');
              digits = 8;
            }
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) {
              unsigned d = (v >> k) & 0x0F;
              put(static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10));
            }
          }
        }
        spaces = false;
      } else if (t.is_space(i)) {
        if (allow_breaks && !spaces && column_ > kBestWidth && i > 0 && i < value.size() - 1) {
          write_indent();
          if (t.is_space(i + 1)) put('\\');
          ++i;
        } else {
          write(value, i);
        }
        spaces = true;
      } else if (octet < 0x80) {
        // Printable ASCII other than blanks, quotes and backslashes goes out
        // as it is, one column a byte.
        std::size_t run = i + 1;
        while (run < value.size()) {
          const auto c = static_cast<unsigned char>(value[run]);
          if (c <= ' ' || c >= 0x7F || c == '"' || c == '\\') break;
          ++run;
        }
        write_ascii(value, i, run);
        spaces = false;
      } else {
        write(value, i);
        spaces = false;
      }
    }
    write_indicator("\"", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void block_hints(std::string_view value) {
    Text t{value};
    if (t.is_space(0) || t.is_break(0)) {
      char hint = static_cast<char>('0' + kBestIndent);
      write_indicator(std::string_view(&hint, 1), false, false, false);
    }
    char chomp = 0;
    if (value.empty()) {
      chomp = '-';
    } else {
      std::size_t i = value.size() - 1;
      while (i > 0 && (t.at(i) & 0xC0) == 0x80) --i;
      if (!t.is_break(i)) {
        chomp = '-';
      } else if (i == 0) {
        chomp = '+';
      } else {
        --i;
        while (i > 0 && (t.at(i) & 0xC0) == 0x80) --i;
        if (t.is_break(i)) chomp = '+';
      }
    }
    if (chomp) write_indicator(std::string_view(&chomp, 1), false, false, false);
  }

  void literal(std::string_view value) {
    Text t{value};
    write_indicator("|", true, false, false);
    block_hints(value);
    put_break();
    indention_ = true;
    whitespace_ = true;
    bool breaks = true;
    for (std::size_t i = 0; i < value.size();) {
      if (t.is_break(i)) {
        write_break(value, i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) write_indent();
        if (static_cast<unsigned char>(value[i]) >= 0x80) {
          write(value, i);
        } else {
          // ASCII up to the next break is one column per byte.
          std::size_t run = i;
          while (run < value.size() && value[run] != '\n' && value[run] != '\r' &&
                 static_cast<unsigned char>(value[run]) < 0x80) {
            ++run;
          }
          write_ascii(value, i, run);
        }
        indention_ = false;
        breaks = false;
      }
    }
  }

  std::string& out_;
  bool shallow_;
  bool out_of_depth_ = false;
  Context ctx_;
  int indent_ = -1;
  std::vector<int> indents_;
  std::vector<Key> keys_;                 // the keys of the open mappings
  std::vector<std::string_view> texts_;  // scratch of mapping(), refilled each time
  int column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
};

}  // namespace

Result<void> emit_to(std::string& out, const json::Value& v) {
  std::size_t mark = out.size();
  Emitter shallow(out, true);
  auto r = shallow.document(v);
  if (!r) {
    out.resize(mark);
    if (!shallow.ran_out_of_depth()) return r;
    r = depth::on_deep_stack([&] { return Emitter(out, false).document(v); });
    if (!r) out.resize(mark);
  }
  return r;
}

Result<std::string> emit(const json::Value& v) {
  std::string out;
  if (auto r = emit_to(out, v); !r) return std::unexpected(r.error());
  return out;
}

Result<std::string> emit_stream(const std::vector<json::Value>& documents) {
  std::string out;
  for (const json::Value& d : documents) {
    out += "---\n";
    if (auto r = emit_to(out, d); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace velmora::yaml
