// The client against a real `git daemon` and `git http-backend` (over HTTP and
// HTTPS) on 127.0.0.1, started by the test and serving repositories the test makes
// with the git command.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/fs/filesystem.h"
#include "platform/git/git.h"
#include "test/peers/certs.h"
#include "test/peers/chartrepo.h"
#include "test/peers/git.h"
#include "test/tempdir/tempdir.h"

namespace velmora::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::peers::run_git;

std::string git(const std::vector<std::string>& args, const std::string& input = {}) {
  auto r = run_git(args, input);
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? *r : std::string();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `dir`, as "path" for files and "path/" for directories,
// "path -> target" for links.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else {
      out.push_back(rel + (it->is_directory() ? "/" : ""));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Binary object id of a 40-digit hex one, as tree entries hold it.
std::string raw_id(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

class GitServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir("velmora-git");
    root_ = new fs::path(tmp_->path);
    fs::create_directories(*root_ / "base");
    fs::create_directories(*root_ / "tls");
    const std::string work = (*root_ / "work").string();
    git({"init", "-q", work});
    auto commit = [&](const std::string& file, const std::string& text) {
      std::ofstream(fs::path(work) / file) << text;
      git({"-C", work, "add", file});
      git({"-C", work, "commit", "-q", "-m", file});
    };
    commit("a.txt", "one\n");
    commit("b.txt", "two\n");
    git({"-C", work, "tag", "v1"});
    commits_["v1"] = git({"-C", work, "rev-parse", "HEAD"});
    commit("a.txt", "three\n");
    git({"-C", work, "checkout", "-q", "-b", "feature"});
    commit("feature.txt", "feature\n");
    commits_["feature"] = git({"-C", work, "rev-parse", "HEAD"});
    git({"-C", work, "checkout", "-q", "main"});
    fs::create_directories(fs::path(work) / "dir/sub");
    std::ofstream(fs::path(work) / "dir/sub/deep.txt") << "deep\n";
    std::ofstream(fs::path(work) / "run.sh") << "#!/bin/sh\n";
    fs::permissions(fs::path(work) / "run.sh", fs::perms::owner_all, fs::perm_options::add);
    fs::create_symlink("dir/sub/deep.txt", fs::path(work) / "link");
    git({"-C", work, "add", "dir", "run.sh", "link"});
    commit("c.txt", "four\n");
    commits_["main"] = git({"-C", work, "rev-parse", "HEAD"});
    git({"clone", "-q", "--bare", work, (*root_ / "base" / "tmpl.git").string()});
    git({"clone", "-q", "--bare", work, (*root_ / "tls" / "tmpl.git").string()});

    auto plain = test::peers::GitServer::start({.root = (*root_ / "base").string()});
    if (!plain) {
      failure_ = new std::string(plain.error().text());
      return;
    }
    auto tls = test::peers::GitServer::start({.root = (*root_ / "tls").string(), .tls = true});
    if (!tls) {
      failure_ = new std::string(tls.error().text());
      return;
    }
    plain_ = plain->release();
    tls_ = tls->release();
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete tmp_;
  }
  void SetUp() override {
    if (failure_) GTEST_FAIL() << *failure_;
  }

  // A bare repository "NAME.git" whose main branch holds one commit of the tree
  // that `tree` (a function of a blob id) makes.
  static std::string hostile_repo(const std::string& name,
                                  const std::function<std::string(const std::string&)>& tree) {
    const std::string repo = (*root_ / "base" / (name + ".git")).string();
    git({"init", "-q", "--bare", repo});
    const std::string blob = git({"-C", repo, "hash-object", "-w", "--stdin"}, "pwned\n");
    const std::string id = tree(blob);
    const std::string c = git({"-C", repo, "commit-tree", id, "-m", name});
    git({"-C", repo, "update-ref", "refs/heads/main", c});
    return plain_->git_url(name + ".git");
  }

  fs::path target(const std::string& name) { return *root_ / "clones" / name; }

  static inline test::TempDir* tmp_ = nullptr;
  static inline fs::path* root_ = nullptr;
  static inline std::map<std::string, std::string> commits_;
  static inline test::peers::GitServer* plain_ = nullptr;
  static inline test::peers::GitServer* tls_ = nullptr;
  static inline std::string* failure_ = nullptr;
};

Ctx bounded() { return Ctx{}.with_timeout(30s); }

TEST_F(GitServers, ClonesTheDefaultBranch) {
  auto dir = target("default");
  auto id = clone(bounded(), {.url = plain_->git_url("tmpl.git"), .dir = dir.string()});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, commits_["main"]);
  EXPECT_EQ(read_file(dir / "a.txt"), "three\n");
  EXPECT_EQ(read_file(dir / "c.txt"), "four\n");
  EXPECT_FALSE(fs::exists(dir / "feature.txt"));
  EXPECT_EQ(git({"-C", dir.string(), "symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git({"-C", dir.string(), "status", "--porcelain"}), "");
}

TEST_F(GitServers, ClonesABranchOrATag) {
  struct Case {
    const char* ref;
    const char* commit;  // the key of commits_
    const char* a_txt;
    const char* only_file;  // present in this ref alone
    const char* head;       // the symbolic HEAD, or "" when detached
  } const cases[] = {
      {"feature", "feature", "three\n", "feature.txt", "refs/heads/feature"},
      {"refs/heads/feature", "feature", "three\n", "feature.txt", "refs/heads/feature"},
      {"v1", "v1", "one\n", "b.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto dir = target(std::string("ref-") + fs::path(c.ref).filename().string() +
                      std::to_string(std::string(c.ref).size()));
    auto id =
        clone(bounded(), {.url = plain_->git_url("tmpl.git"), .ref = c.ref, .dir = dir.string()});
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, commits_[c.commit]);
    EXPECT_EQ(read_file(dir / "a.txt"), c.a_txt);
    EXPECT_TRUE(fs::exists(dir / c.only_file));
    EXPECT_FALSE(fs::exists(dir / "c.txt"));
    EXPECT_EQ(git({"-C", dir.string(), "rev-parse", "HEAD"}), *id);
    EXPECT_EQ(git({"-C", dir.string(), "for-each-ref", "--format=%(refname)", "refs/heads/refs"}),
              "");
    auto head = run_git({"-C", dir.string(), "symbolic-ref", "-q", "HEAD"});
    EXPECT_EQ(head ? *head : "", c.head);
    EXPECT_EQ(git({"-C", dir.string(), "status", "--porcelain"}), "");
  }
}

TEST_F(GitServers, ShallowIsUnimplemented) {
  auto dir = target("shallow");
  auto r = clone(bounded(), {.url = plain_->git_url("tmpl.git"), .dir = dir.string(), .depth = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kUnimplemented);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GitServers, AMissingRefIsNotFoundAndLeavesNothing) {
  auto dir = target("missing-ref");
  const std::string url = plain_->git_url("tmpl.git");
  auto r = clone(bounded(), {.url = url, .ref = "nope", .dir = dir.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  EXPECT_EQ(r.error().text(),
            "cloning " + url + " at nope: no branch or tag named \"nope\" in the repository");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GitServers, AMissingRepositoryFails) {
  auto dir = target("missing-repo");
  const std::string url = plain_->git_url("absent.git");
  auto r = clone(bounded(), {.url = url, .dir = dir.string()});
  ASSERT_FALSE(r);
  // git daemon answers a missing repository and an unexported one alike.
  EXPECT_EQ(r.error().text(), "cloning " + url +
                                  ": remote error: access denied or repository not exported: "
                                  "/absent.git");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GitServers, ACancelledContextStopsTheClone) {
  std::stop_source stop;
  stop.request_stop();
  auto dir = target("cancelled");
  auto r = clone(Ctx{.stop = stop.get_token()},
                 {.url = plain_->git_url("tmpl.git"), .dir = dir.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kCancelled);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GitServers, BasicAuthenticationOverHttp) {
  auto dir = target("http");
  auto id = clone(bounded(), {.url = plain_->http_url("tmpl.git"),
                              .ref = "feature",
                              .dir = dir.string(),
                              .username = "alice",
                              .password = "s3cret"});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, commits_["feature"]);
  EXPECT_EQ(read_file(dir / "feature.txt"), "feature\n");
}

TEST_F(GitServers, RefusedOrMissingCredentialsAreUnauthenticated) {
  const std::string url = plain_->http_url("tmpl.git");
  struct Case {
    const char* name;
    std::string url;
    std::string username, password;
    std::string want;
  } const cases[] = {
      {"wrong password", url, "alice", "wrong-pw", "cloning " + url + ": authentication failed"},
      {"password in the url", "http://alice:wrong-pw@" + url.substr(7), "", "",
       "cloning " + url + ": authentication failed"},
      {"none", url, "", "",
       "cloning " + url + ": the server asks for credentials and none were given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = target("http-refused");
    auto r =
        clone(bounded(),
              {.url = c.url, .dir = dir.string(), .username = c.username, .password = c.password});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kUnauthenticated);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().text().find("wrong-pw"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir));
  }
}

// The CA comes from SSL_CERT_FILE: the server's own is trusted, another one's is not.
TEST_F(GitServers, BasicAuthenticationOverHttpsTrustsOnlyTheGivenCa) {
  const fs::path other = *root_ / "other-ca";
  fs::create_directories(other);
  ASSERT_TRUE(test::peers::make_certificates(other.string(), "IP:127.0.0.1"));
  const std::string url = tls_->http_url("tmpl.git");
  struct Case {
    const char* name;
    std::string ca;
    std::string password;
    std::optional<Code> want;  // empty: cloned
  } const cases[] = {
      {"its CA", tls_->ca_file(), "s3cret", std::nullopt},
      {"its CA, wrong password", tls_->ca_file(), "wrong-pw", Code::kUnauthenticated},
      {"another CA", (other / "ca.crt").string(), "s3cret", Code::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
    auto dir = target("https");
    auto id = clone(bounded(), {.url = url,
                                .ref = "feature",
                                .dir = dir.string(),
                                .username = "alice",
                                .password = c.password});
    if (!c.want) {
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ(*id, commits_["feature"]);
      EXPECT_EQ(read_file(dir / "feature.txt"), "feature\n");
      fs::remove_all(dir);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().code(), *c.want) << id.error().text();
      EXPECT_EQ(id.error().text().find("wrong-pw"), std::string::npos);
      EXPECT_FALSE(fs::exists(dir));
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(GitServers, ExportWritesTheTreeWithoutMetadata) {
  struct Case {
    const char* ref;
    const char* commit;
    const char* head;
    std::vector<std::string> files;
  } const cases[] = {
      {"",
       "main",
       "refs/heads/main",
       {"a.txt", "b.txt", "c.txt", "dir/", "dir/sub/", "dir/sub/deep.txt",
        "link -> dir/sub/deep.txt", "run.sh"}},
      {"feature", "feature", "refs/heads/feature", {"a.txt", "b.txt", "feature.txt"}},
      {"v1", "v1", "HEAD", {"a.txt", "b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto dir = target(std::string("export-") + c.ref);
    fs::create_directories(dir);
    auto got = export_tree(bounded(),
                           {.url = plain_->git_url("tmpl.git"), .ref = c.ref, .dir = dir.string()});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->commit, commits_[c.commit]);
    EXPECT_EQ(got->head, c.head);
    EXPECT_EQ(listing(dir), c.files);
  }
  const auto dir = target("export-");
  EXPECT_EQ(read_file(dir / "dir/sub/deep.txt"), "deep\n");
  EXPECT_NE(fs::status(dir / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(dir / "a.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(GitServers, ExportReplacesNothing) {
  auto dir = target("export-taken");
  fs::create_directories(dir / ".git");
  std::ofstream(dir / "c.txt") << "mine\n";
  auto got = export_tree(bounded(), {.url = plain_->git_url("tmpl.git"), .dir = dir.string()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kAlreadyExists) << got.error().text();
  EXPECT_EQ(read_file(dir / "c.txt"), "mine\n");
}

TEST_F(GitServers, ExportRefusesTreesThatLeaveTheDirectory) {
  auto mktree = [](const std::string& repo_name) {
    return [repo_name](const std::string& lines) {
      return git({"-C", (*root_ / "base" / (repo_name + ".git")).string(), "mktree"}, lines);
    };
  };
  auto literal_tree = [](const std::string& repo_name, const std::string& raw) {
    return git({"-C", (*root_ / "base" / (repo_name + ".git")).string(), "hash-object", "-t",
                "tree", "--literally", "-w", "--stdin"},
               raw);
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> tree;
    std::string entry;  // the refused entry, as the error quotes it
  };
  const std::vector<Case> cases = {
      {"dotdot",
       [&](const std::string& b) { return mktree("dotdot")("100644 blob " + b + "\t..\n"); },
       "\"..\""},
      {"gitdir",
       [&](const std::string& b) {
         const std::string hooks = mktree("gitdir")("100755 blob " + b + "\tpost-checkout\n");
         const std::string dotgit = mktree("gitdir")("040000 tree " + hooks + "\thooks\n");
         return mktree("gitdir")("100644 blob " + b + "\tok.txt\n040000 tree " + dotgit +
                                 "\t.git\n");
       },
       "\".git\""},
      {"gitcase",
       [&](const std::string& b) {
         const std::string config = mktree("gitcase")("100644 blob " + b + "\tconfig\n");
         const std::string sub = mktree("gitcase")("040000 tree " + config + "\t.GiT\n");
         return mktree("gitcase")("040000 tree " + sub + "\tsub\n");
       },
       "\"sub/.GiT\""},
      {"absolute",
       [&](const std::string& b) {
         return literal_tree("absolute", std::string("100644 /tmp/pwned") + '\0' + raw_id(b));
       },
       "\"/tmp/pwned\""},
      {"slash",
       [&](const std::string& b) {
         return literal_tree("slash", std::string("100644 a/../../pwned") + '\0' + raw_id(b));
       },
       "\"a/../../pwned\""},
      {"link-then-dir",
       [&](const std::string& b) {
         const std::string repo = (*root_ / "base" / "link-then-dir.git").string();
         const std::string out = git({"-C", repo, "hash-object", "-w", "--stdin"}, "/tmp");
         const std::string sub = mktree("link-then-dir")("100644 blob " + b + "\tpwned\n");
         return mktree("link-then-dir")("120000 blob " + out + "\tsub\n040000 tree " + sub +
                                        "\tsub\n");
       },
       "\"sub\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = hostile_repo(c.name, c.tree);
    auto dir = target("hostile-" + c.name);
    fs::create_directories(dir);
    auto got = export_tree(bounded(), {.url = url, .dir = dir.string()});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument) << got.error().text();
    EXPECT_NE(got.error().text().find("refusing the entry " + c.entry), std::string::npos)
        << got.error().text();
    EXPECT_EQ(listing(dir), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
    EXPECT_FALSE(fs::exists(dir.parent_path() / "pwned"));
  }
}

// Every file of a filesystem below `root`, with its permission bits: "path 644".
std::vector<std::string> files_of(const velmora::fs::FileSystem& fs,
                                  const std::string& root = ".") {
  std::vector<std::string> out;
  auto ok = velmora::fs::walk_tree(fs, root,
                                   [&](const std::string& path, const velmora::fs::FileInfo* info,
                                       const Error* err) -> Result<void> {
                                     if (err) return std::unexpected(*err);
                                     if (!info->is_dir) {
                                       char mode[8];
                                       std::snprintf(mode, sizeof mode, "%o", info->permissions());
                                       out.push_back(path + " " + mode);
                                     }
                                     return {};
                                   });
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

TEST_F(GitServers, RepositoryFetchesWhatItIsAskedAndPointsHead) {
  const std::string url = plain_->git_url("tmpl.git");
  struct Case {
    const char* name;
    std::vector<std::string> refspecs;
    std::string rev;     // what is looked up after the fetch
    std::string commit;  // the commit it names
    std::string branch;  // HEAD's branch; empty: detached
    std::string head_name;
  } const cases[] = {
      {"one branch",
       {"+refs/heads/feature:refs/remotes/origin/feature"},
       "refs/remotes/origin/feature",
       commits_["feature"],
       "feature",
       "refs/heads/feature"},
      {"one tag", {"+refs/tags/v1:refs/tags/v1"}, "refs/tags/v1", commits_["v1"], "", "HEAD"},
      // Not the tip of any branch: reachable once every head is fetched.
      {"a commit",
       {"+refs/heads/*:refs/remotes/origin/*"},
       commits_["v1"],
       commits_["v1"],
       "",
       "HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = Repository::create();
    ASSERT_TRUE(repo) << repo.error().text();
    auto head = (*repo)->fetch(bounded(), {.url = url, .refspecs = c.refspecs});
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(*head, "refs/heads/main");
    auto commit = (*repo)->resolve_commit(c.rev);
    ASSERT_TRUE(commit) << commit.error().text();
    EXPECT_EQ(*commit, c.commit);
    ASSERT_TRUE((*repo)->set_head(c.branch, *commit));
    auto now = (*repo)->head();
    ASSERT_TRUE(now) << now.error().text();
    EXPECT_EQ(now->name, c.head_name);
    EXPECT_EQ(now->commit, c.commit);
    if (c.refspecs[0].find("tags") == std::string::npos) {
      EXPECT_FALSE((*repo)->resolve_commit("refs/tags/v1")) << "a tag came along";
    }
  }
  auto repo = Repository::create();
  ASSERT_TRUE(repo);
  ASSERT_TRUE((*repo)->fetch(
      bounded(), {.url = url, .refspecs = {"+refs/heads/feature:refs/remotes/origin/feature"}}));
  auto other = (*repo)->resolve_commit("refs/remotes/origin/main");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), Code::kNotFound);
}

TEST_F(GitServers, RepositoryWritesTheTreeOrOneDirectoryOfIt) {
  auto repo = Repository::create();
  ASSERT_TRUE(repo) << repo.error().text();
  ASSERT_TRUE(
      (*repo)->fetch(bounded(), {.url = plain_->git_url("tmpl.git"),
                                 .refspecs = {"+refs/heads/main:refs/remotes/origin/main"}}));
  struct Case {
    const char* path;
    std::vector<std::string> files;  // links are passed over
  } const cases[] = {
      {"", {"a.txt 644", "b.txt 644", "c.txt 644", "dir/sub/deep.txt 644", "run.sh 755"}},
      {"dir", {"dir/sub/deep.txt 644"}},
      {"./dir/sub/", {"dir/sub/deep.txt 644"}},
      {"absent", {}},
      {"a.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = velmora::fs::new_memory_filesystem();
    auto ok = (*repo)->write_tree(bounded(), commits_["main"], c.path, *out);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(files_of(*out), c.files);
  }
  auto out = velmora::fs::new_memory_filesystem();
  auto climbs = (*repo)->write_tree(bounded(), commits_["main"], "dir/../../x", *out);
  ASSERT_FALSE(climbs);
  EXPECT_EQ(climbs.error().code(), Code::kInvalidArgument);
}

TEST_F(GitServers, RepositoryRefusesARefTheRemoteLacksBeforeDownloading) {
  auto repo = Repository::create();
  ASSERT_TRUE(repo);
  const std::string url = plain_->git_url("tmpl.git");
  auto r = (*repo)->fetch(bounded(),
                          {.url = url, .refspecs = {"+refs/heads/nope:refs/remotes/origin/nope"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  EXPECT_EQ(r.error().text(), "fetching " + url + ": couldn't find remote ref refs/heads/nope");
}

TEST_F(GitServers, RepositoryGivesCredentialsOnceAndOnlyToItsOwnHost) {
  const std::string url = plain_->http_url("tmpl.git");
  const std::vector<std::string> main = {"+refs/heads/main:refs/remotes/origin/main"};
  {
    auto repo = Repository::create();
    ASSERT_TRUE(repo);
    auto ok = (*repo)->fetch(
        bounded(), {.url = url, .refspecs = main, .username = "alice", .password = "s3cret"});
    ASSERT_TRUE(ok) << ok.error().text();
    // From the URL's user information, which is not sent as part of the URL.
    auto again = Repository::create();
    ASSERT_TRUE(again);
    auto from_url = (*again)->fetch(
        bounded(), {.url = "http://alice:s3cret@" + url.substr(7), .refspecs = main});
    ASSERT_TRUE(from_url) << from_url.error().text();
  }
  auto repo = Repository::create();
  ASSERT_TRUE(repo);
  auto refused = (*repo)->fetch(
      bounded(), {.url = url, .refspecs = main, .username = "alice", .password = "wrong-pw"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::kUnauthenticated);
  EXPECT_EQ(refused.error().text(), "fetching " + url + ": authentication failed");

  // A server that sends the client on to another host does not get the credentials.
  auto redirector = test::peers::ChartRepo::start();
  ASSERT_TRUE(redirector) << redirector.error().text();
  const std::string elsewhere = "http://localhost:" + url.substr(url.rfind(':') + 1);
  (*redirector)
      ->put_response("/tmpl.git/info/refs",
                     "HTTP/1.1 302 Found\r\nLocation: " + elsewhere +
                         "/info/refs?service=git-upload-pack\r\nContent-Length: 0\r\n\r\n");
  const std::string moved = (*redirector)->url() + "/tmpl.git";
  auto r = (*repo)->fetch(
      bounded(), {.url = moved, .refspecs = main, .username = "alice", .password = "s3cret"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kPermissionDenied) << r.error().text();
  EXPECT_NE(r.error().text().find("asks for the credentials of " + (*redirector)->url()),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ((*redirector)->requests("/tmpl.git/info/refs"), 1);
}

}  // namespace
}  // namespace velmora::git
