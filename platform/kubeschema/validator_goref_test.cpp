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

TEST(ValidatorReference, SameErrorsAsTheReferenceOnTheCorpus) {
  const std::string program = VELMORA_GOREF_OPENAPIREF;
  if (program.empty() || access(program.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the reference program was not built (no Go toolchain)";
  }
  auto corpus = yaml::parse(read_file(std::string(VELMORA_KUBESCHEMA_TESTDATA) + "/corpus.yaml"));
  ASSERT_TRUE(corpus.has_value()) << corpus.error().text();

  struct Case {
    json::Value schema, value;
  };
  std::vector<Case> cases;
  for (const json::Value& group : corpus->as_array()) {
    for (const json::Value& v : group.find("values")->as_array()) {
      cases.push_back({*group.find("schema"), v});
    }
  }
  test::TempDir dir("kubeschema-goref");
  const std::string in = dir.path + "/cases", out = dir.path + "/answers";
  {
    std::ofstream f(in, std::ios::binary);
    for (const Case& c : cases) {
      json::Object line{{"schema", c.schema}, {"value", c.value}};
      f << json::encode(json::Value(std::move(line))).value() << '\n';
    }
  }
  ASSERT_EQ(std::system(("'" + program + "' < '" + in + "' > '" + out + "'").c_str()), 0);
  std::istringstream answers(read_file(out));

  std::size_t compared = 0;
  for (const Case& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line)) << "the reference answered too few cases";
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    std::vector<Reported> want;
    for (const json::Value& e : parsed->as_array()) {
      want.emplace_back(static_cast<int>(e.find("code")->as_int()), e.find("name")->as_string(),
                        e.find("message")->as_string());
    }
    auto v = Validator::make(c.schema);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    std::vector<Reported> got;
    for (const SchemaError& e : (*v)->validate(c.value)) {
      got.emplace_back(code_number(e.code), without_positions(e.name),
                       without_positions(e.message));
    }
    // The reference walks maps in random order; ours is fixed. Compare sets.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "value " << json::encode(c.value).value_or("?") << "\nschema "
                         << json::encode(c.schema).value_or("?");
    ++compared;
  }
  EXPECT_EQ(compared, cases.size());
}

}  // namespace
}  // namespace velmora::kubeschema
