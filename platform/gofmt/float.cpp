/*
 * Turns a double into text in two stages: std::to_chars makes correctly rounded digits, which are
 * parsed back into a Digits, and fmt_e or fmt_f lays those out in Go's style. append_float handles
 * NaN and infinities first, takes the sign off, and then picks the digit routine and the layout
 * from fmt and prec. The layout functions add back the zeros that trim removed, so the digits must
 * be trimmed and dp set before they run.
 */
#include "platform/gofmt/float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace velmora::gofmt {
namespace {

// Go's decimalSlice: digits without leading or trailing zeros, and the place of
// the decimal point (value = 0.d1d2... * 10^dp). Zero has no digits.
struct Digits {
  // A finite double has at most 767 significant decimal digits, so its exact expansion fits.
  char d[800];
  int nd = 0;
  int dp = 0;
};

void trim(Digits& g) {
  while (g.nd > 0 && g.d[g.nd - 1] == '0') --g.nd;
  // Gives zero a single form, whatever dp the caller had counted.
  if (g.nd == 0) g.dp = 0;
}

// Digits of `abs` (finite, not negative) in scientific form, either shortest
// (`prec` < 0) or rounded to prec+1 significant digits.
void scientific_digits(double abs, int prec, Digits& g) {
  char buf[1200];
  std::to_chars_result r =
      prec < 0 ? std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific, prec);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  g.nd = 0;
  for (std::size_t i = 0; i < e && g.nd < static_cast<int>(sizeof g.d); ++i) {
    if (text[i] != '.') g.d[g.nd++] = text[i];
  }
  int exp = 0;
  std::string_view es = text.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // The text has one digit before the point and Digits has none: 123456 arrives as 1.23456e+05 and
  // gets dp 6.
  g.dp = exp + 1;
  if (abs == 0) g.nd = 0;
  trim(g);
}

// Digits of `abs` rounded to `prec` places after the point.
void fixed_digits(double abs, int prec, Digits& g) {
  // The largest double has 309 digits before the point, so 330 leaves room for them and the point
  // itself.
  std::string buf(static_cast<std::size_t>(330 + prec), '\0');
  std::to_chars_result r =
      std::to_chars(buf.data(), buf.data() + buf.size(), abs, std::chars_format::fixed, prec);
  std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  // With prec 0 the text has no point, and the whole length counts as integer digits.
  const std::size_t point = std::min(text.find('.'), text.size());
  g.nd = 0;
  g.dp = static_cast<int>(point);
  bool leading = true;
  for (std::size_t i = 0; i < text.size() && g.nd < static_cast<int>(sizeof g.d); ++i) {
    const char c = text[i];
    if (c == '.') continue;
    // Each leading zero moves the point: 0.05 starts with dp 1, drops two zeros and ends as digit
    // 5 with dp -1.
    if (leading && c == '0') {
      --g.dp;
      continue;
    }
    leading = false;
    g.d[g.nd++] = c;
  }
  trim(g);
}

void fmt_e(std::string& out, bool neg, const Digits& g, int prec, char fmt) {
  if (neg) out.push_back('-');
  out.push_back(g.nd != 0 ? g.d[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    const int m = std::min(g.nd, prec + 1);
    if (i < m) {
      out.append(g.d + i, static_cast<std::size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(fmt);
  int exp = g.nd == 0 ? 0 : g.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + exp / 10 % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
}

void fmt_f(std::string& out, bool neg, const Digits& g, int prec) {
  if (neg) out.push_back('-');
  if (g.dp > 0) {
    const int m = std::min(g.nd, g.dp);
    out.append(g.d, static_cast<std::size_t>(m));
    // Restores integer zeros lost to trimming: 100 is digit 1 with dp 3, so two are added.
    out.append(static_cast<std::size_t>(g.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit at decimal place i. For 0.0001 dp is -3, so places 1 to 3 fall below
      // index 0 and print as 0, and place 4 reads d[0].
      const int j = g.dp + i - 1;
      out.push_back(0 <= j && j < g.nd ? g.d[j] : '0');
    }
  }
}

}  // namespace

void append_float(std::string& out, double f, char fmt, int prec) {
  if (std::isnan(f)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out.append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  // signbit, unlike a comparison with 0, also sees the sign of -0.0.
  const bool neg = std::signbit(f);
  const double abs = std::fabs(f);
  const bool shortest = prec < 0;
  Digits g;
  switch (fmt) {
    case 'e':
    case 'E':
      scientific_digits(abs, shortest ? -1 : prec, g);
      if (shortest) prec = std::max(g.nd - 1, 0);
      fmt_e(out, neg, g, prec, fmt);
      return;
    case 'f':
      if (shortest) {
        scientific_digits(abs, -1, g);
        // Just the places the digits need: 0.1 gives 1, while 1e21 has nd 1 and dp 22 and gives 0.
        prec = std::max(g.nd - g.dp, 0);
      } else {
        fixed_digits(abs, prec, g);
      }
      fmt_f(out, neg, g, prec);
      return;
    case 'g':
    case 'G': {
      if (shortest) {
        scientific_digits(abs, -1, g);
        prec = g.nd;
      } else {
        if (prec == 0) prec = 1;
        scientific_digits(abs, prec - 1, g);
      }
      int eprec = prec;
      if (eprec > g.nd && g.nd >= g.dp) eprec = g.nd;
      // Shortest output compares with a fixed 6, not its digit count: 123456 has exponent 5 and
      // stays plain, 1e6 becomes 1e+06.
      if (shortest) eprec = 6;
      const int exp = g.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > g.nd) prec = g.nd;
        // The character arithmetic maps g to e and G to E.
        fmt_e(out, neg, g, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
        return;
      }
      // Drops padding: 100 with prec 5 has nd 1 and dp 3, so prec becomes 1 and no decimals are
      // printed.
      if (prec > g.dp) prec = g.nd;
      fmt_f(out, neg, g, std::max(prec - g.dp, 0));
      return;
    }
    default:
      out.push_back('%');
      out.push_back(fmt);
  }
}

std::string format_float(double f, char fmt, int prec) {
  std::string out;
  append_float(out, f, fmt, prec);
  return out;
}

std::string format_float_v(double f) { return format_float(f, 'g', -1); }

}  // namespace velmora::gofmt
