#pragma once

// Resource quantities ("100m", "1.5Gi", "2", "1e3"): parsed and written as
// Kubernetes parses and canonicalises them.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::kube {

__extension__ typedef unsigned __int128 QuantityMantissa;

class Quantity {
 public:
  static constexpr std::string_view kGoName = "resource.Quantity";
  // How the canonical text is written: with an SI suffix (k, M, m, n...), a
  // binary suffix (Ki, Mi...) or a decimal exponent (e3).
  enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

  // Zero, written "0".
  Quantity() = default;

  // Parses `text`: an optional sign, digits with an optional fraction, and an
  // optional suffix. Values are rounded up (away from zero) to a multiple of
  // 1e-9; binary quantities are capped at 2^63-1. Fails with kInvalidArgument
  // and Kubernetes' texts ("quantities must match the regular expression ...",
  // "unable to parse quantity's suffix", "unable to parse numeric part of
  // quantity"); numbers of more than 36 significant digits fail as numeric.
  static Result<Quantity> parse(std::string_view text);

  // The canonical text: the text as given when it already is canonical, else
  // the smallest integer mantissa with the largest suffix of its format that
  // keeps the value exact ("1000" -> "1k", "0.5" -> "500m", "1024Mi" -> "1Gi",
  // "1.5Gi" -> "1536Mi"). Zero is "0". Decimal values past the largest SI suffix
  // are written with an exponent ("1e21").
  std::string to_string() const;
  Format format() const { return format_; }
  bool is_zero() const { return mantissa_ == 0; }

  // The value rounded up to an integer, and in thousandths; both saturate at
  // the int64 range.
  std::int64_t value() const;
  std::int64_t milli_value() const;

  // The value as its parts: (negative ? -1 : 1) * mantissa * 10^exponent.
  bool negative() const { return negative_; }
  QuantityMantissa mantissa() const { return mantissa_; }
  std::int32_t exponent() const { return exponent_; }
  // A quantity of that value, written in `format`; exponent must be >= -9.
  static Quantity from_parts(bool negative, QuantityMantissa mantissa, std::int32_t exponent,
                             Format format);

  // JSON: a text (or, as Kubernetes accepts, a bare number) parsed as above;
  // null reads as zero. Written as the canonical text.
  Result<void> read_json(const json::Value& v);
  json::Value to_json() const { return to_string(); }

  // Equal values compare equal whatever their texts ("1k" == "1000").
  friend bool operator==(const Quantity& a, const Quantity& b);

 private:
  std::int64_t scaled(int exponent) const;

  // value = (negative ? -1 : 1) * mantissa * 10^exponent, exponent >= -9.
  bool negative_ = false;
  QuantityMantissa mantissa_ = 0;
  std::int32_t exponent_ = 0;
  Format format_ = Format::kDecimalSI;
  std::string text_;  // the input text, kept when it is already canonical
};

}  // namespace velmora::kube
