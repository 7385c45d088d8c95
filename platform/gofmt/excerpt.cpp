#include "platform/gofmt/excerpt.h"

#include "platform/gofmt/quote.h"

namespace velmora::gofmt {
namespace {

// The first bytes of `s` that fit the bound, backed off to a rune's start.
std::string_view head(std::string_view s) {
  std::size_t n = kExcerptBytes;
  // Continuation bytes are 10xxxxxx; at most three precede a rune's end.
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80;
       ++back) {
    --n;
  }
  return s.substr(0, n);
}

std::string length_note(std::string_view s) {
  return "... (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

std::string excerpt(std::string_view s) {
  if (s.size() <= kExcerptBytes) return std::string(s);
  return std::string(head(s)) + length_note(s);
}

std::string quote_excerpt(std::string_view s) {
  if (s.size() <= kExcerptBytes) return quote(s);
  return quote(head(s)) + length_note(s);
}

}  // namespace velmora::gofmt
