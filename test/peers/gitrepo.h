#pragma once

// Git repositories for the integration tests of git clients: a repository a test
// fills with files and commits, the history of CRD files the source tests read,
// and the git server a test suite starts once over the bare repositories it
// made. Failures of git are failures of the calling test.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test/peers/git.h"
#include "test/tempdir/tempdir.h"

namespace velmora::test::peers {

// `git ARGS...` as run_git runs it; a failure fails the calling test and
// gives "".
std::string git_or_fail(const std::vector<std::string>& args, const std::string& input = {});

// A repository made with `git init` (its directory and parents made first):
// a work tree, or a bare one made by init_bare.
class GitRepo {
 public:
  explicit GitRepo(std::string dir) : GitRepo(std::move(dir), false) {}
  static GitRepo init_bare(std::string dir) { return GitRepo(std::move(dir), true); }

  const std::string& dir() const { return dir_; }
  // `git -C <dir> ARGS...`.
  std::string git(const std::vector<std::string>& args, const std::string& input = {}) const;
  // Writes `file` below the tree (its directories made) and stages it.
  void put(const std::string& file, const std::string& text) const;
  // Commits what is staged; the new commit's hash.
  std::string commit(const std::string& message) const;
  // Stages every change of the tree, then commits it.
  std::string commit_all(const std::string& message) const;
  // A bare clone of the repository at `to`.
  void clone_bare(const std::string& to) const;

 private:
  GitRepo(std::string dir, bool bare);

  std::string dir_;
};

// The history of a repository of CRD files, by the name of each commit:
// "first" (config/crd/bases/a.yaml, README.md "one\n") tagged v1.2.0, annotated
// or not; "second" (config/crd/bases/b.yml and the files `second_also`); the
// branch release-1.11 from there with "release" (config/crd/bases/c.yaml);
// then "main" on main (README.md "two\n"). The tree is left on main.
struct CrdHistory {
  bool annotated_tag = false;
  std::vector<std::pair<std::string, std::string>> second_also;  // path, content
};
std::map<std::string, std::string> make_crd_history(const GitRepo& work, const CrdHistory& history);

// The git server of a test suite, over the bare repositories it makes once
// below a scratch directory of its own. Made in SetUpTestSuite, gone in
// TearDownTestSuite.
class GitSuiteServer {
 public:
  // Makes the scratch directory (named after `prefix`) and its "repos"
  // directory, calls `make` with both, then starts the server over "repos".
  GitSuiteServer(const std::string& prefix,
                 const std::function<void(const std::filesystem::path& root,
                                          const std::filesystem::path& repos)>& make);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& repos() const { return repos_; }
  // The server; null when it did not start.
  GitServer* server() const { return server_.get(); }
  // Fails the running test when the server did not start (for SetUp: the
  // test's body is then skipped).
  void check() const;

 private:
  TempDir tmp_;
  std::filesystem::path root_;
  std::filesystem::path repos_;
  std::unique_ptr<GitServer> server_;
  std::string failure_;
};

}  // namespace velmora::test::peers
