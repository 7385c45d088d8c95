// The default cloner against a real `git daemon` and `git http-backend` on
// 127.0.0.1, started by the test over a repository it makes with git.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "internal/git/git.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/listing_for_test.h"
#include "test/peers/gitrepo.h"

namespace velmora::internal::git {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using fs::testing::file_contents;

// One server and one repository serve all tests of the suite, which only read from them; each
// clone gets its own storage and tree, so the tests do not depend on their order.
class Cloning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    git_ = new test::peers::GitSuiteServer(
        "velmora-cloner", [](const stdfs::path& root, const stdfs::path& repos) {
          // The lambda needs no capture for commits_ because that is a static member. The history
          // is made in a work repository first, and the bare clone comes last so that it holds all
          // of it.
          const test::peers::GitRepo work((root / "work").string());
          commits_ = test::peers::make_crd_history(
              work, {.annotated_tag = true, .second_also = {{"docs/guide.txt", "guide\n"}}});
          work.clone_bare((repos / "crds.git").string());
        });
    server_ = git_->server();
  }
  static void TearDownTestSuite() { delete git_; }
  void SetUp() override { git_->check(); }

  // The tree is returned beside the result because the cloner only borrows it. The storage may go
  // when clone() returns, since Reference owns its strings.
  struct Cloned {
    Result<Reference> ref;
    std::unique_ptr<fs::FileSystem> tree;
  };
  // The default provider has no user name or password, so a call without `auth` is anonymous. That
  // temporary lives until the end of the calling expression, which is long enough because nothing
  // keeps the reference.
  static Cloned clone(const CloneOptions& options, const AuthProvider& auth = HTTPSAuthProvider()) {
    auto storage = ::velmora::git::Repository::create();
    EXPECT_TRUE(storage) << storage.error().text();
    auto tree = fs::new_memory_filesystem();
    // The time limit is there to make a server that never answers fail the test instead of hanging
    // it.
    auto ref =
        DefaultCloner().clone_repository(Ctx{}.with_timeout(60s), **storage, *tree, auth, options);
    return {std::move(ref), std::move(tree)};
  }

  static inline test::peers::GitSuiteServer* git_ = nullptr;
  // Commit hashes by label, filled once while the server is set up. The tests look up "first",
  // "second", "main" and "release"; operator[] would add an empty string for a label that is
  // missing.
  static inline std::map<std::string, std::string> commits_;
  static inline test::peers::GitServer* server_ = nullptr;
};

TEST_F(Cloning, ABranchATagACommitOrTheDefaultBranchWithOrWithoutAPath) {
  const std::string url = server_->git_url("crds.git");
  const std::string all_main =
      "README.md=two\n,config/crd/bases/a.yaml=a: 1\n,config/crd/bases/b.yml=b: 2\n,"
      "docs/guide.txt=guide\n";
  // A copy, so that commits_ keeps the lower-case form: the row that asks for the upper-case hash
  // expects the lower-case one back.
  auto upper = commits_["second"];
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string ref;
    std::string path;
    std::string head;    // HEAD's name
    // An annotated tag is an object with its own hash, so the tag row also checks that the name is
    // followed through to the commit.
    std::string commit;  // its commit
    // The contents end in a newline, so a comma follows "\n" in the expected text. The last row
    // expects an empty string: a path that the tree lacks gives a successful clone without files.
    std::string files;   // "path=content" joined by ","
  } const cases[] = {
      {"refs/heads/main", "", "refs/heads/main", commits_["main"], all_main},
      {"", "", "refs/heads/main", commits_["main"], all_main},
      {"release-1.11", "config/crd/bases", "refs/heads/release-1.11", commits_["release"],
       "config/crd/bases/a.yaml=a: 1\n,config/crd/bases/b.yml=b: 2\n,config/crd/bases/c.yaml=c: "
       "3\n"},
      {"refs/tags/v1.2.0", "config", "HEAD", commits_["first"], "config/crd/bases/a.yaml=a: 1\n"},
      // A commit that is the tip of no branch, in either case of its digits.
      {commits_["second"], "config/crd/bases", "HEAD", commits_["second"],
       "config/crd/bases/a.yaml=a: 1\n,config/crd/bases/b.yml=b: 2\n"},
      {upper, "", "HEAD", commits_["second"],
       "README.md=one\n,config/crd/bases/a.yaml=a: 1\n,config/crd/bases/b.yml=b: 2\n,"
       "docs/guide.txt=guide\n"},
      {"refs/heads/main", "absent", "refs/heads/main", commits_["main"], ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " at " + c.path);
    auto got = clone({.repo = url, .ref_name = c.ref, .path = c.path});
    ASSERT_TRUE(got.ref) << got.ref.error().text();
    EXPECT_EQ(got.ref->name, c.head);
    EXPECT_EQ(got.ref->hash, c.commit);
    std::string files;
    // Files are joined in the order file_contents lists them, so the expected strings depend on
    // that order as well.
    for (const auto& f : file_contents(*got.tree)) files += (files.empty() ? "" : ",") + f;
    EXPECT_EQ(files, c.files);
  }
}

TEST_F(Cloning, FailuresSayWhichStepAndNeverShowCredentials) {
  const std::string url = server_->git_url("crds.git");
  // The refused-password row cuts the seven characters of the scheme off this URL to put user
  // information in front of the host. Its expected message holds the URL without that information.
  const std::string http = server_->http_url("crds.git");
  // Forty times "e" passes check_sha1_hash, so the name is planned as a commit: every branch head
  // is fetched with success, and the failure comes only when the commit is resolved. That is why
  // these rows expect checkout words and not clone words.
  const std::string absent(40, 'e');
  struct Case {
    const char* name;
    CloneOptions options;
    std::string want;
  } const cases[] = {
      {"missing branch",
       {.repo = url, .ref_name = "refs/heads/nope"},
       "failed to clone repository from \"" + url + "\": fetching " + url +
           ": couldn't find remote ref refs/heads/nope"},
      {"missing commit",
       {.repo = url, .ref_name = absent},
       "failed to checkout commit " + absent + ": resolving " + absent},
      {"missing commit with a path",
       {.repo = url, .ref_name = absent, .path = "config"},
       "failed to sparse checkout commit " + absent + " with path \"config\": resolving " + absent},
      {"refused password in the URL",
       {.repo = "http://alice:wrong-pw@" + http.substr(7), .ref_name = "refs/heads/main"},
       "failed to clone repository from \"" + http + "\": fetching " + http +
           ": authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = clone(c.options);
    ASSERT_FALSE(got.ref);
    // Only the start is compared, which leaves the end of the message free to carry further detail
    // from the cause.
    EXPECT_TRUE(got.ref.error().text().starts_with(c.want)) << got.ref.error().text();
    EXPECT_EQ(got.ref.error().text().find("wrong-pw"), std::string::npos);
  }
}

TEST_F(Cloning, CredentialsOfTheProviderOpenAProtectedRepository) {
  const std::string http = server_->http_url("crds.git");
  auto got =
      clone({.repo = http, .ref_name = "refs/tags/v1.2.0"}, HTTPSAuthProvider("alice", "s3cret"));
  ASSERT_TRUE(got.ref) << got.ref.error().text();
  EXPECT_EQ(got.ref->hash, commits_["first"]);
  // The same request without credentials has to fail; otherwise the success above would not show
  // that they were used. The code is checked too, so wrapping the error must keep it.
  auto anonymous = clone({.repo = http, .ref_name = "refs/tags/v1.2.0"});
  ASSERT_FALSE(anonymous.ref);
  EXPECT_EQ(anonymous.ref.error().code(), Code::kUnauthenticated) << anonymous.ref.error().text();

  // A provider that fails, which differs from one that returns nullopt: the clone must stop
  // instead of going on anonymously.
  struct Broken final : AuthProvider {
    Result<std::optional<BasicAuth>> get_auth_method() const override {
      return fail(Code::kUnavailable, "keyring locked");
    }
  };
  auto broken = clone({.repo = http}, Broken());
  ASSERT_FALSE(broken.ref);
  // The whole text is compared. It names no repository because the provider is asked before
  // anything is fetched.
  EXPECT_EQ(broken.ref.error().text(), "failed to get authentication method: keyring locked");
}

}  // namespace
}  // namespace velmora::internal::git
