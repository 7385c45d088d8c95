/*
 * Converts bytes to padded base64 and back. The encoder packs three bytes into 24 bits and cuts
 * them into four digits; the decoder gathers six bits a character and emits a byte once eight are
 * there. digit() is the inverse of kAlphabet, so the two must change together.
 */
#include "platform/io/base64.h"

namespace velmora::io {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // "Man" gives 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
    unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left, and zero bits fill the gap: "M" becomes "TQ==" and "Ma" becomes
  // "TWE=".
  if (i < data.size()) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text, std::string_view skipped) {
  std::string out;
  unsigned acc = 0;
  int bits = 0, pad = 0, count = 0;
  for (char c : text) {
    if (skipped.find(c) != std::string_view::npos) continue;
    if (c == '=') {
      ++pad;
      ++count;
      continue;
    }
    int d = digit(c);
    // A digit after '=' is refused, so padding can only end the text.
    if (d < 0 || pad > 0) {
      return fail(Code::kInvalidArgument, "illegal base64 data at input byte " +
                                              std::to_string(count));
    }
    ++count;
    // `acc` is never cleared: old bits shift off the top of the unsigned value, and the mask below
    // picks the newest full byte.
    acc = (acc << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // `count` includes padding but not skipped characters: "TQ" fails on its length, "T===" on its
  // three pads.
  if (count % 4 != 0 || pad > 2) {
    return fail(Code::kInvalidArgument,
                "illegal base64 data at input byte " + std::to_string(count));
  }
  return out;
}

}  // namespace velmora::io
