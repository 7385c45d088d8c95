#pragma once

// Outside input quoted in a message (a pattern, a value, a name read from a
// document), cut so that no input can make a message as long as itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::gofmt {

// The most bytes of one piece of input that a message quotes.
inline constexpr std::size_t kExcerptBytes = 256;

// `s` whole when it has at most kExcerptBytes bytes; else as many of its
// first bytes as fit, never ending inside a UTF-8 sequence, then "..." and
// how long it was: "abc... (4194304 bytes)".
std::string excerpt(std::string_view s);

// quote() of `s`, cut as excerpt() cuts it, with the length after the closing
// quote: "\"abc\"... (4194304 bytes)". Short texts are quoted whole, as
// quote() quotes them.
std::string quote_excerpt(std::string_view s);

}  // namespace velmora::gofmt
