// The validator against the reference program (test/goref/openapiref): every
// value of the corpus gets the same errors, with the same codes, names and
// messages, from both.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeschema/validator.h"
#include "platform/yaml/reader.h"
#include "test/tempdir/tempdir.h"

namespace velmora::kubeschema {
namespace {

using Reported = std::tuple<int, std::string, std::string>;

// The reference validator's numeric error codes.
int code_number(ErrorCode c) {
  switch (c) {
    case ErrorCode::kInvalidType:
    case ErrorCode::kFormat: return 601;
    case ErrorCode::kRequired: return 602;
    case ErrorCode::kTooLong: return 603;
    case ErrorCode::kTooShort: return 604;
    case ErrorCode::kPattern: return 605;
    case ErrorCode::kEnum: return 606;
    case ErrorCode::kMultipleOf: return 607;
    case ErrorCode::kMaximum: return 608;
    case ErrorCode::kMinimum: return 609;
    case ErrorCode::kUnique: return 610;
    case ErrorCode::kMaxItems: return 611;
    case ErrorCode::kMinItems: return 612;
    case ErrorCode::kTooFewProperties: return 614;
    case ErrorCode::kTooManyProperties: return 615;
    case ErrorCode::kUnallowedProperty: return 616;
    case ErrorCode::kComposite: return 422;
  }
  return 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reference loses the position of array items: errors inside items name
// the array itself ("ports.port" for the port of ports[1]). Ours keep it; the
// comparison drops it from ours.
std::string without_positions(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j > i + 1 && j < s.size() && s[j] == ']') {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct Case {
  json::Value schema, value;
};

// The reference program's errors for each case, in the order of `cases`.
std::vector<std::vector<Reported>> reference_errors(const std::string& program,
                                                    const std::vector<Case>& cases) {
  test::TempDir dir("kubeschema-goref");
  const std::string in = dir.path + "/cases", out = dir.path + "/answers";
  {
    std::ofstream f(in, std::ios::binary);
    for (const Case& c : cases) {
      json::Object line{{"schema", c.schema}, {"value", c.value}};
      f << json::encode(json::Value(std::move(line))).value() << '\n';
    }
  }
  std::vector<std::vector<Reported>> all;
  EXPECT_EQ(std::system(("'" + program + "' < '" + in + "' > '" + out + "'").c_str()), 0);
  std::istringstream answers(read_file(out));
  std::string line;
  while (std::getline(answers, line)) {
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    if (!parsed) break;
    std::vector<Reported> want;
    for (const json::Value& e : parsed->as_array()) {
      want.emplace_back(static_cast<int>(e.find("code")->as_int()), e.find("name")->as_string(),
                        e.find("message")->as_string());
    }
    // The reference walks maps in random order; ours is fixed. Compare sets.
    std::sort(want.begin(), want.end());
    all.push_back(std::move(want));
  }
  EXPECT_EQ(all.size(), cases.size()) << "the reference answered another number of cases";
  return all;
}

// Our validator's errors for `c`, in the reference's terms.
std::vector<Reported> our_errors(const Case& c) {
  std::vector<Reported> got;
  auto v = Validator::make(c.schema);
  EXPECT_TRUE(v.has_value()) << v.error().text();
  if (!v) return got;
  for (const SchemaError& e : (*v)->validate(c.value)) {
    got.emplace_back(code_number(e.code), without_positions(e.name), without_positions(e.message));
  }
  std::sort(got.begin(), got.end());
  return got;
}

std::string reference_program() {
  const std::string program = VELMORA_GOREF_OPENAPIREF;
  if (program.empty() || access(program.c_str(), X_OK) != 0) return "";
  return program;
}

TEST(ValidatorReference, SameErrorsAsTheReferenceOnTheCorpus) {
  const std::string program = reference_program();
  if (program.empty()) GTEST_SKIP() << "the reference program was not built (no Go toolchain)";
  auto corpus = yaml::parse(read_file(VELMORA_KUBESCHEMA_TESTDATA "/corpus.yaml"));
  ASSERT_TRUE(corpus.has_value()) << corpus.error().text();

  std::vector<Case> cases;
  for (const json::Value& group : corpus->as_array()) {
    for (const json::Value& v : group.find("values")->as_array()) {
      cases.push_back({*group.find("schema"), v});
    }
  }
  const auto want = reference_errors(program, cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(our_errors(cases[i]), want[i])
        << "value " << json::encode(cases[i].value).value_or("?") << "\nschema "
        << json::encode(cases[i].schema).value_or("?");
  }
}

// The date-time format accepts what the API server accepts, looseness included:
// the table holds the verdicts, and the reference, when built, confirms them
// and the messages.
TEST(ValidatorReference, DateTimeFormatAsTheReference) {
  struct DateTimeCase {
    const char* text;
    bool valid;
  };
  const DateTimeCase table[] = {
      {"2020-01-01T10:00:00Z", true},
      {"2020-01-01t10:00:00z", true},
      {"2020-01-01T10:00:00.123456789Z", true},
      {"2020-01-01T10:00:00+02:00", true},
      {"2020-01-01T10:00:00-00:00", true},
      {"2020-01-01T10:00:00+99:99", true},     // offsets are not range-checked
      {"2020-01-01T10:00:00,5Z", true},        // any character marks the fraction
      {"2020-01-01T10:00:00\u00e95Z", true},   // ... also one of two bytes
      {"2020-01-01T10:00:00Ztrailing", true},  // text after a second "t" is not read
      {"2024-02-29T00:00:00Z", true},
      {"0000-01-01T00:00:00Z", true},
      {"2020-01-01T23:59:60Z", false},  // no leap second
      {"2020-01-01T24:00:00Z", false},
      {"2020-01-01T10:60:00Z", false},
      {"2020-01-01T10:00:00.Z", false},
      {"2020-01-01T10:00:0012Z", true},  // "0" marks the fraction "12"
      {"2020-01-01T10:00:00Z trailing", false},
      {"2020-01-01 10:00:00Z", false},
      {"2020-01-01T10:00:00", false},
      {"2020-01-01T10:00:00+0200", false},
      {"2020-01-01T1:00:00Z", false},
      {"2020-01-01TT10:00:00Z", false},
      {"2020-1-01T10:00:00Z", false},
      {"2020-02-30T10:00:00Z", false},
      {"2023-02-29T10:00:00Z", false},
      {"yesterday", false},
      {"", false},
  };
  auto schema = json::parse(
      R"({"type": "object", "properties": {"when": {"type": "string", "format": "date-time"}}})");
  ASSERT_TRUE(schema.has_value());
  std::vector<Case> cases;
  for (const DateTimeCase& c : table) {
    auto text = json::parse("\"" + std::string(c.text) + "\"");
    ASSERT_TRUE(text.has_value()) << c.text;
    cases.push_back({*schema, json::Value(json::Object{{"when", *text}})});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(table[i].text);
    EXPECT_EQ(our_errors(cases[i]).empty(), table[i].valid);
  }
  const std::string program = reference_program();
  if (program.empty()) GTEST_SKIP() << "the reference program was not built (no Go toolchain)";
  const auto want = reference_errors(program, cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(table[i].text);
    EXPECT_EQ(want[i].empty(), table[i].valid);
    EXPECT_EQ(our_errors(cases[i]), want[i]);
  }
}

}  // namespace
}  // namespace velmora::kubeschema
