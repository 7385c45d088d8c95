// The client against a real `git daemon` on 127.0.0.1 that the test starts, serving
// a repository the test makes with the git command.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/git/git.h"

namespace velmora::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int status = ::pclose(p);
  if (status != 0) ADD_FAILURE() << cmd << " failed: " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Daemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() /
                         ("velmora-git-" + std::to_string(::getpid())));
    fs::create_directories(*root_ / "base");
    const std::string repo = (*root_ / "base" / "tmpl.git").string();
    const std::string work = (*root_ / "work").string();
    const std::string git = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";
    sh(git + "init -q " + work);
    auto commit = [&](const std::string& file, const std::string& text) {
      std::ofstream(fs::path(work) / file) << text;
      sh(git + "-C " + work + " add " + file);
      sh(git + "-C " + work + " commit -q -m " + file);
    };
    commit("a.txt", "one\n");
    commit("b.txt", "two\n");
    sh(git + "-C " + work + " tag v1");
    commits_["v1"] = sh("git -C " + work + " rev-parse HEAD");
    commit("a.txt", "three\n");
    sh(git + "-C " + work + " checkout -q -b feature");
    commit("feature.txt", "feature\n");
    commits_["feature"] = sh("git -C " + work + " rev-parse HEAD");
    sh(git + "-C " + work + " checkout -q main");
    commit("c.txt", "four\n");
    commits_["main"] = sh("git -C " + work + " rev-parse HEAD");
    sh("git clone -q --bare " + work + " " + repo);

    for (int attempt = 0; attempt < 3 && !port_; ++attempt) {
      int port = free_port();
      pid_t pid = ::fork();
      if (pid == 0) {
        std::string base = "--base-path=" + (*root_ / "base").string();
        std::string listen_port = "--port=" + std::to_string(port);
        ::execlp("git", "git", "daemon", "--reuseaddr", base.c_str(), "--export-all",
                 "--listen=127.0.0.1", listen_port.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until && !accepts(port)) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(50ms);
      }
      if (accepts(port)) {
        pid_ = pid;
        port_ = port;
      } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(*root_, ec);
  }
  void SetUp() override {
    if (!port_) GTEST_FAIL() << "git daemon did not start";
  }

  static std::string url(const std::string& name) {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  fs::path target(const std::string& name) { return *root_ / "clones" / name; }

  static inline fs::path* root_ = nullptr;
  static inline std::map<std::string, std::string> commits_;
  static inline pid_t pid_ = 0;
  static inline int port_ = 0;
};

Ctx bounded() { return Ctx{}.with_timeout(30s); }

TEST_F(Daemon, ClonesTheDefaultBranch) {
  auto dir = target("default");
  auto id = clone(bounded(), {.url = url("tmpl.git"), .dir = dir.string()});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, commits_["main"]);
  EXPECT_EQ(read_file(dir / "a.txt"), "three\n");
  EXPECT_EQ(read_file(dir / "c.txt"), "four\n");
  EXPECT_FALSE(fs::exists(dir / "feature.txt"));
  EXPECT_EQ(sh("git -C " + dir.string() + " symbolic-ref HEAD"), "refs/heads/main");
  EXPECT_EQ(sh("git -C " + dir.string() + " status --porcelain"), "");
}

TEST_F(Daemon, ClonesABranchOrATag) {
  struct Case {
    const char* ref;
    const char* a_txt;
    const char* only_file;  // present in this ref alone
    const char* head;       // the symbolic HEAD, or "" when detached
  } const cases[] = {
      {"feature", "three\n", "feature.txt", "refs/heads/feature"},
      {"v1", "one\n", "b.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto dir = target(std::string("ref-") + c.ref);
    auto id = clone(bounded(), {.url = url("tmpl.git"), .ref = c.ref, .dir = dir.string()});
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, commits_[c.ref]);
    EXPECT_EQ(read_file(dir / "a.txt"), c.a_txt);
    EXPECT_TRUE(fs::exists(dir / c.only_file));
    EXPECT_FALSE(fs::exists(dir / "c.txt"));
    EXPECT_EQ(sh("git -C " + dir.string() + " rev-parse HEAD"), *id);
    EXPECT_EQ(sh("git -C " + dir.string() + " symbolic-ref -q HEAD || true"), c.head);
    EXPECT_EQ(sh("git -C " + dir.string() + " status --porcelain"), "");
  }
}

TEST_F(Daemon, ShallowIsUnimplemented) {
  auto dir = target("shallow");
  auto r = clone(bounded(), {.url = url("tmpl.git"), .dir = dir.string(), .depth = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kUnimplemented);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Daemon, AMissingRefIsNotFoundAndLeavesNothing) {
  auto dir = target("missing-ref");
  auto r = clone(bounded(), {.url = url("tmpl.git"), .ref = "nope", .dir = dir.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  EXPECT_EQ(r.error().text(), "cloning " + url("tmpl.git") +
                                  " at nope: no branch or tag named \"nope\" in the repository");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Daemon, AMissingRepositoryFails) {
  auto dir = target("missing-repo");
  auto r = clone(bounded(), {.url = url("absent.git"), .dir = dir.string()});
  ASSERT_FALSE(r);
  // git daemon answers a missing repository and an unexported one alike.
  EXPECT_EQ(r.error().text(), "cloning " + url("absent.git") +
                                  ": remote error: access denied or repository not exported: "
                                  "/absent.git");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Daemon, ACancelledContextStopsTheClone) {
  std::stop_source stop;
  stop.request_stop();
  auto dir = target("cancelled");
  auto r = clone(Ctx{.stop = stop.get_token()}, {.url = url("tmpl.git"), .dir = dir.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kCancelled);
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace velmora::git
