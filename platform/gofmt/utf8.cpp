/*
 * Converts between UTF-8 bytes and code points. decode_rune fixes the length and the allowed
 * second byte from the first byte, then checks the rest; valid_utf8 walks a text with it, and
 * append_rune does the reverse. A rune of kRuneError with size 1 is the sign of bad input that
 * callers test for.
 */
#include "platform/gofmt/utf8.h"

namespace velmora::gofmt {

DecodedRune decode_rune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Length and the accepted range of the second byte, per Go's "first" and
  // "acceptRanges" tables.
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // Narrower second bytes refuse what the lead byte alone would let through: E0 overlong forms
    // below U+0800, ED surrogates, F0 overlong forms below U+10000 and F4 values past U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Must come before the reads of s[1] to s[3], which rely on n bytes being there.
  if (s.size() < n) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  if (n == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b2 < 0x80 || b2 > 0xBF) return {kRuneError, 1};
  if (n == 3) {
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  const auto b3 = static_cast<unsigned char>(s[3]);
  if (b3 < 0x80 || b3 > 0xBF) return {kRuneError, 1};
  return {
      static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)),
      4};
}

void append_rune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Replaced before the length is chosen, so a surrogate is written as the three bytes EF BF BD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = decode_rune(s.substr(i));
    // A U+FFFD that is really in the text has size 3 and counts as valid.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

}  // namespace velmora::gofmt
