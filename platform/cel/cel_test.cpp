#include <gtest/gtest.h>

#include "platform/cel/env.h"
#include "platform/cel/kubernetes.h"

namespace velmora::cel {
namespace {

TEST(Cel, Smoke) {
  Env env = Env::standard({});
  auto c = env.compile("1 + 2 == 3 && 'ab'.size() == 2");
  ASSERT_TRUE(c.program) << format_issues("", c.issues);
  EXPECT_EQ(debug_string(c.program->eval({}).value), "true");
}

// Cases the differential run against the independent implementation found.
TEST(Cel, UnaryRunsAndConversionBounds) {
  struct Case {
    std::string_view src;
    std::string_view want;  // debug string of the value, "error: MESSAGE", or "parse" (fails to parse)
  } const cases[] = {
      // Operators cancel in pairs at parse time, whatever the operand.
      {"--[3.0]", "[3.0]"},
      {"!!'a'", "\"a\""},
      {"---5", "-5"},
      {"!!!true", "false"},
      {"-(-5)", "5"},
      {"--9223372036854775807", "9223372036854775807"},
      {"---9223372036854775808", "-9223372036854775808"},
      {"--9223372036854775808", "error: integer overflow"},
      {"-[1]", "error: no such overload"},
      // After a run of `!`, a minus and a number are one literal.
      {"!-2.25", "error: no such overload"},
      {"!!-9223372036854775808", "-9223372036854775808"},
      {"!-x", "parse"},
      // A negative double has no uint, however small.
      {"uint(-0.5)", "error: range error"},
      {"uint(-2.8e-280)", "error: range error"},
      {"uint(-0.0)", "0u"},
      {"uint(0.9)", "0u"},
      {"int(-0.9)", "0"},
  };
  Env env = conformance_env({});
  for (const Case& c : cases) {
    auto r = env.compile(c.src, false);
    if (c.want == "parse") {
      EXPECT_FALSE(r.program) << c.src;
      continue;
    }
    ASSERT_TRUE(r.program) << c.src << ": " << format_issues(c.src, r.issues);
    const Value v = r.program->eval({}).value;
    const std::string got = v.is_error() ? "error: " + v.error_message() : debug_string(v);
    EXPECT_EQ(got, c.want) << c.src;
  }
}

}  // namespace
}  // namespace velmora::cel
