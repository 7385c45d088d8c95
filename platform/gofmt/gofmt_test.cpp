/*
 * Checks the formatting and parsing helpers in two ways. The table tests compare them with fixed
 * expected texts and values, and need nothing but the library. The Differential tests send a
 * corpus to a Go reference program and compare its answers with the C++ results; they are skipped
 * when that program is not available. Each of them builds its requests in corpus order and pairs
 * answers with inputs by index, so the two lists must stay in step. Random inputs come from
 * generators with fixed seeds, so a failure can be reproduced by running the test again.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/gofmt/duration.h"
#include "platform/gofmt/excerpt.h"
#include "platform/gofmt/float.h"
#include "platform/gofmt/parse_bool.h"
#include "platform/gofmt/parse_duration.h"
#include "platform/gofmt/quote.h"
#include "platform/gofmt/time.h"
#include "platform/gofmt/utf8.h"
#include "test/goref/fmtref/fmtref.h"

namespace velmora::gofmt {
namespace {

using goref::base64;

// Makes a new handle on each call; VELMORA_GOREF_FMTREF has to be defined when this is compiled.
goref::Fmtref fmtref() { return goref::Fmtref(VELMORA_GOREF_FMTREF); }

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body.
// Inside a helper it would leave only the helper, and the test would run on.
#define SKIP_WITHOUT_GO()                                     \
  if (!fmtref().available())                                  \
  GTEST_SKIP() << "no Go toolchain at configure time, so no " \
                  "reference program (install golang-go)"

// Expected texts are raw strings where the output holds backslashes, so they read exactly as
// quote() returns them.
TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes a length because construction from a plain literal would stop at the NUL
  // and give an empty string. A correctly encoded U+FFFD stays as it is, whereas malformed bytes
  // are escaped one by one: a lone ff, a cut sequence, an encoded surrogate (ed a0 80) and an
  // overlong form (c0 af).
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x7f", R"("\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"\u0080", R"("\u0080")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028", R"("\u2028")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
      {"\uFFFD", "\"\uFFFD\""},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"yes", R"("yes")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Excerpt, LongInputIsCutAtARuneAndSaysHowLongItWas) {
  const std::string a256(256, 'a');
  // 255 bytes, then a two-byte rune across the bound.
  const std::string straddle = std::string(255, 'b') + "\xc3\xa9" + std::string(10, 'c');
  struct Case {
    const char* name;
    std::string in;
    std::string excerpt, quoted;
  };
  // In the straddling case the byte at index 256 is the continuation byte a9, so the cut backs off
  // to 255 and drops the whole rune; the note still gives the full 255 + 2 + 10 = 267 bytes. In
  // the last case the bound counts input bytes, not escaped ones: 256 newlines are kept although
  // they quote to 512 characters.
  const Case cases[] = {
      {"short", "a\nb", "a\nb", R"("a\nb")"},
      {"at the bound", a256, a256, "\"" + a256 + "\""},
      {"one past", a256 + "z", a256 + "... (257 bytes)", "\"" + a256 + "\"... (257 bytes)"},
      {"rune at the bound", straddle, std::string(255, 'b') + "... (267 bytes)",
       "\"" + std::string(255, 'b') + "\"... (267 bytes)"},
      {"escapes of a long text", std::string(300, '\n'), std::string(256, '\n') + "... (300 bytes)",
       quote(std::string(256, '\n')) + "... (300 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerpt(c.in), c.excerpt);
    EXPECT_EQ(quote_excerpt(c.in), c.quoted);
  }
}

TEST(Utf8, DecodesAsGoDoes) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  // The size tells apart three results that share kRuneError: 0 for empty input, 1 for a malformed
  // sequence, and 3 for a real U+FFFD in the text. The malformed ones are, in order, a value above
  // U+10FFFF, a surrogate, two overlong forms, a cut sequence and a stray continuation byte.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\u00e9", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},
      {"\xe0\x80\x80", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xef\xbf\xbd", kRuneError, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const DecodedRune d = decode_rune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
  std::string s;
  // A surrogate has no valid UTF-8 form, so the replacement character is written in its place.
  append_rune(s, 0xD800);
  EXPECT_EQ(s, "\uFFFD");
  EXPECT_TRUE(valid_utf8("caf\u00e9"));
  EXPECT_FALSE(valid_utf8("caf\xe9"));
}

TEST(FormatFloat, Table) {
  struct Case {
    double f;
    char fmt;
    int prec;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Covers the sign of negative zero, both sides of the switch to exponent form (123456 against
  // 1e6, 0.0001 against 0.00001) and rounding. 2.5 and 3.5 are exact ties and go to the even
  // digit, 2 and 4. 1.005 is no tie, because the nearest double lies slightly below it, so two
  // places give 1.00.
  const Case cases[] = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {1.5, 'g', -1, "1.5"},
      {123456, 'g', -1, "123456"},
      {1e6, 'g', -1, "1e+06"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1e100, 'g', -1, "1e+100"},
      {5e-324, 'g', -1, "5e-324"},
      {0.1, 'f', -1, "0.1"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {1e-7, 'e', -1, "1e-07"},
      {123.456, 'e', 2, "1.23e+02"},
      {2.5, 'f', 0, "2"},
      {3.5, 'f', 0, "4"},
      {1.005, 'f', 2, "1.00"},
      {100, 'g', 5, "100"},
      {0.5, 'e', 0, "5e-01"},
      {std::nan(""), 'g', -1, "NaN"},
      {inf, 'g', -1, "+Inf"},
      {-inf, 'f', 2, "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_float(c.f, c.fmt, c.prec), c.want);
  }
  EXPECT_EQ(format_float_v(1e20), "1e+20");
}

TEST(FormatDuration, Table) {
  using namespace std::chrono_literals;
  struct Case {
    std::int64_t nanos;
    std::string want;
  };
  // The two int64 limits differ in the last digit, 807 against 808, which shows that the smallest
  // value is negated without overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1000000, "1ms"},
      {2000001, "2.000001ms"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {(2 * 3600 + 3 * 60 + 4) * 1000000000LL + 5000000, "2h3m4.005s"},
      {-1500000000, "-1.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_duration(c.nanos), c.want);
  }
  // Goes through the std::chrono overload, as seconds convert implicitly to nanoseconds.
  EXPECT_EQ(format_duration(90s), "1m30s");
}

TEST(FormatRfc3339, Table) {
  using namespace std::chrono;
  const sys_seconds epoch{};
  EXPECT_EQ(format_rfc3339(epoch), "1970-01-01T00:00:00Z");
  // The offset shifts the printed clock time and may change the date: 23:59:59 UTC becomes
  // 00:59:59 on the next day.
  EXPECT_EQ(format_rfc3339(epoch + 86399s, 3600s), "1970-01-02T00:59:59+01:00");
  EXPECT_EQ(format_rfc3339(epoch, -(5h + 30min)), "1969-12-31T18:30:00-05:30");
  EXPECT_EQ(format_rfc3339(epoch, -30s),
            "1969-12-31T23:59:30+00:00");  // Go drops the seconds of the offset
  // One nanosecond before the epoch must round down to the previous second; cutting toward zero
  // would print 1970-01-01T00:00:00Z.
  EXPECT_EQ(format_rfc3339(system_clock::time_point{} - 1ns), "1969-12-31T23:59:59Z");
}

TEST(ParseBool, AcceptsExactlyGosWords) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(s);
    // ASSERT leaves the test here, so the next line never dereferences a failed result.
    ASSERT_TRUE(parse_bool(s).has_value());
    EXPECT_TRUE(*parse_bool(s));
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(s);
    ASSERT_TRUE(parse_bool(s).has_value());
    EXPECT_FALSE(*parse_bool(s));
  }
  const auto bad = parse_bool("yes");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), Code::kInvalidArgument);
  EXPECT_EQ(bad.error().message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
  // Mixed case outside the listed spellings is rejected, so a comparison that ignores case would
  // be wrong.
  EXPECT_EQ(parse_bool("tRUE").error().message(),
            R"(strconv.ParseBool: parsing "tRUE": invalid syntax)");
}

// Differential tests against Go (test/goref/fmtref).

TEST(Differential, QuoteEveryRune) {
  SKIP_WITHOUT_GO();
  std::vector<std::string> texts;
  std::string chunk;
  // The range includes the surrogates, for which append_rune writes U+FFFD, so these chunks stay
  // valid UTF-8.
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    append_rune(chunk, r);
    // Chunks keep the number of requests down. U+10FFFF leaves remainder 63, so a range that ends
    // there has its last chunk stored by this branch too.
    if (r % 64 == 63) {
      texts.push_back(std::move(chunk));
      // A moved-from string has an unspecified value, so it is emptied before being filled again.
      chunk.clear();
    }
  }
  std::mt19937_64 rng(1);
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    texts.push_back(std::move(s));
  }
  std::vector<std::string> requests;
  // Base64 lets arbitrary bytes travel inside a quoted string without further escaping.
  for (const std::string& t : texts) requests.push_back('"' + base64(t) + '"');
  const auto answers = fmtref().run("quote", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  int failures = 0;
  // Stops after 20 mismatches, so that one broken rule does not flood the log with thousands of
  // lines.
  for (std::size_t i = 0; i < texts.size() && failures < 20; ++i) {
    const std::string got = quote(texts[i]);
    if (got != answers->at(i).at("out")) {
      ++failures;
      ADD_FAILURE() << "quote of " << answers->at(i).at("out") << ": got " << got;
    }
  }
}

// Values for the differential float test: hand-picked edges first, then powers of ten, random bit
// patterns and short decimals. The edges include the smallest subnormal, the smallest normal and
// the largest finite double, and 2^53 + 1, which is not representable and rounds to its even
// neighbour.
std::vector<double> float_corpus() {
  std::vector<double> v = {0.0,
                           -0.0,
                           1,
                           -1,
                           0.1,
                           0.2,
                           0.3,
                           1.0 / 3,
                           2.0 / 3,
                           1e-7,
                           1e-6,
                           9.99e-7,
                           1e-5,
                           1e-4,
                           1e20,
                           1e21,
                           1e22,
                           123456,
                           1234567,
                           1e6,
                           999999,
                           5e-324,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           0.5,
                           1.5,
                           2.5,
                           1.005,
                           9007199254740993.0,
                           1e15,
                           1e16};
  // Runs past both ends of the double range on purpose: the smallest powers underflow to zero and
  // those above 1e308 become infinity.
  for (int e = -330; e <= 310; ++e) v.push_back(std::pow(10.0, e));
  std::mt19937_64 rng(2);
  // Random bits spread the exponents evenly over the whole range, which random decimal values
  // would not do; some of them are NaN.
  for (int i = 0; i < 4000; ++i) v.push_back(std::bit_cast<double>(rng()));
  for (int i = 0; i < 2000; ++i) {
    // The cast to a signed type comes before the subtraction, which would otherwise wrap around.
    // Numerators run from -1000000 to 999999 and divisors from 1 to 10^11, giving values with few
    // significant digits.
    v.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) /
                std::pow(10.0, static_cast<int>(rng() % 12)));
  }
  return v;
}

TEST(Differential, FormatFloat) {
  SKIP_WITHOUT_GO();
  struct Format {
    char fmt;
    int prec;
  };
  // A precision of -1 asks for the shortest digits. 17 significant digits are enough to identify
  // any double, and 20 places go beyond that for many values.
  const Format formats[] = {{'g', -1}, {'e', -1}, {'f', -1}, {'g', 3},  {'e', 0},
                            {'e', 5},  {'f', 0},  {'f', 2},  {'g', 17}, {'f', 20}};
  const std::vector<double> corpus = float_corpus();
  std::vector<std::string> requests;
  struct Item {
    double f;
    Format format;
  };
  // Grows together with requests, so that an answer's index leads back to its value and format.
  std::vector<Item> items;
  for (double f : corpus) {
    for (const Format& fm : formats) {
      items.push_back({f, fm});
      // The double travels as its 64 bits written as a decimal integer, and in quotes. That keeps
      // NaN and -0.0 intact and avoids a reader that would round large JSON numbers to a double.
      requests.push_back("{\"bits\":\"" + std::to_string(std::bit_cast<std::uint64_t>(f)) +
                         "\",\"fmt\":\"" + std::string(1, fm.fmt) +
                         "\",\"prec\":" + std::to_string(fm.prec) + "}");
    }
  }
  const auto answers = fmtref().run("float", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  int failures = 0;
  for (std::size_t i = 0; i < items.size() && failures < 20; ++i) {
    const Item& it = items[i];
    const goref::Answer& a = answers->at(i);
    const std::string got = format_float(it.f, it.format.fmt, it.format.prec);
    if (got != a.at("out")) {
      ++failures;
      ADD_FAILURE() << "FormatFloat(" << a.at("v") << ", '" << it.format.fmt << "', "
                    << it.format.prec << "): Go " << a.at("out") << ", got " << got;
    }
    // The answer also carries Go's %v text under "v", which does not depend on the format, so this
    // comparison repeats for each format of a value.
    if (format_float_v(it.f) != a.at("v")) {
      ++failures;
      ADD_FAILURE() << "%v: Go " << a.at("v") << ", got " << format_float_v(it.f);
    }
  }
}

TEST(Differential, FormatDuration) {
  SKIP_WITHOUT_GO();
  // Neighbours on both sides of a unit change, such as 999 and 1000 or 59999999999 and
  // 60000000000, plus both int64 limits.
  std::vector<std::int64_t> corpus = {0,
                                      1,
                                      -1,
                                      999,
                                      1000,
                                      1001,
                                      999999,
                                      1000000,
                                      59999999999,
                                      60000000000,
                                      3600000000000,
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) {
    // A random shift varies the magnitude: 44 leaves values below 2^20 ns, about a millisecond.
    // Without it nearly all the durations would be many hours long and the short units would
    // hardly be tested.
    const int bits = static_cast<int>(rng() % 64);
    corpus.push_back(static_cast<std::int64_t>(rng() >> bits) * (rng() % 2 ? 1 : -1));
  }
  std::vector<std::string> requests;
  for (std::int64_t n : corpus) requests.push_back(std::to_string(n));
  const auto answers = fmtref().run("duration", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // Ends the test at the first mismatch, and prints the nanoseconds that caused it.
    ASSERT_EQ(format_duration(corpus[i]), answers->at(i).at("out")) << corpus[i];
  }
}

TEST(ParseDuration, Table) {
  struct Case {
    std::string in;
    std::int64_t nanos = 0;
    std::string error;  // empty: parses
  };
  // 9223372036854775808ns is accepted only with a minus sign, because the negative range reaches
  // one further. 3000000h is about 1.08e19 ns and exceeds the limit of about 9.22e18. The message
  // for a lone micro sign escapes its two bytes, unlike quote(), which keeps a printable rune such
  // as U+00E9 whole.
  const Case cases[] = {
      {"0", 0},
      {"0s", 0},
      {"1m", 60'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+2h45m0.5s", 9'900'500'000'000},
      {"1.s", 1'000'000'000},
      {".5ms", 500'000},
      {"3\xC2\xB5s", 3'000},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"", 0, "time: invalid duration \"\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"\xC2\xB5", 0, "time: invalid duration \"\\xc2\\xb5\""},
      {"1", 0, "time: missing unit in duration \"1\""},
      {"1d", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0, "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = parse_duration(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->count(), c.nanos);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(Differential, ParseDuration) {
  SKIP_WITHOUT_GO();
  // Includes fractions with more digits than an int64 can hold, the largest duration and the one
  // just above it, and signs or spaces in the wrong place. The bytes ce bc are the Greek letter
  // mu, a different code point from the micro sign c2 b5.
  std::vector<std::string> corpus = {"0", "-0", "+0", "00", "0.0s", "1h2m3s4ms5us6ns", "1.0000000000000000001s",
                                     "0.1234567890123456789s", "12345678901234567890ns",
                                     "9223372036854.775807ms", "2562047h47m16.854775807s",
                                     "2562047h47m16.854775808s", "1e3s", "1 s", "s", "1s ", "1m-1s",
                                     "1.5.5s", "\xCE\xBCs", "1\xCE\xBCs", "1S", "-.s"};
  // Random input is glued from fragments of durations because purely random bytes would almost
  // always fail at the first character. One to six pieces give both valid texts and near misses.
  const std::string pieces[] = {"0", "1", "12", ".", ".5", "9", "99999999999", "h", "m", "s",
                                "ms", "us", "ns", "-", "+", "x", "\xC2\xB5s"};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    corpus.push_back(s);
  }
  std::vector<std::string> requests;
  for (const std::string& s : corpus) requests.push_back("\"" + base64(s) + "\"");
  const auto answers = fmtref().run("parseduration", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE(corpus[i]);
    const auto got = parse_duration(corpus[i]);
    const goref::Answer& a = answers->at(i);
    // An "error" key marks input that Go rejects; then the message must match as well, not just
    // the failure.
    if (a.count("error")) {
      // The streamed count is evaluated only when the assertion fails, which is when got holds a
      // value.
      ASSERT_FALSE(got) << got->count();
      EXPECT_EQ(got.error().text(), a.at("error"));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(std::to_string(got->count()), a.at("nanos"));
    }
  }
}

TEST(Differential, ParseBool) {
  SKIP_WITHOUT_GO();
  // Beyond the accepted words, this has near misses such as a leading space, and inputs like ff
  // and a double quote that test how the error message quotes them.
  const std::vector<std::string> corpus = {
      "1",     "t", "T",   "TRUE", "true", "True", "0",     "f",    "F",  "FALSE", "false",
      "False", "",  "yes", "no",   "tRUE", "2",    " true", "\xff", "\"", "on",    "\u00e9"};
  std::vector<std::string> requests;
  for (const std::string& s : corpus) requests.push_back('"' + base64(s) + '"');
  const auto answers = fmtref().run("parsebool", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE(corpus[i]);
    const auto got = parse_bool(corpus[i]);
    const goref::Answer& a = answers->at(i);
    if (a.contains("error")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), a.at("error"));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got ? "true" : "false", a.at("value"));
    }
  }
}

TEST(Differential, Rfc3339) {
  SKIP_WITHOUT_GO();
  using namespace std::chrono;
  struct Item {
    std::int64_t sec, nsec, offset;
  };
  // Picks a negative nanosecond count, offsets that are not whole minutes, and the edges of the
  // four-digit years: the last second of 9999 and the one after it, the start of year 1 and the
  // second before it, the start of year 0 moved back an hour by its offset, and a date well before
  // year 0.
  std::vector<Item> items = {{0, 0, 0},
                             {0, -1, 0},
                             {-1, 999999999, 3600},
                             {0, 0, -30},
                             {0, 0, 90},
                             {0, 0, -19800},
                             {253402300799, 0, 0},
                             {253402300800, 0, 0},
                             {-62135596800, 0, 0},
                             {-62135596801, 0, 0},
                             {-62167219200, 0, -3600},
                             {-65000000000, 0, 0}};
  std::mt19937_64 rng(4);
  for (int i = 0; i < 2000; ++i) {
    // Signed before the subtraction, so times before 1970 come out negative; the range runs from
    // about 1906 to 2191.
    const auto sec = static_cast<std::int64_t>(rng() % 9000000000ULL) - 2000000000;
    const auto nsec = static_cast<std::int64_t>(rng() % 1000000000);
    // From -14 hours up to one second short of +14 hours, in single seconds, so most offsets have
    // a part that the output drops.
    const auto offset = static_cast<std::int64_t>(rng() % (2 * 14 * 3600)) - 14 * 3600;
    items.push_back({sec, nsec, offset});
  }
  std::vector<std::string> requests;
  for (const Item& it : items) {
    requests.push_back("{\"sec\":" + std::to_string(it.sec) + ",\"nsec\":" +
                       std::to_string(it.nsec) + ",\"offset\":" + std::to_string(it.offset) + "}");
  }
  const auto answers = fmtref().run("rfc3339", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    SCOPED_TRACE(std::to_string(it.sec) + " " + std::to_string(it.nsec) + " " +
                 std::to_string(it.offset));
    // floor carries a negative nanosecond count into the previous second: -1 ns gives -1 s, where
    // duration_cast would give 0.
    const sys_seconds whole = sys_seconds(seconds(it.sec)) + floor<seconds>(nanoseconds(it.nsec));
    EXPECT_EQ(format_rfc3339(whole, seconds(it.offset)), answers->at(i).at("out"));
    // A 64-bit count of nanoseconds reaches only about 9.22e9 seconds either side of the epoch, so
    // the far dates are checked through the sys_seconds overload alone.
    if (it.sec > -9000000000LL && it.sec < 9000000000LL) {
      // The explicit duration_cast is needed where the system clock ticks more coarsely than
      // nanoseconds, since that conversion is not implicit.
      const system_clock::time_point t =
          system_clock::time_point(seconds(it.sec)) +
          duration_cast<system_clock::duration>(nanoseconds(it.nsec));
      EXPECT_EQ(format_rfc3339(t, seconds(it.offset)), answers->at(i).at("out"));
    }
  }
}

}  // namespace
}  // namespace velmora::gofmt
