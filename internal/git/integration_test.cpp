// The default cloner against a real `git daemon` and `git http-backend` on
// 127.0.0.1, started by the test over a repository it makes with git.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/git/git.h"
#include "platform/fs/filesystem.h"
#include "test/peers/git.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::git {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using test::peers::run_git;

std::string git_cmd(const std::vector<std::string>& args) {
  auto r = run_git(args);
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? *r : std::string();
}

// Every file of `fs`, as "path=content".
std::vector<std::string> contents(const fs::FileSystem& fs) {
  std::vector<std::string> out;
  auto ok = fs::walk_tree(
      fs, ".",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err) return std::unexpected(*err);
        if (info->is_dir) return {};
        auto data = fs.read_file(path);
        if (!data) return std::unexpected(std::move(data).error());
        out.push_back(path + "=" + *data);
        return {};
      });
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

class Cloning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir("velmora-cloner");
    const stdfs::path root(tmp_->path);
    const std::string work = (root / "work").string();
    stdfs::create_directories(root / "repos");
    git_cmd({"init", "-q", work});
    auto put = [&](const std::string& file, const std::string& text) {
      stdfs::create_directories((stdfs::path(work) / file).parent_path());
      std::ofstream(stdfs::path(work) / file) << text;
      git_cmd({"-C", work, "add", file});
    };
    auto commit = [&](const std::string& message) {
      git_cmd({"-C", work, "commit", "-q", "-m", message});
      return git_cmd({"-C", work, "rev-parse", "HEAD"});
    };
    put("config/crd/bases/a.yaml", "a: 1\n");
    put("README.md", "one\n");
    commits_["first"] = commit("first");
    git_cmd({"-C", work, "tag", "-a", "v1.2.0", "-m", "release"});
    put("config/crd/bases/b.yml", "b: 2\n");
    put("docs/guide.txt", "guide\n");
    commits_["second"] = commit("second");
    git_cmd({"-C", work, "checkout", "-q", "-b", "release-1.11"});
    put("config/crd/bases/c.yaml", "c: 3\n");
    commits_["release"] = commit("release");
    git_cmd({"-C", work, "checkout", "-q", "main"});
    put("README.md", "two\n");
    commits_["main"] = commit("main");
    git_cmd({"clone", "-q", "--bare", work, (root / "repos" / "crds.git").string()});
    auto server = test::peers::GitServer::start({.root = (root / "repos").string()});
    if (!server) {
      failure_ = new std::string(server.error().text());
      return;
    }
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tmp_;
  }
  void SetUp() override {
    if (failure_) GTEST_FAIL() << *failure_;
  }

  struct Cloned {
    Result<Reference> ref;
    std::unique_ptr<fs::FileSystem> tree;
  };
  static Cloned clone(const CloneOptions& options, const AuthProvider& auth = HTTPSAuthProvider()) {
    auto storage = ::velmora::git::Repository::create();
    EXPECT_TRUE(storage) << storage.error().text();
    auto tree = fs::new_memory_filesystem();
    auto ref =
        DefaultCloner().clone_repository(Ctx{}.with_timeout(60s), **storage, *tree, auth, options);
    return {std::move(ref), std::move(tree)};
  }

  static inline test::TempDir* tmp_ = nullptr;
  static inline std::map<std::string, std::string> commits_;
  static inline test::peers::GitServer* server_ = nullptr;
  static inline std::string* failure_ = nullptr;
};

TEST_F(Cloning, ABranchATagACommitOrTheDefaultBranchWithOrWithoutAPath) {
  const std::string url = server_->git_url("crds.git");
  const std::string all_main =
      "README.md=two\n,config/crd/bases/a.yaml=a: 1\n,config/crd/bases/b.yml=b: 2\n,"
      "docs/guide.txt=guide\n";
  auto upper = commits_["second"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string ref;
    std::string path;
    std::string head;    // HEAD's name
    std::string commit;  // its commit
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
    for (const auto& f : contents(*got.tree)) files += (files.empty() ? "" : ",") + f;
    EXPECT_EQ(files, c.files);
  }
}

TEST_F(Cloning, FailuresSayWhichStepAndNeverShowCredentials) {
  const std::string url = server_->git_url("crds.git");
  const std::string http = server_->http_url("crds.git");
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
  auto anonymous = clone({.repo = http, .ref_name = "refs/tags/v1.2.0"});
  ASSERT_FALSE(anonymous.ref);
  EXPECT_EQ(anonymous.ref.error().code(), Code::kUnauthenticated) << anonymous.ref.error().text();

  struct Broken final : AuthProvider {
    Result<std::optional<BasicAuth>> get_auth_method() const override {
      return fail(Code::kUnavailable, "keyring locked");
    }
  };
  auto broken = clone({.repo = http}, Broken());
  ASSERT_FALSE(broken.ref);
  EXPECT_EQ(broken.ref.error().text(), "failed to get authentication method: keyring locked");
}

}  // namespace
}  // namespace velmora::internal::git
