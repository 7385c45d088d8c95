#include "platform/yaml/internal/block_scanner.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/gofmt/utf8.h"

namespace velmora::yaml::internal {
namespace {

constexpr int kMaxScanDepth = 200;
// The full grammar refuses implicit keys longer than 1024 characters.
constexpr std::size_t kMaxKey = 1000;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Characters that cannot start a plain scalar here, or that start a node of
// a kind this scanner leaves to the full grammar.
bool is_indicator(char c) {
  switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
    case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@':
    case '`':
      return true;
    default:
      return false;
  }
}

// The first position in [p, end) of `text` that holds ':' or '#'; `end` when
// there is none.
std::size_t colon_or_hash(std::string_view text, std::size_t p, std::size_t end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + p));
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(':')), _mm_cmpeq_epi8(x, _mm_set1_epi8('#'))));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
  // A short rest within the text: one load, the bytes past `end` masked off.
  if (p < end && text.size() - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + p));
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(x, _mm_set1_epi8(':')), _mm_cmpeq_epi8(x, _mm_set1_epi8('#'))))) &
        ((1u << (end - p)) - 1);
    return mask != 0 ? p + static_cast<std::size_t>(__builtin_ctz(mask)) : end;
  }
#endif
  while (p < end && text[p] != ':' && text[p] != '#') ++p;
  return p;
}

// The first position in [p, end) of `text` that is not a blank; `end` when
// there is none.
std::size_t skip_blanks(std::string_view text, std::size_t p, std::size_t end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + p));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))) ^ 0xFFFF;
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p < end && text[p] == ' ') ++p;
  return p;
}

}  // namespace

// Whether a plain scalar may start at `pos`: not at an indicator, but at '-',
// '?' or ':' followed by a character other than a blank.
bool BlockScanner::plain_start(std::size_t pos, std::size_t end) const {
  const char c = text_[pos];
  if (!is_indicator(c)) return true;
  return (c == '-' || c == '?' || c == ':') && pos + 1 < end && text_[pos + 1] != ' ';
}

void BlockScanner::push(Event::Kind k) { events_.push_back(BlockEvent{.kind = k}); }

void BlockScanner::scalar(std::string_view v, bool plain) {
  events_.push_back(BlockEvent{.kind = Event::kScalar, .plain = plain, .value = v});
}

void BlockScanner::release_large_buffers() {
  text_ = {};
  pos_ = 0;
  events_.clear();
  owned_.clear();
  lines_.clear();
  if (events_.capacity() * sizeof(BlockEvent) > kKeptBytes) events_ = {};
  if (lines_.capacity() * sizeof(Line) > kKeptBytes) lines_ = {};
  owned_.shrink_to_fit();
}

bool BlockScanner::scan(std::string_view text) {
  text_ = text;
  lines_.clear();
  events_.clear();
  owned_.clear();
  pos_ = 0;
  depth_ = 0;
  // Tabs, carriage returns, byte order marks and the line breaks of YAML 1.1
  // beyond '\n' (U+0085, U+2028, U+2029) are left to the full grammar.
  constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  const auto has_byte = [](std::uint64_t x, unsigned char b) {
    const std::uint64_t v = x ^ (kOnes * b);
    return ((v - kOnes) & ~v & kHigh) != 0;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
#ifdef __SSE2__
    // Sixteen bytes at a time while they are ASCII without a tab or a
    // carriage return.
    while (text.size() - i >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i odd = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')),
                                       _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
      if ((_mm_movemask_epi8(x) | _mm_movemask_epi8(odd)) != 0) break;
      i += 16;
    }
#endif
    // Eight bytes at a time while they are ASCII without a tab or a carriage
    // return.
    while (text.size() - i >= 8) {
      std::uint64_t x;
      std::memcpy(&x, text.data() + i, 8);
      if ((x & kHigh) != 0 || has_byte(x, '\t') || has_byte(x, '\r')) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\r') return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      return false;
    }
    if ((c == 0xE2 || c == 0xEF) && i + 2 < text.size()) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      const auto c2 = static_cast<unsigned char>(text[i + 2]);
      if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) return false;
      if (c == 0xEF && c1 == 0xBB && c2 == 0xBF) return false;
    }
  }
  lines_.reserve(text.size() / 24 + 4);
  for (std::size_t at = 0; at < text.size();) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data())
                         : text.size();
    Line l;
    l.begin = at;
    l.end = end;
    const std::size_t i = skip_blanks(text, at, end);
    l.indent = static_cast<int>(i - at);
    l.blank = i == end;
    l.comment = !l.blank && text[i] == '#';
    // A document end marker ends the document: what follows belongs to the
    // next one, which the readers do not read.
    if (text.substr(at, 3) == "..." &&
        text.substr(at, end - at).find_first_not_of(' ', 3) == std::string_view::npos) {
      break;
    }
    // Directives and other document markers.
    if (l.indent == 0 && !l.blank &&
        (text[at] == '%' || text.substr(at, 3) == "---" || text.substr(at, 3) == "...")) {
      return false;
    }
    lines_.push_back(l);
    at = end + 1;
  }
  events_.reserve(3 * lines_.size() + 4);
  push(Event::kDocumentStart);
  std::size_t li = next_content(0);
  if (li == kNone) return false;
  if (!block_node(li, lines_[li].indent)) return false;
  if (next_content(li) != kNone) return false;
  push(Event::kDocumentEnd);
  return true;
}

std::size_t BlockScanner::next_content(std::size_t li) const {
  for (; li < lines_.size(); ++li) {
    if (!lines_[li].blank && !lines_[li].comment) return li;
  }
  return kNone;
}

// Whether the rest of line `li` from `pos` is blanks, then a comment or nothing.
bool BlockScanner::line_ends(std::size_t li, std::size_t pos) const {
  const std::size_t end = lines_[li].end;
  const std::size_t start = pos;
  while (pos < end && text_[pos] == ' ') ++pos;
  return pos == end || (text_[pos] == '#' && pos > start);
}

// Whether no content line after `li` is indented deeper than `indent`, where a
// deeper line would continue a scalar or be a fault.
bool BlockScanner::nothing_deeper(std::size_t li, int indent) const {
  std::size_t n = next_content(li);
  return n == kNone || lines_[n].indent <= indent;
}

bool BlockScanner::block_node(std::size_t& li, int indent) {
  if (++depth_ > kMaxScanDepth) return false;
  const Line& l = lines_[li];
  const std::size_t pos = l.begin + static_cast<std::size_t>(l.indent);
  bool ok;
  if (text_[pos] == '-' && (pos + 1 == l.end || text_[pos + 1] == ' ')) {
    ok = sequence(li, indent, false);
  } else {
    ok = mapping(li, indent, pos);
  }
  --depth_;
  return ok;
}

bool BlockScanner::sequence(std::size_t& li, int indent, bool indentless) {
  push(Event::kSequenceStart);
  for (;;) {
    const Line& l = lines_[li];
    const std::size_t pos = l.begin + static_cast<std::size_t>(indent);
    if (!entry_value(li, indent, pos + 1, true)) return false;
    std::size_t n = next_content(li);
    if (n == kNone || lines_[n].indent < indent) break;
    if (lines_[n].indent > indent) return false;
    const Line& m = lines_[n];
    const std::size_t p = m.begin + static_cast<std::size_t>(indent);
    if (text_[p] != '-' || (p + 1 != m.end && text_[p + 1] != ' ')) {
      if (indentless) break;  // the mapping around it goes on
      return false;
    }
    li = n;
  }
  push(Event::kSequenceEnd);
  return true;
}

bool BlockScanner::mapping(std::size_t& li, int indent, std::size_t pos) {
  push(Event::kMappingStart);
  for (;;) {
    const Line& l = lines_[li];
    std::size_t colon;
    if (text_[pos] == '"' || text_[pos] == '\'') {
      std::string_view key;
      std::size_t p = pos;
      if (!quoted(li, p, key)) return false;
      if (p >= l.end || text_[p] != ':') return false;
      colon = p;
      scalar(key, false);
    } else {
      if (!plain_start(pos, l.end)) return false;
      colon = kNone;
      for (std::size_t p = colon_or_hash(text_, pos, l.end); p < l.end;
           p = colon_or_hash(text_, p + 1, l.end)) {
        const char c = text_[p];
        if (c == ':' && (p + 1 == l.end || text_[p + 1] == ' ')) {
          colon = p;
          break;
        }
        if (c == '#' && text_[p - 1] == ' ') return false;
      }
      if (colon == kNone || colon - pos > kMaxKey) return false;
      std::size_t e = colon;
      while (e > pos && text_[e - 1] == ' ') --e;
      scalar(text_.substr(pos, e - pos), true);
    }
    if (colon + 1 < l.end && text_[colon + 1] != ' ') return false;
    if (!entry_value(li, indent, colon + 1, false)) return false;
    std::size_t n = next_content(li);
    if (n == kNone || lines_[n].indent < indent) break;
    if (lines_[n].indent > indent) return false;
    li = n;
    pos = lines_[n].begin + static_cast<std::size_t>(indent);
    if (text_[pos] == '-' && (pos + 1 == lines_[n].end || text_[pos + 1] == ' ')) return false;
  }
  push(Event::kMappingEnd);
  return true;
}

// The value after a key's ':' or an entry's '-' at `pos` of line `li`, in a
// collection at `indent`; leaves `li` after the lines it took.
bool BlockScanner::entry_value(std::size_t& li, int indent, std::size_t pos, bool in_sequence) {
  const Line& l = lines_[li];
  while (pos < l.end && text_[pos] == ' ') ++pos;
  if (pos < l.end && text_[pos] != '#') return inline_value(li, indent, pos, in_sequence);
  ++li;
  std::size_t n = next_content(li);
  if (n != kNone && lines_[n].indent > indent) {
    li = n;
    return block_node(li, lines_[n].indent);
  }
  if (!in_sequence && n != kNone && lines_[n].indent == indent) {
    const Line& m = lines_[n];
    const std::size_t p = m.begin + static_cast<std::size_t>(indent);
    if (text_[p] == '-' && (p + 1 == m.end || text_[p + 1] == ' ')) {
      li = n;
      if (++depth_ > kMaxScanDepth) return false;
      bool ok = sequence(li, indent, true);
      --depth_;
      return ok;
    }
  }
  scalar(std::string_view(), true);
  return true;
}

bool BlockScanner::inline_value(std::size_t& li, int indent, std::size_t pos, bool in_sequence) {
  const Line& l = lines_[li];
  const char c = text_[pos];
  const int column = static_cast<int>(pos - l.begin);
  if (c == '|' || c == '>') return block_scalar(li, indent, pos);
  if (c == '[' || c == '{') {
    if (!flow(li, pos)) return false;
    ++li;
    return nothing_deeper(li, indent);
  }
  if (c == '"' || c == '\'') {
    std::string_view v;
    std::size_t p = pos;
    const std::size_t first = li;
    if (!quoted(li, p, v, indent)) return false;
    const std::size_t end = lines_[li].end;
    if (p < end && text_[p] == ':' && (p + 1 == end || text_[p + 1] == ' ')) {
      if (li != first) return false;  // a key cannot go on over lines
      // A compact mapping in a sequence entry: "- 'key': value".
      if (!in_sequence) return false;
      if (++depth_ > kMaxScanDepth) return false;
      bool ok = mapping(li, column, pos);
      --depth_;
      return ok;
    }
    if (!line_ends(li, p)) return false;
    scalar(v, false);
    ++li;
    return nothing_deeper(li, indent);
  }
  if (!plain_start(pos, l.end)) return false;
  std::size_t end = l.end;
  for (std::size_t p = colon_or_hash(text_, pos, l.end); p < l.end;
       p = colon_or_hash(text_, p + 1, l.end)) {
    const char x = text_[p];
    if (x == ':' && (p + 1 == l.end || text_[p + 1] == ' ')) {
      if (!in_sequence) return false;  // "a: b: c", refused by the full grammar
      if (++depth_ > kMaxScanDepth) return false;
      bool ok = mapping(li, column, pos);
      --depth_;
      return ok;
    }
    if (x == '#' && text_[p - 1] == ' ') {
      end = p;
      break;
    }
  }
  const bool commented = end != l.end;
  while (end > pos && text_[end - 1] == ' ') --end;
  std::string_view v = text_.substr(pos, end - pos);
  ++li;
  if (!commented && !continuation(li, indent, v)) return false;
  scalar(v, true);
  return nothing_deeper(li, indent);
}

// Folds the lines deeper than `indent` from `li` that continue the plain
// scalar `v` into it: one break becomes a blank, n empty lines n breaks.
// Leaves `li` after them.
bool BlockScanner::continuation(std::size_t& li, int indent, std::string_view& v) {
  std::string* own = nullptr;
  std::size_t empties = 0;
  std::size_t j = li;
  for (; j < lines_.size(); ++j) {
    const Line& l = lines_[j];
    if (l.blank) {
      ++empties;
      continue;
    }
    if (l.comment || l.indent <= indent) break;
    const std::size_t pos = l.begin + static_cast<std::size_t>(l.indent);
    for (std::size_t p = colon_or_hash(text_, pos, l.end); p < l.end;
         p = colon_or_hash(text_, p + 1, l.end)) {
      const char x = text_[p];
      if (x == ':' && (p + 1 == l.end || text_[p + 1] == ' ')) return false;
      if (x == '#' && text_[p - 1] == ' ') return false;
    }
    if (text_[pos] == '-' && (pos + 1 == l.end || text_[pos + 1] == ' ')) return false;
    std::size_t end = l.end;
    while (end > pos && text_[end - 1] == ' ') --end;
    if (!own) own = &owned_.emplace_back(v);
    if (empties == 0) {
      own->push_back(' ');
    } else {
      own->append(empties, '\n');
    }
    own->append(text_.substr(pos, end - pos));
    empties = 0;
    li = j + 1;
  }
  if (own) v = *own;
  return true;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends what the escape sequence at `text[p]` ('\\', not before a line
// break) stands for; the bytes it takes, or 0 for a sequence this scanner
// leaves to the full grammar (the faults, and the rare '\/' and '\'').
std::size_t escape(std::string_view text, std::size_t p, std::string& out) {
  if (p + 1 >= text.size()) return 0;
  int digits = 0;
  switch (text[p + 1]) {
    case '0': out.push_back('\0'); return 2;
    case 'a': out.push_back('\x07'); return 2;
    case 'b': out.push_back('\x08'); return 2;
    case 't': out.push_back('\x09'); return 2;
    case 'n': out.push_back('\x0A'); return 2;
    case 'v': out.push_back('\x0B'); return 2;
    case 'f': out.push_back('\x0C'); return 2;
    case 'r': out.push_back('\x0D'); return 2;
    case 'e': out.push_back('\x1B'); return 2;
    case ' ': out.push_back(' '); return 2;
    case '"': out.push_back('"'); return 2;
    case '\\': out.push_back('\\'); return 2;
    case 'N': out.append("\xC2\x85"); return 2;
    case '_': out.append("\xC2\xA0"); return 2;
    case 'L': out.append("\xE2\x80\xA8"); return 2;
    case 'P': out.append("\xE2\x80\xA9"); return 2;
    case 'x': digits = 2; break;
    case 'u': digits = 4; break;
    case 'U': digits = 8; break;
    default: return 0;
  }
  const auto n = static_cast<std::size_t>(digits);
  if (p + 2 + n > text.size()) return 0;
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = hex_digit(text[p + 2 + i]);
    if (d < 0) return 0;
    r = r << 4 | static_cast<std::uint32_t>(d);
  }
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return 0;
  gofmt::append_rune(out, static_cast<char32_t>(r));
  return 2 + n;
}

}  // namespace

// A quoted scalar from `pos` of line `li`, folded as the full grammar folds
// it: a line break becomes a blank, n empty lines n breaks, the blanks around
// a break go, and an escaped break joins its lines. It goes on over lines
// only when `indent` is given, on lines deeper than it, and leaves `li` at
// the line of its closing quote. `pos` ends after the closing quote.
bool BlockScanner::quoted(std::size_t& li, std::size_t& pos, std::string_view& out,
                          std::optional<int> indent) {
  const char q = text_[pos];
  const bool single = q == '\'';
  const std::size_t last = indent ? lines_.back().end : lines_[li].end;
  std::size_t p = pos + 1;
  // The scalar is `*own` (when there is one) followed by the input from `from`
  // to `p`: it stays a view of the input until it first differs from it.
  std::string* own = nullptr;
  std::size_t from = p;
  auto take = [&](std::size_t upto) -> std::string& {
    if (!own) own = &owned_.emplace_back();
    own->append(text_.substr(from, upto - from));
    return *own;
  };
  // At the start of the line after a break at `p - 1`: takes the empty lines
  // and the indentation of the next content line.
  auto fold = [&](bool escaped) {
    std::size_t empties = 0;
    for (;;) {
      while (p < last && text_[p] == ' ') ++p;
      if (p >= last || text_[p] != '\n') break;
      ++empties;
      ++p;
    }
    if (p >= last) return false;
    while (lines_[li].end < p) ++li;
    const std::size_t column = p - lines_[li].begin;
    if (static_cast<int>(column) <= *indent) return false;
    if (!escaped && empties == 0) {
      own->push_back(' ');
    } else {
      own->append(empties, '\n');
    }
    from = p;
    return true;
  };
  for (;;) {
    if (p >= last) return false;
    const char c = text_[p];
    if (c == q) {
      if (single && p + 1 < last && text_[p + 1] == '\'') {
        take(p + 1);
        p += 2;
        from = p;
        continue;
      }
      break;
    }
    if (c == '\n') {
      if (!indent) return false;
      take(p);
      ++p;
      if (!fold(false)) return false;
      continue;
    }
    if (c == ' ') {
      std::size_t b = p;
      while (b < last && text_[b] == ' ') ++b;
      if (b < last && text_[b] == '\n' && indent) {
        take(p);
        p = b + 1;
        if (!fold(false)) return false;
        continue;
      }
      p = b;
      continue;
    }
    if (c == '\\' && !single) {
      if (p + 1 < last && text_[p + 1] == '\n') {
        if (!indent) return false;
        take(p);
        p += 2;
        if (!fold(true)) return false;
        continue;
      }
      const std::size_t n = escape(text_, p, take(p));
      if (n == 0) return false;
      p += n;
      from = p;
      continue;
    }
    ++p;
  }
  if (own) {
    take(p);
    out = *own;
  } else {
    out = text_.substr(pos + 1, p - pos - 1);
  }
  while (lines_[li].end < p) ++li;
  pos = p + 1;
  return true;
}

// A quoted or plain scalar of a flow collection at `pos` of line `li`, which
// `close` ends; `pos` ends up past it. A plain one ends at ',' or `close`,
// blanks before those trimmed, and may hold no other flow indicator, ':',
// '?' or '#'.
bool BlockScanner::flow_scalar(std::size_t& li, std::size_t& pos, char close) {
  const std::size_t end = lines_[li].end;
  const char c = text_[pos];
  if (c == '"' || c == '\'') {
    std::string_view v;
    if (!quoted(li, pos, v)) return false;
    scalar(v, false);
    return true;
  }
  if (is_indicator(c) &&
      !(c == '-' && pos + 1 < end && text_[pos + 1] >= '0' && text_[pos + 1] <= '9')) {
    return false;
  }
  const std::size_t start = pos;
  for (; pos < end; ++pos) {
    const char x = text_[pos];
    if (x == ',' || x == close) break;
    if (x == '[' || x == ']' || x == '{' || x == '}' || x == ':' || x == '?' || x == '#') {
      return false;
    }
  }
  std::size_t e = pos;
  while (e > start && text_[e - 1] == ' ') --e;
  scalar(text_.substr(start, e - start), true);
  return true;
}

// A flow sequence of plain or quoted scalars, a flow mapping of plain keys
// to such scalars, or an empty flow collection, on line `li` from `pos`.
bool BlockScanner::flow(std::size_t li, std::size_t pos) {
  const std::size_t end = lines_[li].end;
  auto skip = [&] {
    while (pos < end && text_[pos] == ' ') ++pos;
  };
  // After an item: the collection closes, or a ',' leads to the next item.
  enum class After { kBad, kClosed, kNext };
  auto after_item = [&](char close) {
    skip();
    if (pos >= end) return After::kBad;
    if (text_[pos] == close) return After::kClosed;
    if (text_[pos] != ',') return After::kBad;
    ++pos;
    skip();
    if (pos >= end || text_[pos] == close) return After::kBad;  // a trailing ','
    return After::kNext;
  };
  if (text_[pos] == '{') {
    ++pos;
    skip();
    push(Event::kMappingStart);
    if (pos < end && text_[pos] == '}') {
      push(Event::kMappingEnd);
      return line_ends(li, pos + 1);
    }
    for (;;) {
      // A key of letters, digits and "_-./" right before ": ".
      const std::size_t start = pos;
      while (pos < end &&
             (std::isalnum(static_cast<unsigned char>(text_[pos])) || text_[pos] == '_' ||
              text_[pos] == '-' || text_[pos] == '.' || text_[pos] == '/')) {
        ++pos;
      }
      if (pos == start || pos - start > kMaxKey || is_indicator(text_[start]) ||
          text_[start] == '.' || pos + 1 >= end || text_[pos] != ':' || text_[pos + 1] != ' ') {
        return false;
      }
      scalar(text_.substr(start, pos - start), true);
      pos += 2;
      skip();
      if (pos >= end) return false;
      if (!flow_scalar(li, pos, '}')) return false;
      const After next = after_item('}');
      if (next == After::kBad) return false;
      if (next == After::kClosed) break;
    }
    push(Event::kMappingEnd);
    return line_ends(li, pos + 1);
  }
  ++pos;
  push(Event::kSequenceStart);
  skip();
  if (pos < end && text_[pos] == ']') {
    push(Event::kSequenceEnd);
    return line_ends(li, pos + 1);
  }
  for (;;) {
    skip();
    if (pos >= end) return false;
    if (!flow_scalar(li, pos, ']')) return false;
    const After next = after_item(']');
    if (next == After::kBad) return false;
    if (next == After::kClosed) break;
  }
  push(Event::kSequenceEnd);
  return line_ends(li, pos + 1);
}

// A literal or folded block scalar whose header is at `pos` of line `li`, in
// a collection at `indent`.
bool BlockScanner::block_scalar(std::size_t& li, int indent, std::size_t pos) {
  const Line& head = lines_[li];
  const bool literal = text_[pos] == '|';
  char chomp = 'c';
  ++pos;
  if (pos < head.end && (text_[pos] == '-' || text_[pos] == '+')) chomp = text_[pos++];
  if (pos < head.end && text_[pos] != ' ') return false;  // indentation indicators and faults
  if (!line_ends(li, pos)) return false;
  std::size_t first = li + 1;
  if (first >= lines_.size() || lines_[first].blank) return false;
  const int m = lines_[first].indent;
  if (m <= indent) return false;
  std::string& out = owned_.emplace_back();
  std::size_t j = first;
  std::size_t empties = 0;  // empty lines since the last content line
  bool any = false;
  for (; j < lines_.size(); ++j) {
    const Line& l = lines_[j];
    const std::size_t len = l.end - l.begin;
    if (l.blank && len <= static_cast<std::size_t>(m)) {
      ++empties;
      continue;
    }
    if (!l.blank && l.indent < m) break;
    if (!literal && (l.blank || l.indent > m)) return false;  // more-indented lines fold otherwise
    std::string_view content = text_.substr(l.begin + static_cast<std::size_t>(m),
                                            len - static_cast<std::size_t>(m));
    if (any) {
      if (literal) {
        out.append(empties + 1, '\n');
      } else if (empties == 0) {
        out.push_back(' ');
      } else {
        out.append(empties, '\n');
      }
    }
    out.append(content);
    any = true;
    empties = 0;
  }
  // Chomping keeps line breaks that are there: a last line without one is
  // left to the full grammar.
  if (j == lines_.size() && !text_.ends_with('\n')) return false;
  if (chomp != '-') out.push_back('\n');
  if (chomp == '+') out.append(empties, '\n');
  scalar(out, false);
  li = j;
  return nothing_deeper(li, indent);
}

}  // namespace velmora::yaml::internal
