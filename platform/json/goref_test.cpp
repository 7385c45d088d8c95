// Differential tests: our reader and writer against Go's encoding/json, through
// the fmtref reference program (test/goref/fmtref), byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/json/type_error.h"
#include "test/goref/fmtref/fmtref.h"

namespace velmora::json {
namespace {

// Random JSON texts, most of them valid, that lean on the corners: number
// forms, escapes, surrogates, invalid UTF-8, repeated keys, odd white space.
class TextGenerator {
 public:
  explicit TextGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

  // One random edit of a text: most of these make it invalid.
  std::string mutate(std::string s) {
    // Mixes structural characters and pieces of numbers and literals with control bytes and bytes
    // that are not valid UTF-8 alone, so an edit can break the grammar or the encoding.
    static const std::string kBytes = "{}[]:,\"\\ \t\n0123456789.eE+-tfnulx'\x01\x7f\x80\xff";
    // For a text that is not empty, `at` is an existing byte, so a cut always drops something and
    // an insertion never lands at the very end. With "[1]" and at = 1, the cut gives "[", an
    // inserted x gives "[x1]" and the erasure gives "[]". An empty text can only grow.
    const std::size_t at = s.empty() ? 0 : pick(s.size());
    switch (pick(4)) {
      case 0:
        s.resize(at);
        break;
      case 1:
        if (!s.empty()) s[at] = kBytes[pick(kBytes.size())];
        break;
      case 2:
        s.insert(at, 1, kBytes[pick(kBytes.size())]);
        break;
      default:
        if (!s.empty()) s.erase(at, 1);
    }
    return s;
  }

 private:
  // `n` must not be zero. Plain modulo is used with mt19937_64, whose sequence the standard fixes,
  // while the results of the standard distributions may differ between libraries. Each call
  // advances the generator, so adding or removing a draw changes all the texts that follow.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  void space(std::string& out) {
    static const char* kSpace[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += kSpace[pick(std::size(kSpace))];
  }

  // JSON allows no leading zero in an integer part of several digits, so number() passes false
  // there and the first digit comes from 1 to 9. Fractions and exponents may start with 0.
  void digits(std::string& out, std::size_t n, bool leading_zero_ok) {
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(static_cast<char>('0' + (i == 0 && !leading_zero_ok ? 1 + pick(9) : pick(10))));
    }
  }

  void number(std::string& out) {
    // Values at the edges: both ends of the 64-bit integer range and one step past each, the
    // switch to exponent form, the smallest and largest doubles, and numbers that overflow or
    // underflow. 1.7976931348623159e308 lies just far enough above the largest double to round out
    // of range.
    static const char* kFixed[] = {"0",
                                   "-0",
                                   "0.0",
                                   "-0.0",
                                   "1e400",
                                   "-1e400",
                                   "1e-400",
                                   "9223372036854775807",
                                   "9223372036854775808",
                                   "-9223372036854775808",
                                   "-9223372036854775809",
                                   "1e21",
                                   "1e20",
                                   "0.000001",
                                   "0.0000001",
                                   "5e-324",
                                   "2.5",
                                   "1E2",
                                   "1.7976931348623157e308",
                                   "1.7976931348623159e308"};
    if (pick(6) == 0) {
      out += kFixed[pick(std::size(kFixed))];
      return;
    }
    if (pick(3) == 0) out.push_back('-');
    // A zero integer part stands alone, so 0.5 and 0e3 can occur but 05 cannot.
    if (pick(5) == 0) {
      out.push_back('0');
    } else {
      // One time in three the length may reach 25 digits, past the 19 that the largest 64-bit
      // integer has; otherwise it is 1 to 6.
      digits(out, 1 + pick(pick(3) == 0 ? 25 : 6), false);
    }
    if (pick(2) == 0) {
      out.push_back('.');
      digits(out, 1 + pick(12), true);
    }
    if (pick(3) == 0) {
      out.push_back(pick(2) ? 'e' : 'E');
      if (pick(2)) out.push_back(pick(2) ? '+' : '-');
      // Up to three digits, so exponents reach 999 and can overflow or underflow a double.
      digits(out, 1 + pick(3), true);
    }
  }

  void hex4(std::string& out, unsigned v) {
    static const char kHex[] = "0123456789abcdefABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      out.push_back(d >= 10 && pick(2) ? kHex[d + 6] : kHex[d]);
    }
  }

  void string(std::string& out) {
    // Pieces go out as they are, so quotes and backslashes are already escaped here and the string
    // stays closed. The invalid UTF-8 includes a surrogate (ed a0 80), a code point above U+10FFFF
    // (f4 90 80 80), a sequence cut short (e2 82) and an overlong slash (c0 af).
    static const char* kPieces[] = {
        "a",
        "Z",
        " ",
        "<",
        ">",
        "&",
        "/",
        "'",
        "\\\"",
        "\\\\",
        "\\/",
        "\\b",
        "\\f",
        "\\n",
        "\\r",
        "\\t",
        "\x7f",
        "\u00e9",
        "\u20ac",
        "\U0001F600",
        "\u2028",
        "\u2029",
        "\uFFFD",
        "\xff",
        "\xc3",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xe2\x82",
        "\xc0\xaf",
        "key",
    };
    out.push_back('"');
    const std::size_t n = pick(10);
    for (std::size_t i = 0; i < n; ++i) {
      switch (pick(6)) {
        case 0:
          hex4(out, static_cast<unsigned>(pick(0x10000)));
          break;
        case 1:  // surrogates: pairs, halves, reversed
          // The first unit is a high or a low half, and two times in three a low half follows. A
          // high half then makes a valid pair, while a low one leaves two unpaired halves.
          hex4(out, static_cast<unsigned>(0xD800 + pick(0x800)));
          if (pick(3)) hex4(out, static_cast<unsigned>(0xDC00 + pick(0x400)));
          break;
        case 2:
          // Below 0x30 lie the control characters as well as the quote and the ampersand, here in
          // escaped form.
          hex4(out, static_cast<unsigned>(pick(0x30)));
          break;
        default:
          out += kPieces[pick(std::size(kPieces))];
      }
    }
    out.push_back('"');
  }

  void value(std::string& out, int depth) {
    // Past depth 4 only the scalar kinds 0 to 3 are drawn, which ends the recursion with at most
    // five containers nested.
    const std::size_t kind = depth > 4 ? pick(4) : pick(7);
    switch (kind) {
      case 0:
        number(out);
        return;
      case 1:
        string(out);
        return;
      case 2: {
        static const char* kLiterals[] = {"true", "false", "null"};
        out += kLiterals[pick(3)];
        return;
      }
      case 3:
        number(out);
        return;
      case 4:
      case 5: {
        out.push_back('{');
        const std::size_t n = pick(5);
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) out.push_back(',');
          space(out);
          // Random strings seldom collide, so repeats are made on purpose, reusing the key's text
          // exactly as first spelled.
          if (!keys.empty() && pick(4) == 0) {
            out += keys[pick(keys.size())];  // a repeated key
          } else {
            std::string k;
            string(k);
            keys.push_back(k);
            out += k;
          }
          space(out);
          out.push_back(':');
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out.push_back('}');
        return;
      }
      default: {
        out.push_back('[');
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) out.push_back(',');
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out.push_back(']');
      }
    }
  }

  std::mt19937_64 rng_;
};

// The order is prefix, then indent, the reverse of the designated initializers used with
// EncodeOptions. The rows of `layouts` rely on it: {"> ", "\t"} indents by a tab.
struct Layout {
  std::string prefix, indent;
};

TEST(Differential, ParseAndEncodeMatchGo) {
  const goref::Fmtref fmtref(VELMORA_GOREF_FMTREF);
  if (!fmtref.available()) {
    GTEST_SKIP()
        << "no Go toolchain at configure time, so no reference program (install golang-go)";
  }
  // Hand-picked edges come before the random texts. 10000 and 10001 brackets stand on either side
  // of Go's nesting limit, and "[1e400, x]" holds both a number out of range and a syntax error,
  // so it shows which one is reported.
  std::vector<std::string> docs = {
      "",
      " ",
      "null",
      "[]",
      "{}",
      "[[]]",
      R"({"a":{}})",
      "01",
      "-",
      "1.",
      "1e",
      "tru",
      "nul",
      "\"",
      "\"\\",
      "\"\\u",
      "\"\\u12",
      "[1,]",
      "{,}",
      R"({"a" 1})",
      R"({"a":1,})",
      "1 2",
      "\xef\xbb\xbf{}",
      "\x00",
      "'",
      "\x80",
      "\xc3\xa9",
      "\xff",
      "[1e400, x]",
      "1e400",
      R"({"b":1,"a":2,"b":3})",
      R"({"":""})",
      R"(["<script>&amp;</script>"])",
      std::string(10000, '[') + std::string(10000, ']'),
      std::string(10001, '[') + std::string(10001, ']'),
      R"({"z":[1,{"y":[]}],"x":{"w":{}}})",
  };
  // The fixed seed gives the same documents on each run, so a failure can be repeated.
  TextGenerator gen(42);
  for (int i = 0; i < 3000; ++i) docs.push_back(gen.document());
  for (int i = 0; i < 3000; ++i) docs.push_back(gen.mutate(gen.document()));
  const Layout layouts[] = {{"", ""}, {"", "  "}, {"> ", "\t"}, {"//", "    "}};
  // Indenting the deepest documents would write gigabytes: they get no indent.
  const auto layout = [&](std::size_t i) -> const Layout& {
    // Both the requests and the comparison ask for the layout by index, so the two sides must get
    // the same answer for a document. The bracket rows, at 20000 and 20002 bytes, pass the limit.
    return docs[i].size() > 5000 ? layouts[0] : layouts[i % std::size(layouts)];
  };

  std::vector<std::string> requests;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const Layout& l = layout(i);
    // Base64 lets a document with quotes, control characters or invalid UTF-8 travel inside a JSON
    // string without escaping.
    requests.push_back("{\"doc\":\"" + goref::base64(docs[i]) + "\",\"prefix\":\"" +
                       goref::base64(l.prefix) + "\",\"indent\":\"" + goref::base64(l.indent) +
                       "\"}");
  }
  // One run answers the whole batch, and answer i is taken to belong to docs[i].
  const auto answers = fmtref.run("json", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();

  int failures = 0;
  int errors_seen = 0;
  // Stops after 20 failures to keep the report readable. An early stop can leave errors_seen too
  // low, so the count check at the end may then fail as well.
  for (std::size_t i = 0; i < docs.size() && failures < 20; ++i) {
    const goref::Answer& go = answers->at(i);
    const Layout& l = layout(i);
    const std::string shown = docs[i].size() > 200 ? docs[i].substr(0, 200) + "..." : docs[i];
    SCOPED_TRACE("document: " + shown);
    const auto v = parse(docs[i]);
    if (go.contains("error")) {
      ++errors_seen;
      if (v.has_value()) {
        ++failures;
        ADD_FAILURE() << "Go fails with " << go.at("error") << ", we accept it";
        continue;
      }
      if (v.error().message() != go.at("error")) {
        ++failures;
        ADD_FAILURE() << "Go: " << go.at("error") << "\nwe: " << v.error().message();
        continue;
      }
      // The offset is compared only where Go reports one; our error must then carry a SyntaxError.
      if (go.contains("offset")) {
        const auto* p = errors::find_payload<SyntaxError>(v.error());
        if (p == nullptr || std::to_string(p->offset) != go.at("offset")) {
          ++failures;
          ADD_FAILURE() << "offset: Go " << go.at("offset") << ", we "
                        << (p ? std::to_string(p->offset) : "none");
        }
      }
      continue;
    }
    if (!v.has_value()) {
      ++failures;
      ADD_FAILURE() << "Go accepts it, we fail with " << v.error().message();
      continue;
    }
    // Go decodes objects into maps and writes their keys sorted, so ours are sorted to match. A
    // repeated key keeps its last value in Go: {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
    const auto compact = encode(*v, {.sort_keys = true});
    const auto noescape = encode(*v, {.sort_keys = true, .escape_html = false});
    const auto indented = encode(*v, {.sort_keys = true, .indent = l.indent, .prefix = l.prefix});
    ASSERT_TRUE(compact && noescape && indented);
    if (*compact != go.at("compact") || *noescape != go.at("noescape") ||
        *indented != go.at("indent")) {
      ++failures;
      ADD_FAILURE() << "Go compact:  " << go.at("compact") << "\nwe compact:  " << *compact
                    << "\nGo noescape: " << go.at("noescape") << "\nwe noescape: " << *noescape
                    << "\nGo indent:\n"
                    << go.at("indent") << "\nwe indent:\n"
                    << *indented;
    }
  }
  // The corpus must exercise both sides.
  EXPECT_GT(errors_seen, 1000);
  // With 36 fixed and 6000 random documents, between 1001 and 5035 must be rejected. A generator
  // that drifts to nearly all valid or all invalid texts fails here instead of quietly testing one
  // side.
  EXPECT_LT(errors_seen, static_cast<int>(docs.size()) - 1000);
}

}  // namespace
}  // namespace velmora::json

namespace velmora::json {
namespace {

TEST(Differential, TypeErrorTextsMatchGo) {
  const goref::Fmtref fmtref(VELMORA_GOREF_FMTREF);
  if (!fmtref.available()) {
    GTEST_SKIP()
        << "no Go toolchain at configure time, so no reference program (install golang-go)";
  }
  struct Case {
    std::string doc, target, want;
  };
  // A nested field is named by its innermost struct and the full path, as in Features with
  // features.enableAlpha, while a list element takes the list's field without an index. 300 is
  // above the uint8 maximum of 255, so it fails as a type error that quotes the number. For 1e3
  // the word is written by hand, since Go quotes the source spelling and a Value holds only the
  // number.
  const Case cases[] = {
      {R"({"version":"1"})", "config",
       unmarshal_type_error_text("string", "int", "Config", "version")},
      {R"({"version":1.5})", "config",
       unmarshal_type_error_text(number_word(Value(1.5)), "int", "Config", "version")},
      {R"({"version":true})", "config",
       unmarshal_type_error_text("bool", "int", "Config", "version")},
      {R"({"features":{"enableAlpha":"yes"}})", "config",
       unmarshal_type_error_text("string", "bool", "Features", "features.enableAlpha")},
      {R"({"features":[]})", "config",
       unmarshal_type_error_text("array", "main.Features", "Config", "features")},
      {R"({"names":{}})", "config",
       unmarshal_type_error_text("object", "[]string", "Config", "names")},
      {R"({"names":[1]})", "config",
       unmarshal_type_error_text("number", "string", "Config", "names")},
      {R"({"size":300})", "config",
       unmarshal_type_error_text(number_word(Value(300)), "uint8", "Config", "size")},
      {R"("x")", "int", unmarshal_type_error_text("string", "int")},
      {"1e3", "int", unmarshal_type_error_text("number 1e3", "int")},
      {"[1]", "map", unmarshal_type_error_text("array", "map[string]string")},
      {"{}", "strings", unmarshal_type_error_text("object", "[]string")},
      {"true", "float64", unmarshal_type_error_text("bool", "float64")},
  };
  std::vector<std::string> requests;
  for (const Case& c : cases) {
    requests.push_back("{\"doc\":\"" + goref::base64(c.doc) + "\",\"target\":\"" + c.target +
                       "\"}");
  }
  const auto answers = fmtref.run("typed", requests);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].doc);
    // A document Go accepts yields "<no error>", which equals none of the wanted texts, so it
    // shows as a mismatch.
    EXPECT_EQ(answers->at(i).count("error") ? answers->at(i).at("error") : "<no error>",
              cases[i].want);
  }
}

}  // namespace
}  // namespace velmora::json
