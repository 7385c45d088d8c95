/*
 * Checks quantities through their public interface: canonical texts, the error for each kind of
 * bad text, rounding and saturation, and JSON reading and writing. The first two tests walk tables
 * of cases, and SCOPED_TRACE names the input that failed.
 */
#include "platform/kube/quantity.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velmora::kube {
namespace {

TEST(Quantity, CanonicalText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Some inputs come back unchanged by different routes: "100Ki" is rebuilt by to_string because
  // 100 * 1024 is computed again only when the text is not kept, while "8Ki", a multiple of eight,
  // is rebuilt. "1000E" is past the largest suffix and turns into "1e21".
  const Case cases[] = {
      {"0", "0"},          {"0m", "0"},           {"-000", "0"},        {"100m", "100m"},
      {"0.1", "100m"},     {"1000m", "1"},        {"1000", "1k"},       {"1.5", "1500m"},
      {"2000k", "2M"},     {"1000000", "1M"},     {"500M", "500M"},     {"0.001", "1m"},
      {"0.0001", "100u"},  {"1n", "1n"},          {"0.1n", "1n"},       {"-100m", "-100m"},
      {"-0.5", "-500m"},   {"1Ki", "1Ki"},        {"100Ki", "100Ki"},   {"8Ki", "8Ki"},
      {"1024Mi", "1Gi"},   {"1.5Gi", "1536Mi"},   {"0.5Ki", "512"},     {"1536", "1536"},
      {"1e3", "1e3"},      {"12e6", "12e6"},      {"1.5e3", "1500"},    {"1E", "1E"},
      {"2Ei", "2Ei"},      {"1000E", "1e21"},     {"0.5m", "500u"},     {"128974848", "128974848"},
      {"129e6", "129e6"},  {"129M", "129M"},      {"123Mi", "123Mi"},   {"1.0Gi", "1Gi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Quantity::parse(c.in);
    // Has to be an ASSERT: the lines below read the result, which a failed parse does not hold.
    ASSERT_TRUE(q.has_value()) << q.error().text();
    EXPECT_EQ(q->to_string(), c.want);
    // The canonical text reads back as the same value and the same text.
    auto again = Quantity::parse(q->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == *q);
    EXPECT_EQ(again->to_string(), c.want);
  }
}

TEST(Quantity, BadTexts) {
  const std::string_view format =
      "quantities must match the regular expression "
      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The error shows which stage refused the text. "Q" and "b" are not suffix letters, so the
  // format error comes back; "1ki" and "1eM" use known letters in an unknown combination. The long
  // number has 37 digits, one past the limit.
  const Case cases[] = {
      {"", format},
      {"abc", format},
      {"1.2.3", format},
      {"1Qi", format},
      {"1ki", "unable to parse quantity's suffix"},
      {"1Mb", format},
      {"1eM", "unable to parse quantity's suffix"},
      {"1234567890123456789012345678901234567", "unable to parse numeric part of quantity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Quantity::parse(c.in);
    ASSERT_FALSE(q.has_value()) << q->to_string();
    EXPECT_EQ(q.error().text(), c.want);
    EXPECT_EQ(q.error().code(), Code::kInvalidArgument);
  }
}

TEST(Quantity, ValuesRoundAwayFromZero) {
  EXPECT_EQ(Quantity::parse("1500m")->value(), 2);
  EXPECT_EQ(Quantity::parse("-1500m")->value(), -2);
  EXPECT_EQ(Quantity::parse("1.5")->milli_value(), 1500);
  EXPECT_EQ(Quantity::parse("1Gi")->value(), 1073741824);
  // A millionth is 0.001 thousandths, which rounds up to 1 and not down to 0.
  EXPECT_EQ(Quantity::parse("1u")->milli_value(), 1);
  // 10^20 fits the 128-bit mantissa but not an int64, so it saturates when read and not when
  // parsed.
  EXPECT_EQ(Quantity::parse("100E")->value(), INT64_MAX);
  // Binary quantities are capped at the int64 range.
  EXPECT_EQ(Quantity::parse("100Ei")->value(), INT64_MAX);
}

TEST(Quantity, Json) {
  // One object is used throughout, so each read must also replace the text kept by the one before.
  Quantity q;
  EXPECT_EQ(q.to_json(), json::Value("0"));
  ASSERT_TRUE(q.read_json(json::Value(2)).has_value());
  EXPECT_EQ(q.to_string(), "2");
  ASSERT_TRUE(q.read_json(json::Value(" 250m ")).has_value());
  EXPECT_EQ(q.to_json(), json::Value("250m"));
  ASSERT_TRUE(q.read_json(json::Value()).has_value());
  EXPECT_TRUE(q.is_zero());
  EXPECT_FALSE(q.read_json(json::Value(true)).has_value());
}

}  // namespace
}  // namespace velmora::kube
