/*
 * Checks the parts of the cloner that need no repository: how a reference name is reduced to a
 * branch name, when that result counts as a commit hash, and when a provider offers credentials.
 * Both tests walk a table and trace each row, so a failure names its input.
 */
#include "internal/git/git.h"

#include <gtest/gtest.h>

namespace velmora::internal::git {
namespace {

TEST(RefNames, BranchNamesAndCommits) {
  struct Case {
    const char* ref;
    const char* branch;
    bool commit;
  } const cases[] = {
      {"refs/heads/release-1.11", "release-1.11", false},
      {"refs/tags/v1.2.0", "refs/tags/v1.2.0", false},
      {"main", "main", false},
      {"", "", false},
      {"0123456789abcdef0123456789ABCDEF01234567", "0123456789abcdef0123456789ABCDEF01234567",
       true},
      {"refs/heads/0123456789abcdef0123456789abcdef01234567",
       "0123456789abcdef0123456789abcdef01234567", true},
      {"0123456789abcdef0123456789abcdef0123456", "0123456789abcdef0123456789abcdef0123456", false},
      {"0123456789abcdef0123456789abcdef0123456g", "0123456789abcdef0123456789abcdef0123456g",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(extract_branch_name(c.ref), c.branch);
    // The hash test gets the stripped name, as in plan_for, so "refs/heads/" before 40 digits
    // still counts as a commit. The last two rows miss narrowly: 39 digits, and 40 characters
    // ending in "g".
    EXPECT_EQ(check_sha1_hash(extract_branch_name(c.ref)), c.commit);
  }
}

TEST(HTTPSAuthProvider, AnonymousOnlyWhenBothAreEmpty) {
  struct Case {
    const char* user;
    const char* password;
    bool anonymous;
  } const cases[] = {{"", "", true}, {"x-access-token", "t0ken", false}, {"", "t0ken", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    auto got = HTTPSAuthProvider(c.user, c.password).get_auth_method();
    ASSERT_TRUE(got);
    ASSERT_EQ(!got->has_value(), c.anonymous);
    if (*got) {
      EXPECT_EQ((*got)->username, c.user);
      EXPECT_EQ((*got)->password, c.password);
    }
  }
}

}  // namespace
}  // namespace velmora::internal::git
