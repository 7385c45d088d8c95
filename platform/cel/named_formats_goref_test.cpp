// The schema formats among the named formats (uuid, byte, date, datetime)
// against the reference program (test/goref/openapiref): a text is valid for
// format.X().validate() exactly when the schema validator accepts it for a
// string of that format.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/cel/env.h"
#include "platform/cel/kubernetes.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "test/tempdir/tempdir.h"

namespace velmora::cel {
namespace {

// All cases go to the reference program in one run, one JSON line per format and text, and its
// answers are read back by position. The two nested loops that write and read must therefore walk
// the formats and texts in the same order.
TEST(NamedFormatsReference, SchemaFormatsAgreeWithTheSchemaValidator) {
  const std::string program = VELMORA_GOREF_OPENAPIREF;
  // An empty path or a file that cannot be executed skips the test, so a machine without the
  // reference program does not report a failure.
  if (program.empty() || access(program.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the reference program was not built (no Go toolchain)";
  }
  struct Format {
    std::string_view cel, schema;
  } const formats[] = {{"uuid", "uuid"}, {"byte", "byte"}, {"date", "date"}, {"datetime", "date-time"}};
  const std::string_view texts[] = {
      "", "a", "2024-02-29", "2023-02-29", "2024-13-01", "2024-1-01", "0000-01-01", "2024-02-29T23:59:59Z",
      "2024-02-29t23:59:59z", "2024-02-29T24:00:00Z", "2024-02-29T23:60:00Z", "2024-02-29T23:59:60Z",
      "2024-02-29T23:59:59.123+01:00", "2024-02-29T23:59:59x5+99:99", "2024-02-29T23:59:59", "2024-02-29 23:59:59Z",
      "2024-02-29T23:59:59ZTjunk", "2024-02-29T1:00:00Z", "123e4567-e89b-12d3-a456-426614174000",
      "123E4567E89B12D3A456426614174000", "123e4567-e89b12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400",
      "{123e4567-e89b-12d3-a456-426614174000}", "aGVsbG8=", "aGVsbG8", "aGVsbA==", "aGVsbG8h", "a===", "aGVs bG8=",
      "aGVsbG8=\n", "_-==", "abcd",
  };

  test::TempDir dir("cel-formats-goref");
  const std::string in = dir.path + "/cases", out = dir.path + "/answers";
  {
    std::ofstream f(in, std::ios::binary);
    for (const Format& fm : formats) {
      for (std::string_view t : texts) {
        // The schema side needs its own spelling of the format name: the rule calls
        // format.datetime(), while the schema says "date-time".
        json::Object schema{{"type", json::Value("string")}, {"format", json::Value(std::string(fm.schema))}};
        json::Object line{{"schema", json::Value(std::move(schema))}, {"value", json::Value(std::string(t))}};
        f << json::encode(json::Value(std::move(line))).value() << '\n';
      }
    }
  }
  // The quotes keep a path with spaces as one shell word. A nonzero exit stops the test before any
  // answer is read.
  ASSERT_EQ(std::system(("'" + program + "' < '" + in + "' > '" + out + "'").c_str()), 0);
  std::ifstream answers(out, std::ios::binary);

  Env env = kubernetes_env();
  env.add_variable("s", types::string());
  std::size_t compared = 0;
  for (const Format& fm : formats) {
    // Each format is compiled once and evaluated for all texts, with the text passed as the
    // variable s.
    auto c = env.compile("format." + std::string(fm.cel) + "().validate(s).hasValue()");
    ASSERT_TRUE(c.program) << format_issues("", c.issues);
    for (std::string_view t : texts) {
      std::string line;
      ASSERT_TRUE(std::getline(answers, line)) << "the reference answered too few cases";
      auto errors = json::parse(line);
      ASSERT_TRUE(errors.has_value()) << line;
      const Value got = c.program->eval(Activation{{"s", Value::string(std::string(t))}}).value;
      ASSERT_EQ(got.kind(), ValueKind::kBool) << debug_string(got);
      // hasValue() is true when validate() returned a list of problems, so it must match a
      // non-empty error array, not an empty one. EXPECT lets the remaining texts run after a
      // mismatch.
      EXPECT_EQ(got.as_bool(), !errors->as_array().empty()) << fm.cel << " of " << json::encode(json::Value(std::string(t))).value();
      ++compared;
    }
  }
  EXPECT_EQ(compared, std::size(formats) * std::size(texts));
}

}  // namespace
}  // namespace velmora::cel
