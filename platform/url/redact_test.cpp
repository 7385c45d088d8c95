#include "platform/url/redact.h"

#include <gtest/gtest.h>

#include <array>

namespace velmora::url {
namespace {

constexpr std::array<std::string_view, 2> kTokenParams = {"token", "x-amz-signature"};

TEST(RedactUrls, UserInformationAndSecretParameters) {
  struct RedactCase {
    const char* in;
    const char* dropped;   // user information left out, no parameters
    const char* replaced;  // user information as "redacted@", kTokenParams
  };
  const RedactCase cases[] = {
      {"", "", ""},
      {"no url here: user@host", "no url here: user@host", "no url here: user@host"},
      {"/srv/git/repo", "/srv/git/repo", "/srv/git/repo"},
      {"https://h.example/x", "https://h.example/x", "https://h.example/x"},
      {"https://user:pa55@h.example:8443/x?q=1", "https://h.example:8443/x?q=1",
       "https://redacted@h.example:8443/x?q=1"},
      {"https://token@h.example", "https://h.example", "https://redacted@h.example"},
      // Only the authority holds user information.
      {"https://h.example/path@v1", "https://h.example/path@v1", "https://h.example/path@v1"},
      {"https://h/?a=b@c#d@e", "https://h/?a=b@c#d@e", "https://h/?a=b@c#d@e"},
      // The last "@" of the authority ends the user information.
      {"http://u:p@ss@127.0.0.1:9/r", "http://127.0.0.1:9/r", "http://redacted@127.0.0.1:9/r"},
      // URLs end at white space, quotes and angle brackets.
      {"cloning \"https://u:p@g.example/r.git\" from <http://a:b@m/r>: 401",
       "cloning \"https://g.example/r.git\" from <http://m/r>: 401",
       "cloning \"https://redacted@g.example/r.git\" from <http://redacted@m/r>: 401"},
      {"two: http://a:b@x/ and\thttps://c@y/", "two: http://x/ and\thttps://y/",
       "two: http://redacted@x/ and\thttps://redacted@y/"},
      {"see https://h/a b@c", "see https://h/a b@c", "see https://h/a b@c"},
      // A URL inside another one's query.
      {"https://h/login?next=https://u:p@i/x", "https://h/login?next=https://i/x",
       "https://h/login?next=https://redacted@i/x"},
      // Secret parameters: names in any case, other parameters and values kept.
      {"https://s3.example/b?X-Amz-Signature=ffff&n=1&token=t&token",
       "https://s3.example/b?X-Amz-Signature=ffff&n=1&token=t&token",
       "https://s3.example/b?X-Amz-Signature=REDACTED&n=1&token=REDACTED&token"},
      // A value runs to the end of the URL, so punctuation after it goes too.
      {"GET https://u@r/t?token=abc: 401 from https://r/t?tokens=x",
       "GET https://r/t?token=abc: 401 from https://r/t?tokens=x",
       "GET https://redacted@r/t?token=REDACTED 401 from https://r/t?tokens=x"},
      {"token=abc outside a URL", "token=abc outside a URL", "token=abc outside a URL"},
  };
  for (const RedactCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact_urls(c.in, {}), c.dropped);
    EXPECT_EQ(redact_urls(c.in, {.user_info = "redacted@", .secret_params = kTokenParams}),
              c.replaced);
  }
}

}  // namespace
}  // namespace velmora::url
