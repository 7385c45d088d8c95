/*
 * Builds git repositories for tests by running git commands one after another, and starts a server
 * over a directory of them. Each command goes through git_or_fail, which records a failure with
 * gtest and carries on, so a sequence is not cut short by a failing step. GitSuiteServer keeps a
 * start error as text, because it is built before the test that has to report it runs.
 */
#include "test/peers/gitrepo.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora::test::peers {

namespace stdfs = std::filesystem;

std::string git_or_fail(const std::vector<std::string>& args, const std::string& input) {
  auto r = run_git(args, input);
  // ADD_FAILURE marks the test failed without returning, so the caller goes on with an empty
  // string.
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? *r : std::string();
}

GitRepo::GitRepo(std::string dir, bool bare) : dir_(std::move(dir)) {
  std::error_code ec;
  stdfs::create_directories(dir_, ec);
  if (bare) {
    git_or_fail({"init", "-q", "--bare", dir_});
  } else {
    git_or_fail({"init", "-q", dir_});
  }
}

std::string GitRepo::git(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> all = {"-C", dir_};
  all.insert(all.end(), args.begin(), args.end());
  return git_or_fail(all, input);
}

void GitRepo::put(const std::string& file, const std::string& text) const {
  const stdfs::path path = stdfs::path(dir_) / file;
  stdfs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before git
  // reads the file.
  std::ofstream(path) << text;
  git({"add", file});
}

std::string GitRepo::commit(const std::string& message) const {
  git({"commit", "-q", "-m", message});
  return git({"rev-parse", "HEAD"});
}

std::string GitRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  return commit(message);
}

void GitRepo::clone_bare(const std::string& to) const {
  git_or_fail({"clone", "-q", "--bare", dir_, to});
}

std::map<std::string, std::string> make_crd_history(const GitRepo& work,
                                                    const CrdHistory& history) {
  std::map<std::string, std::string> commits;
  work.put("config/crd/bases/a.yaml", "a: 1\n");
  work.put("README.md", "one\n");
  commits["first"] = work.commit("first");
  if (history.annotated_tag) {
    work.git({"tag", "-a", "v1.2.0", "-m", "release"});
  } else {
    work.git({"tag", "v1.2.0"});
  }
  work.put("config/crd/bases/b.yml", "b: 2\n");
  // These are staged together with b.yml, so they land in the same commit, "second".
  for (const auto& [path, content] : history.second_also) work.put(path, content);
  commits["second"] = work.commit("second");
  work.git({"checkout", "-q", "-b", "release-1.11"});
  work.put("config/crd/bases/c.yaml", "c: 3\n");
  commits["release"] = work.commit("release");
  // c.yaml exists only on release-1.11, so the commit "main" has "second" as its parent.
  work.git({"checkout", "-q", "main"});
  work.put("README.md", "two\n");
  commits["main"] = work.commit("main");
  return commits;
}

GitSuiteServer::GitSuiteServer(
    const std::string& prefix,
    const std::function<void(const stdfs::path& root, const stdfs::path& repos)>& make)
    : tmp_(prefix), root_(tmp_.path), repos_(root_ / "repos") {
  std::error_code ec;
  stdfs::create_directories(repos_, ec);
  // The repositories are made before the server starts over their directory.
  make(root_, repos_);
  auto server = GitServer::start({.root = repos_.string()});
  if (!server) {
    failure_ = server.error().text();
    return;
  }
  server_ = std::move(*server);
}

void GitSuiteServer::check() const {
  // FAIL returns from the function it is used in, which must therefore return void.
  if (!server_) FAIL() << failure_;
}

}  // namespace velmora::test::peers
