/*
 * Writes a byte string as a double-quoted Go literal in one pass. Runs of plain ASCII are copied
 * whole; anything else is decoded one rune at a time and either copied, when is_print accepts it,
 * or escaped. Every round consumes at least one byte, which is what ends the loop.
 */
#include "platform/gofmt/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/gofmt/utf8.h"

namespace velmora::gofmt {
namespace {

struct RuneRange {
  std::uint32_t first;
  std::uint32_t last;
};

constexpr RuneRange kPrintable[] = {
#include "platform/gofmt/is_print.gen.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` lower-case hex digits, highest first and zero-padded: 0xAD with four
// digits gives "00ad".
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r, so the one before it is the sole candidate. This
  // needs kPrintable sorted by `first` without overlaps; `last` is inclusive.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const RuneRange& g) { return v < g.first; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->last;
}

// `s` must not point into `out`, because growing `out` may move its buffer.
void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        const auto c = static_cast<unsigned char>(s[j]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    DecodedRune d = b < 0x80 ? DecodedRune{b, 1} : decode_rune(s.substr(i));
    const char32_t r = d.rune;
    // The size tells a bad byte from a correctly encoded U+FFFD, which has the same rune but takes
    // three bytes and is handled as an ordinary rune.
    if (d.size == 1 && r == kRuneError) {
      out.append("\\x");
      append_hex(out, b, 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (is_print(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            append_hex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            append_hex(out, r, 4);
          } else {
            out.append("\\U");
            append_hex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace velmora::gofmt
