#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace velmora::url {
namespace {

// The expected texts are what Go's net/url prints for the same inputs.
TEST(Url, ParsesPrintsAndJoinsAsGoDoes) {
  struct Case {
    const char* in;
    const char* text;      // to_string() of the parsed URL
    const char* joined;    // after join_path({"tree", kCommit})
    const char* redacted;  // redacted() of the joined URL
    const char* error;     // the parse error's text, or ""
  } const cases[] = {
      {"https://github.com/velmora/function-starter-go",
       "https://github.com/velmora/function-starter-go",
       "https://github.com/velmora/function-starter-go/tree/"
       "0123456789abcdef0123456789abcdef01234567",
       "https://github.com/velmora/function-starter-go/tree/"
       "0123456789abcdef0123456789abcdef01234567",
       ""},
      {"https://github.com/velmora/function-starter-go.git",
       "https://github.com/velmora/function-starter-go.git",
       "https://github.com/velmora/function-starter-go.git/tree/"
       "0123456789abcdef0123456789abcdef01234567",
       "https://github.com/velmora/function-starter-go.git/tree/"
       "0123456789abcdef0123456789abcdef01234567",
       ""},
      {"https://github.com/velmora/function-starter-go/",
       "https://github.com/velmora/function-starter-go/",
       "https://github.com/velmora/function-starter-go/tree/"
       "0123456789abcdef0123456789abcdef01234567",
       "https://github.com/velmora/function-starter-go/tree/"
       "0123456789abcdef0123456789abcdef01234567",
       ""},
      {"git://127.0.0.1:9418/tmpl.git", "git://127.0.0.1:9418/tmpl.git",
       "git://127.0.0.1:9418/tmpl.git/tree/0123456789abcdef0123456789abcdef01234567",
       "git://127.0.0.1:9418/tmpl.git/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://user:pa%40ss@example.com/org/repo", "https://user:pa%40ss@example.com/org/repo",
       "https://user:pa%40ss@example.com/org/repo/tree/0123456789abcdef0123456789abcdef01234567",
       "https://user:xxxxx@example.com/org/repo/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://user@example.com/org/repo", "https://user@example.com/org/repo",
       "https://user@example.com/org/repo/tree/0123456789abcdef0123456789abcdef01234567",
       "https://user@example.com/org/repo/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"http://[::1]:8080/a/b", "http://[::1]:8080/a/b",
       "http://[::1]:8080/a/b/tree/0123456789abcdef0123456789abcdef01234567",
       "http://[::1]:8080/a/b/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"/srv/git/repo", "/srv/git/repo",
       "/srv/git/repo/tree/0123456789abcdef0123456789abcdef01234567",
       "/srv/git/repo/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"./relative/repo", "./relative/repo",
       "relative/repo/tree/0123456789abcdef0123456789abcdef01234567",
       "relative/repo/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"relative/repo", "relative/repo",
       "relative/repo/tree/0123456789abcdef0123456789abcdef01234567",
       "relative/repo/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"git@github.com:org/repo.git", "", "", "",
       "parse \"git@github.com:org/repo.git\": first path segment in URL cannot contain colon"},
      {"file:///tmp/x", "file:///tmp/x",
       "file:///tmp/x/tree/0123456789abcdef0123456789abcdef01234567",
       "file:///tmp/x/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"file:/tmp/x", "file:/tmp/x", "file:/tmp/x/tree/0123456789abcdef0123456789abcdef01234567",
       "file:/tmp/x/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://example.com", "https://example.com",
       "https://example.com/tree/0123456789abcdef0123456789abcdef01234567",
       "https://example.com/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://example.com/a%2Fb/c", "https://example.com/a%2Fb/c",
       "https://example.com/a%2Fb/c/tree/0123456789abcdef0123456789abcdef01234567",
       "https://example.com/a%2Fb/c/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://example.com/a b/c", "https://example.com/a%20b/c",
       "https://example.com/a%20b/c/tree/0123456789abcdef0123456789abcdef01234567",
       "https://example.com/a%20b/c/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://example.com/p?q=1#frag", "https://example.com/p?q=1#frag",
       "https://example.com/p/tree/0123456789abcdef0123456789abcdef01234567?q=1#frag",
       "https://example.com/p/tree/0123456789abcdef0123456789abcdef01234567?q=1#frag", ""},
      {"https://example.com/x/../y", "https://example.com/x/../y",
       "https://example.com/y/tree/0123456789abcdef0123456789abcdef01234567",
       "https://example.com/y/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://exa mple.com/x", "", "", "",
       "parse \"https://exa mple.com/x\": invalid character \" \" in host name"},
      {"https://example.com:abc/x", "", "", "",
       "parse \"https://example.com:abc/x\": invalid port \":abc\" after host"},
      {"https://example.com/%zz", "", "", "",
       "parse \"https://example.com/%zz\": invalid URL escape \"%zz\""},
      {":foo", "", "", "", "parse \":foo\": missing protocol scheme"},
      {"https://例え.jp/パス", "https://%E4%BE%8B%E3%81%88.jp/%E3%83%91%E3%82%B9",
       "https://%E4%BE%8B%E3%81%88.jp/%E3%83%91%E3%82%B9/tree/"
       "0123456789abcdef0123456789abcdef01234567",
       "https://%E4%BE%8B%E3%81%88.jp/%E3%83%91%E3%82%B9/tree/"
       "0123456789abcdef0123456789abcdef01234567",
       ""},
      {"mailto:x@y.z", "mailto:x@y.z", "mailto:x@y.z", "mailto:x@y.z", ""},
      {"https://EXAMPLE.com/A", "https://EXAMPLE.com/A",
       "https://EXAMPLE.com/A/tree/0123456789abcdef0123456789abcdef01234567",
       "https://EXAMPLE.com/A/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"HTTPS://example.com/", "https://example.com/",
       "https://example.com/tree/0123456789abcdef0123456789abcdef01234567",
       "https://example.com/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://example.com/a/./b//c/", "https://example.com/a/./b//c/",
       "https://example.com/a/b/c/tree/0123456789abcdef0123456789abcdef01234567",
       "https://example.com/a/b/c/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://a:b:c@host/x", "https://a:b%3Ac@host/x",
       "https://a:b%3Ac@host/x/tree/0123456789abcdef0123456789abcdef01234567",
       "https://a:xxxxx@host/x/tree/0123456789abcdef0123456789abcdef01234567", ""},
      {"https://example.com?x", "https://example.com?x",
       "https://example.com/tree/0123456789abcdef0123456789abcdef01234567?x",
       "https://example.com/tree/0123456789abcdef0123456789abcdef01234567?x", ""},
      {"https://example.com#f", "https://example.com#f",
       "https://example.com/tree/0123456789abcdef0123456789abcdef01234567#f",
       "https://example.com/tree/0123456789abcdef0123456789abcdef01234567#f", ""},
  };
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse(c.in);
    if (*c.error) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().code(), Code::kInvalidArgument);
      EXPECT_EQ(u.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->to_string(), c.text);
    const Url joined = u->join_path({"tree", commit});
    EXPECT_EQ(joined.to_string(), c.joined);
    EXPECT_EQ(joined.redacted(), c.redacted);
  }
}

TEST(Url, JoinKeepsATrailingSlashAndStaysBelowARelativeStart) {
  struct Case {
    const char* base;
    std::vector<std::string> elems;
    const char* want;
  } const cases[] = {
      {"https://h/a", {"b/"}, "https://h/a/b/"},
      {"https://h/a", {"../../.."}, "https://h/"},
      {"rel", {"../../x"}, "x"},
      {"https://h/a", {"%zz"}, "https://h/a"},
      {"https://h/a", {"sp ace"}, "https://h/a/sp%20ace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto u = parse(c.base);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->join_path(c.elems).to_string(), c.want);
  }
}

// The examples of RFC 3986 section 5.4, which Go's resolver passes, and the
// shapes a redirect's Location takes.
TEST(Url, ResolvesReferencesAsTheRfcExamplesSay) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } const cases[] = {
      {"http://a/b/c/d;p?q", "g:h", "g:h"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"https://u:p@h:8/a/b", "https://other/x", "https://other/x"},
      {"https://u:p@h:8/a/b", "/x%20y?z", "https://u:p@h:8/x%20y?z"},
      {"https://h/a", "//o:9/p", "https://o:9/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto base = parse(c.base);
    auto ref = parse(c.ref);
    ASSERT_TRUE(base && ref);
    EXPECT_EQ(base->resolve_reference(*ref).to_string(), c.want);
  }
}

}  // namespace
}  // namespace velmora::url
