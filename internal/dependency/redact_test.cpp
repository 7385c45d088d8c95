#include "internal/dependency/redact.h"

#include <gtest/gtest.h>

namespace velmora::internal::dependency {
namespace {

TEST(RedactUserInfo, DropsCredentialsOfEveryUrl) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://h.example/x", "https://h.example/x"},
      {"https://user:pa55@h.example:8443/x?q=1", "https://h.example:8443/x?q=1"},
      {"https://token@h.example", "https://h.example"},
      {"failed to clone repository \"https://u:p@g.example/r.git\" after 3 attempts: "
       "fetching http://a:b@mirror/r: 401",
       "failed to clone repository \"https://g.example/r.git\" after 3 attempts: "
       "fetching http://mirror/r: 401"},
      {"an @ outside URLs stays: user@host", "an @ outside URLs stays: user@host"},
      {"https://h.example/path@v1", "https://h.example/path@v1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_user_info(c.in), c.want);
}

TEST(RedactError, KeepsTheCodeAndFoldsTheChain) {
  Error plain(Code::kNotFound, "nothing secret");
  EXPECT_EQ(redact_error(plain).text(), "nothing secret");
  Error secret = Error::wrap(Error(Code::kUnauthenticated, "401 from https://u:tok@h/x"),
                             "Updating dependency https://u:tok@h/x");
  Error got = redact_error(secret);
  EXPECT_EQ(got.code(), Code::kUnauthenticated);
  EXPECT_EQ(got.text(), "Updating dependency https://h/x: 401 from https://h/x");
}

}  // namespace
}  // namespace velmora::internal::dependency
