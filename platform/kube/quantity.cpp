/*
 * Reads a quantity's text into sign * mantissa * 10^exponent, kept in integers, and writes it
 * back. parse runs split, then interpret, then folds a binary suffix into the mantissa, so "1Ki"
 * is stored as 1024 * 10^0 and the suffix survives only as the format. The input text is kept when
 * canonical_as_given accepts it; otherwise to_string builds a text from the parts and the format.
 * Rounding goes away from zero, both to 1e-9 while parsing and to whole units in scaled.
 */
#include "platform/kube/quantity.h"

#include <charconv>
#include <limits>
#include <optional>

#include "platform/json/encode.h"
#include "platform/json/type_error.h"

namespace velmora::kube {
namespace {

using U128 = QuantityMantissa;

constexpr std::string_view kErrFormat =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr std::string_view kErrSuffix = "unable to parse quantity's suffix";
constexpr std::string_view kErrNumeric = "unable to parse numeric part of quantity";
constexpr U128 kMaxInt64 = static_cast<U128>(std::numeric_limits<std::int64_t>::max());
// The bound for mul's overflow test: 2^128-1, as the complement of zero sets every bit.
constexpr U128 kMaxU128 = ~static_cast<U128>(0);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The views point into the text given to split, so that text must outlive them. num is never
// empty, since split puts "0" where no digits stand before the point; canonical_as_given reads its
// first digit without a check.
struct Pieces {
  bool positive = true;
  std::string_view num, denom, suffix;
};

// Splits the text as the Kubernetes quantity grammar does: sign, numerator
// without leading zeros, fraction, suffix.
std::optional<Pieces> split(std::string_view s) {
  Pieces p;
  std::size_t pos = 0;
  const std::size_t end = s.size();
  if (pos < end && (s[0] == '-' || s[0] == '+')) {
    p.positive = s[0] == '+';
    ++pos;
  }
  while (pos < end && s[pos] == '0') ++pos;
  if (pos >= end) {
    p.num = "0";
    return p;
  }
  std::size_t i = pos;
  while (i < end && is_digit(s[i])) ++i;
  p.num = s.substr(pos, i - pos);
  if (p.num.empty()) p.num = "0";
  pos = i;
  if (pos < end && s[pos] == '.') {
    ++pos;
    i = pos;
    while (i < end && is_digit(s[i])) ++i;
    p.denom = s.substr(pos, i - pos);
    pos = i;
  }
  const std::size_t suffix_start = pos;
  // Takes any run of suffix letters, even a meaningless one: "1ki" gets through here and fails
  // later in interpret, with the suffix error.
  while (pos < end && std::string_view("eEinumkKMGTP").find(s[pos]) != std::string_view::npos) {
    ++pos;
  }
  if (pos < end && (s[pos] == '-' || s[pos] == '+')) ++pos;
  while (pos < end && is_digit(s[pos])) ++pos;
  // A character left over breaks the grammar, as the second point of "1.2.3" or the "b" of "1Mb"
  // does.
  if (pos != end) return std::nullopt;
  p.suffix = s.substr(suffix_start);
  return p;
}

// A suffix as the factor base^exponent: "Mi" is 2^20 and "m" is 10^-3.
struct Suffix {
  int base = 10;
  int exponent = 0;
  Quantity::Format format = Quantity::Format::kDecimalSI;
};

// The tables come before the exponent form because "E" and "Ei" also start with an exponent
// letter. "E" alone is 10^18, while "E6" is 10^6.
std::optional<Suffix> interpret(std::string_view s) {
  using F = Quantity::Format;
  static constexpr std::pair<std::string_view, int> kDecimal[] = {
      {"", 0},  {"n", -9}, {"u", -6}, {"m", -3}, {"k", 3},
      {"M", 6}, {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18}};
  static constexpr std::pair<std::string_view, int> kBinary[] = {
      {"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  for (const auto& [text, exp] : kDecimal) {
    if (s == text) return Suffix{10, exp, F::kDecimalSI};
  }
  for (const auto& [text, exp] : kBinary) {
    if (s == text) return Suffix{2, exp, F::kBinarySI};
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    std::string_view digits = s.substr(1);
    // std::from_chars takes a minus sign but not a plus, so the plus of "e+3" is dropped first.
    if (digits[0] == '+') digits.remove_prefix(1);
    long long exp = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exp);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
      return std::nullopt;
    }
    if (exp < -1000 || exp > 1000) return std::nullopt;
    return Suffix{10, static_cast<int>(exp), F::kDecimalExponent};
  }
  return std::nullopt;
}

// Multiplies in place, or returns false and leaves v as it was if the product would pass 128 bits.
// The test divides before multiplying, because unsigned arithmetic wraps silently.
bool mul(U128& v, U128 by) {
  if (v != 0 && by > kMaxU128 / v) return false;
  v *= by;
  return true;
}

// std::to_string has no 128-bit overload, so the digits are taken from the lowest up, each put in
// front.
std::string u128_text(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// The text's value kept when it is already canonical, as the Kubernetes parser
// decides on its fast path: the digits fit an int64, the scale is a multiple of
// three with no trailing "000" (decimal), or the binary mantissa is not a
// multiple of eight.
bool canonical_as_given(const Pieces& p, const Suffix& sfx) {
  int precision = 0;
  int scale = 0;
  std::int64_t multiplier = 1;
  if (sfx.format == Quantity::Format::kBinarySI) {
    if (sfx.exponent < 0 || !p.denom.empty()) return false;
    multiplier = std::int64_t{1} << sfx.exponent;
    // Estimates the digits left after the number and its suffix: "123Mi" gives 15 - 3 - 6 - 1 = 5.
    // "1Ei" gives -5, so its text is not kept, and to_string works out the same "1Ei".
    precision = 15 - static_cast<int>(p.num.size()) -
                static_cast<int>(static_cast<float>(sfx.exponent) * 3 / 10) - 1;
  } else {
    scale = sfx.exponent;
    // Up to 18 digits are sure to fit an int64.
    precision = 18 - static_cast<int>(p.num.size() + p.denom.size());
  }
  if (precision < 0) return false;
  scale -= static_cast<int>(p.denom.size());
  // Anything finer than 1e-9 gets rounded by parse, so its text may no longer match the value.
  if (scale < -9) return false;
  const std::string shifted = std::string(p.num) + std::string(p.denom);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(shifted.data(), shifted.data() + shifted.size(), value);
  if (ec != std::errc() || ptr != shifted.data() + shifted.size()) return false;
  std::int64_t product = 0;
  if (__builtin_mul_overflow(value, multiplier, &product)) return false;
  if (sfx.format == Quantity::Format::kBinarySI) {
    return sfx.exponent % 10 == 0 && (value & 0x07) != 0;
  }
  // "1.5" has scale -1 and is rewritten as "1500m"; "1000" ends in "000" and becomes "1k"; "0.001"
  // joins to "0001", whose leading zero sends it on to become "1m".
  return scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0';
}

}  // namespace

Result<Quantity> Quantity::parse(std::string_view text) {
  if (text.empty()) return fail(Code::kInvalidArgument, std::string(kErrFormat));
  Quantity q;
  if (text == "0") {
    q.text_ = "0";
    return q;
  }
  const auto pieces = split(text);
  if (!pieces) return fail(Code::kInvalidArgument, std::string(kErrFormat));
  const auto sfx = interpret(pieces->suffix);
  if (!sfx) return fail(Code::kInvalidArgument, std::string(kErrSuffix));

  U128 mantissa = 0;
  int significant = 0;
  for (std::string_view part : {pieces->num, pieces->denom}) {
    for (char c : part) {
      if (mantissa == 0 && c == '0') continue;
      // Leading zeros are not counted. A number of 36 digits is below 10^36 and fits 128 bits, so
      // the next line needs no overflow check; scaling by a binary suffix does.
      if (++significant > 36) return fail(Code::kInvalidArgument, std::string(kErrNumeric));
      mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
    }
  }
  long long exponent = -static_cast<long long>(pieces->denom.size());
  if (sfx->base == 10) {
    exponent += sfx->exponent;
  } else if (!mul(mantissa, static_cast<U128>(1) << sfx->exponent)) {
    return fail(Code::kInvalidArgument, std::string(kErrNumeric));
  }
  // Round up to the nearest multiple of 1e-9, so that a tiny request still asks
  // for something.
  if (exponent < -9 && mantissa != 0) {
    bool inexact = false;
    // "0.1n" arrives as 1 * 10^-10: the division leaves 0 with a lost digit, and the increment
    // below makes it 1 * 10^-9, or "1n".
    while (exponent < -9) {
      if (mantissa % 10 != 0) inexact = true;
      mantissa /= 10;
      ++exponent;
    }
    if (inexact) ++mantissa;
  }
  // Zero gets one form, with no exponent and no sign, so "-000" and "0m" are both written "0".
  if (mantissa == 0) exponent = 0;
  q.negative_ = !pieces->positive && mantissa != 0;
  q.mantissa_ = mantissa;
  q.exponent_ = static_cast<std::int32_t>(exponent);
  q.format_ = sfx->format;
  if (q.format_ == Format::kBinarySI) {
    U128 integral = q.mantissa_;
    bool over = false;
    for (int i = 0; i < q.exponent_; ++i) over = over || !mul(integral, 10);
    if (q.exponent_ >= 0 && (over || integral > kMaxInt64)) {
      q.mantissa_ = kMaxInt64;
      q.exponent_ = 0;
    }
    // Below one, a binary suffix cannot be kept.
    if (q.exponent_ < 0) {
      // With the exponent at -9 or above, this power is at most 10^9. "0.0001Ki" is 1024 * 10^-4,
      // and 1024 is below 10^4, so it turns decimal and is written "102400u".
      U128 one = 1;
      for (int i = 0; i < -q.exponent_; ++i) one *= 10;
      if (q.mantissa_ < one) q.format_ = Format::kDecimalSI;
    }
  }
  // A text that passes was neither rounded nor capped above, so it still stands for the stored
  // value.
  if (canonical_as_given(*pieces, *sfx)) q.text_ = std::string(text);
  return q;
}

std::string Quantity::to_string() const {
  if (!text_.empty()) return text_;
  // Must come before the loop that strips trailing zeros, which would never end on a zero
  // mantissa.
  if (mantissa_ == 0) return "0";
  const std::string sign = negative_ ? "-" : "";
  Format format = format_;
  if (format == Format::kBinarySI) {
    // An integer of at least 1024 in magnitude is written with a binary suffix;
    // anything else would need rounding or reads better in decimal.
    U128 integral = mantissa_;
    bool exact = true;
    // Brings the value to a plain integer, noting any nonzero digit cut off. "1.5Gi" is 15 * 2^30
    // * 10^-1, which becomes 1610612736 and then, after two divisions by 1024, "1536Mi".
    for (int e = exponent_; e < 0; ++e) {
      if (integral % 10 != 0) exact = false;
      integral /= 10;
    }
    for (int e = 0; e < exponent_; ++e) integral *= 10;
    if (!exact || integral < 1024) {
      format = Format::kDecimalSI;
    } else {
      int times = 0;
      while (integral % 1024 == 0 && times < 6) {
        integral /= 1024;
        ++times;
      }
      static constexpr std::string_view kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
      return sign + u128_text(integral) + std::string(kBinary[times]);
    }
  }
  U128 m = mantissa_;
  int e = exponent_;
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  // Suffixes come in steps of three powers of ten, so zeros are added back: "0.5" goes from 5 *
  // 10^-1 to 500 * 10^-3, "500m". As -9 is itself a multiple of three, the exponent does not fall
  // below it here.
  while (e % 3 != 0) {
    m *= 10;
    --e;
  }
  std::string suffix;
  if (format == Format::kDecimalSI && e >= -9 && e <= 18) {
    static constexpr std::string_view kDecimal[] = {"n", "u", "m", "",  "k",
                                                    "M", "G", "T", "P", "E"};
    // Exponent -9 maps to index 0 ("n"), 0 to index 3 (no suffix) and 18 to index 9 ("E").
    suffix = kDecimal[(e + 9) / 3];
  } else if (e != 0) {
    suffix = "e" + std::to_string(e);
  }
  return sign + u128_text(m) + suffix;
}

std::int64_t Quantity::scaled(int exponent) const {
  // ceil(|value| / 10^exponent), with the sign applied after, as Kubernetes
  // rounds a scaled value away from zero.
  U128 m = mantissa_;
  // For milli_value the target exponent is -3, so "1.5", held as 15 * 10^-1, has two powers left
  // and gives 1500.
  int e = exponent_ - exponent;
  bool inexact = false;
  for (; e < 0; ++e) {
    if (m % 10 != 0) inexact = true;
    m /= 10;
  }
  for (; e > 0; --e) {
    if (!mul(m, 10)) return negative_ ? std::numeric_limits<std::int64_t>::min()
                                      : std::numeric_limits<std::int64_t>::max();
  }
  if (inexact) ++m;
  // A magnitude of exactly 2^63 with a minus sign also lands here and gives the minimum, which is
  // its true value. Below this point the negation cannot overflow.
  if (m > kMaxInt64) {
    return negative_ ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  }
  const auto v = static_cast<std::int64_t>(m);
  return negative_ ? -v : v;
}

std::int64_t Quantity::value() const { return scaled(0); }
std::int64_t Quantity::milli_value() const { return scaled(-3); }

// Null resets to zero. On failure the quantity keeps its former value, since the assignment comes
// after a successful parse.
Result<void> Quantity::read_json(const json::Value& v) {
  if (v.is_null()) {
    *this = Quantity();
    return {};
  }
  std::string text;
  if (v.is_string()) {
    text = v.as_string();
  } else if (v.is_number()) {
    // A bare number goes back to its JSON text, so it follows the same grammar and rounding as a
    // string.
    auto t = json::encode(v);
    if (!t) return std::unexpected(std::move(t).error());
    text = std::move(*t);
  } else {
    return std::unexpected(json::unmarshal_type_error(json::kind_word(v), kGoName));
  }
  // Blanks around the text are dropped; a text of nothing but blanks becomes empty and fails in
  // parse.
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  auto q = parse(
      first == std::string::npos ? "" : std::string_view(text).substr(first, last - first + 1));
  if (!q) return std::unexpected(std::move(q).error());
  *this = std::move(*q);
  return {};
}

// Leaves text_ empty, so to_string derives the text from these parts.
Quantity Quantity::from_parts(bool negative, QuantityMantissa mantissa, std::int32_t exponent,
                              Format format) {
  Quantity q;
  q.negative_ = negative && mantissa != 0;
  q.mantissa_ = mantissa;
  q.exponent_ = exponent;
  q.format_ = format;
  return q;
}

// Compares values and ignores format and text. Trailing zeros move into the exponent first, so
// "1000" and "1k" both become 1 * 10^3. Zero is settled at the start, as the stripping loops would
// not end on it.
bool operator==(const Quantity& a, const Quantity& b) {
  if (a.mantissa_ == 0 || b.mantissa_ == 0) return a.mantissa_ == b.mantissa_;
  if (a.negative_ != b.negative_) return false;
  U128 am = a.mantissa_, bm = b.mantissa_;
  int ae = a.exponent_, be = b.exponent_;
  while (am % 10 == 0) { am /= 10; ++ae; }
  while (bm % 10 == 0) { bm /= 10; ++be; }
  return am == bm && ae == be;
}

}  // namespace velmora::kube
