/*
 * Pins exact results for parsing, ordering and constraint checks with hand-written tables, without
 * needing an outside program. Accepted text is judged by how it is written back and rejected text
 * by its message, so a change of wording fails here too. Constraints that parse are then checked
 * against a fixed list of versions. The tests share no state and can run in any order.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace velmora::semver {
namespace {

TEST(Version, ParsesLeniently) {
  struct Case {
    std::string text;
    std::string want;  // to_string(), or the error message
    // Rows for accepted text leave this at its default; rejected rows must set it to false, which
    // also makes `want` the expected message.
    bool ok = true;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2", "1.2.0"},
      {"1", "1.0.0"},
      {"01.02.3", "1.2.3"},
      {"1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
      {"1.2.3-0a", "1.2.3-0a"},
      {"1.2.3+00", "1.2.3+00"},
      {"", "Invalid Semantic Version", false},
      {"latest", "Invalid Semantic Version", false},
      {"V1.2.3", "Invalid Semantic Version", false},
      {" 1.2.3", "Invalid Semantic Version", false},
      {"1.2.3.4", "Invalid Semantic Version", false},
      {"1.2.3-a..b", "Invalid Semantic Version", false},
      {"1.2.3-", "Invalid Semantic Version", false},
      {"1.2.3-alpha_1", "Invalid Semantic Version", false},
      {"1.2.3-00", "Version segment starts with 0", false},
      {"99999999999999999999",
       "Error parsing version segment: strconv.ParseUint: parsing \"99999999999999999999\": value "
       "out of range",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::parse(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (v) {
      EXPECT_EQ(v->to_string(), c.want);
      EXPECT_EQ(v->original, c.text);
    } else {
      EXPECT_EQ(v.error().message(), c.want);
      EXPECT_EQ(v.error().code(), Code::kInvalidArgument);
    }
  }
}

TEST(Version, SortsByPrecedence) {
  std::vector<Version> vs;
  // The input is out of order on purpose and covers the finer rules: beta.2 before beta.11 shows
  // numeric comparison, alpha.1 before alpha.beta puts numbers ahead of words, and 1.3 lands
  // between v1.2.0 and v1.10.0 despite its missing patch.
  for (const char* s :
       {"v1.10.0", "1.3", "v1.2.0", "1.0.0-rc.1", "1.0.0-alpha.beta", "1.0.0", "1.0.0-alpha",
        "1.0.0-alpha.1", "1.0.0-beta.11", "1.0.0-beta.2", "1.0.0-beta"}) {
    vs.push_back(*Version::parse(s));
  }
  sort(vs);
  std::vector<std::string> got;
  for (const auto& v : vs) got.push_back(v.original);
  EXPECT_EQ(got, (std::vector<std::string>{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                           "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                                           "1.0.0-rc.1", "1.0.0", "v1.2.0", "1.3", "v1.10.0"}));
  EXPECT_EQ(Version::parse("1.0.0+a")->compare(*Version::parse("1.0.0+b")), 0);
}

TEST(Constraints, ChecksAndWritesBack) {
  // The order matters, because letter i of `want_checks` belongs to entry i. For "1.x" the string
  // "fttftft" reads: 0.9.0 is too low, 1.2.0-rc.1 is refused as a pre-release, 2.0.0 is too high,
  // and the others match.
  const std::vector<std::string> versions = {"0.9.0", "1.0.0", "1.1.0", "1.2.0-rc.1",
                                             "1.2.3", "2.0.0", "v1.1.5"};
  struct Case {
    std::string constraint;
    std::string want_string;
    std::string want_checks;  // one letter per version above
  } cases[] = {
      {">=v1.0.0", ">=v1.0.0", "fttfttt"},
      {">= 1.0, < 2", ">=1.0 <2", "fttftft"},
      {"~1.1", "~1.1", "fftffft"},
      {"^1.1.0", "^1.1.0", "fftftft"},
      {"1.x", "1.x", "fttftft"},
      {"1.0 - 1.1.5", ">=1.0 <=1.1.5", "fttffft"},
      {">=1.2.0-rc.1", ">=1.2.0-rc.1", "ffftttf"},
      {"<1 || >=2", "<1 || >=2", "tfffftf"},
      {"!=1.1.0", "!=1.1.0", "ttftttt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constraint);
    auto cs = Constraints::parse(c.constraint);
    ASSERT_TRUE(cs.has_value()) << cs.error().text();
    EXPECT_EQ(cs->to_string(), c.want_string);
    std::string checks;
    for (const auto& v : versions) checks += cs->check(*Version::parse(v)) ? 't' : 'f';
    EXPECT_EQ(checks, c.want_checks);
  }
}

// Covers both kinds of failure. Text outside the grammar is quoted back in the message, while
// "1|2" and ">=1.2.3-01" fit the grammar but hold an unreadable version, which gives the fixed
// parser message.
TEST(Constraints, RejectsWhatIsNotAConstraint) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "improper constraint: "},
      {"latest", "improper constraint: latest"},
      {"1.2 || latest", "improper constraint:  latest"},
      {">=1.2,,<2", "improper constraint: >=1.2,,<2"},
      {"1.2.3 -2", "improper constraint: 1.2.3 -2"},
      {">=1.2.3.4", "improper constraint: >=1.2.3.4"},
      {"1|2", "constraint Parser Error"},
      {">=1.2.3-01", "constraint Parser Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cs = Constraints::parse(c.text);
    ASSERT_FALSE(cs.has_value());
    EXPECT_EQ(cs.error().message(), c.message);
  }
}

}  // namespace
}  // namespace velmora::semver
