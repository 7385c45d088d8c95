#include <gtest/gtest.h>

#include "platform/cel/env.h"

namespace velmora::cel {
namespace {

TEST(Cel, Smoke) {
  Env env = Env::standard({});
  auto c = env.compile("1 + 2 == 3 && 'ab'.size() == 2");
  ASSERT_TRUE(c.program) << format_issues("", c.issues);
  EXPECT_EQ(debug_string(c.program->eval({}).value), "true");
}

}  // namespace
}  // namespace velmora::cel
