/*
 * Builds the text from its last character to its first, with w as the index of the lowest byte
 * written so far. Each unit is therefore written before its number, and the sign last. put_frac
 * also divides v down, which leaves the whole units for the put_int call after it.
 */
#include "platform/gofmt/duration.h"

namespace velmora::gofmt {
namespace {

// Go's fmtFrac and fmtInt, which write right to left into the end of a buffer.
std::size_t put_frac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Stays false through trailing zeros: 1500 with prec 3 skips two zeros, writes 5 and the point,
  // and leaves v at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t put_int(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string format_duration(std::int64_t nanos) {
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  char buf[32];
  std::size_t w = sizeof buf;
  const bool neg = nanos < 0;
  std::uint64_t u = static_cast<std::uint64_t>(nanos);
  // Unsigned negation also holds for the smallest int64, whose magnitude 2^63 has no positive
  // int64.
  if (neg) u = ~u + 1;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, as Go writes it
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = put_frac(buf, w, u, prec);
    w = put_int(buf, w, u);
  } else {
    buf[--w] = 's';
    w = put_frac(buf, w, u, 9);
    w = put_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = put_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = put_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string format_duration(std::chrono::nanoseconds d) {
  return format_duration(static_cast<std::int64_t>(d.count()));
}

}  // namespace velmora::gofmt
