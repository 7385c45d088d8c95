#include "platform/git/git.h"

#include <gtest/gtest.h>

namespace velmora::git {
namespace {

TEST(RedactUrl, DropsUserInformationOnly) {
  struct Case {
    const char* url;
    const char* want;
  } const cases[] = {
      {"https://user:secret@example.test/org/repo.git", "https://example.test/org/repo.git"},
      {"https://user@example.test:8443/repo", "https://example.test:8443/repo"},
      {"https://example.test/a@b/repo", "https://example.test/a@b/repo"},
      {"http://u:p%40ss@127.0.0.1:9/r?x=1", "http://127.0.0.1:9/r?x=1"},
      {"git://127.0.0.1/repo", "git://127.0.0.1/repo"},
      {"/srv/git/repo", "/srv/git/repo"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.want);
  }
}

TEST(Validate, ListsEveryProblem) {
  auto r = validate({.ref = "bad ref", .depth = -1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  EXPECT_EQ(r.error().text(),
            "invalid clone options: url: must not be empty; dir: must not be empty; ref: \"bad "
            "ref\" is not a valid branch or tag name; depth: must not be negative");
}

TEST(Validate, RefNames) {
  struct Case {
    const char* ref;
    bool ok;
  } const cases[] = {
      {"main", true},    {"release/1.2", true}, {"v1.0.0", true}, {"", true},
      {"-x", false},     {"a..b", false},       {"a^", false},    {"a:b", false},
      {"x.lock", false}, {"a//b", false},       {"/a", false},    {"a@{1}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(validate({.url = "git://127.0.0.1/r", .ref = c.ref, .dir = "d"}).has_value(), c.ok);
  }
}

TEST(ShortRefName, AbbreviatesAsGitDoes) {
  struct Case {
    const char* name;
    const char* want;
  } const cases[] = {
      {"refs/heads/main", "main"},         {"refs/heads/release/1.2", "release/1.2"},
      {"refs/tags/v1.0.0", "v1.0.0"},      {"refs/remotes/origin/x", "origin/x"},
      {"HEAD", "HEAD"},                    {"refs/heads/", "refs/heads/"},
      {"refs/notes/commits", "refs/notes/commits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(short_ref_name(c.name), c.want);
  }
}

TEST(Export, NeedsAnExistingDirectory) {
  auto r = export_tree({}, {.url = "git://127.0.0.1:1/r", .dir = "/nonexistent/velmora-x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
}

TEST(Clone, ShallowIsRefusedBeforeAnyIo) {
  auto r = clone({}, {.url = "git://127.0.0.1:1/r", .dir = "/nonexistent/x", .depth = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kUnimplemented);
}

TEST(Clone, ErrorsNeverShowThePassword) {
  auto r = clone({}, {.url = "https://user:hunter2@127.0.0.1:1/r.git",
                      .ref = "bad ref",
                      .dir = "x",
                      .password = "hunter2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("https://127.0.0.1:1/r.git"), std::string::npos);
}

TEST(CredentialRefusal, OnlyTheRepositorysHostAndNeverPlainHttpBeyondLoopback) {
  struct Case {
    const char* repository;
    const char* asking;
    bool refused;
  } const cases[] = {
      {"https://git.example.test/org/r.git", "https://git.example.test/org/r.git", false},
      {"https://git.example.test/r.git", "https://GIT.example.test:443/r.git/info/refs", false},
      {"https://u:p@git.example.test/r.git", "https://git.example.test/r.git", false},
      {"https://git.example.test/r.git", "https://evil.example.test/r.git", true},
      {"https://git.example.test/r.git", "https://git.example.test:8443/r.git", true},
      {"https://git.example.test/r.git", "http://git.example.test/r.git", true},
      {"http://git.example.test/r.git", "http://git.example.test/r.git", true},
      {"http://127.0.0.1:9418/r.git", "http://127.0.0.1:9418/r.git", false},
      {"http://127.10.0.3/r.git", "http://127.10.0.3/r.git", false},
      {"http://localhost:8080/r.git", "http://localhost:8080/r.git", false},
      {"http://[::1]:8080/r.git", "http://[::1]:8080/r.git", false},
      {"http://127.0.0.1.example.test/r.git", "http://127.0.0.1.example.test/r.git", true},
      {"http://127.0.0.1:80/r.git", "http://127.0.0.1/r.git", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.repository) + " <- " + c.asking);
    EXPECT_EQ(!credential_refusal(c.repository, c.asking).empty(), c.refused)
        << credential_refusal(c.repository, c.asking);
  }
  EXPECT_EQ(credential_refusal("http://git.example.test/r.git", "http://git.example.test/r.git"),
            "refusing to send credentials over plain HTTP to git.example.test");
}

}  // namespace
}  // namespace velmora::git
