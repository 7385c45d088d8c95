#pragma once

// UTF-8 decoding and encoding with the exact rules of Go's unicode/utf8, which
// every Go-compatible text layer (JSON strings, %q) depends on: an invalid or
// truncated sequence decodes as U+FFFD with a width of one byte, so each bad
// byte is replaced on its own; surrogate code points and overlong forms are
// invalid.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::gofmt {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed: 0 for empty input, 1 for an invalid byte
};

// Go's utf8.DecodeRuneInString: the first rune of `s` and its width.
DecodedRune decode_rune(std::string_view s);

// Go's utf8.AppendRune: appends the UTF-8 encoding of `r` to `out`; surrogates
// and values past U+10FFFF are written as U+FFFD.
void append_rune(std::string& out, char32_t r);

// Go's utf8.ValidString.
bool valid_utf8(std::string_view s);

}  // namespace velmora::gofmt
