// The client against a real `git daemon` and `git http-backend` on 127.0.0.1, started
// by the test and serving a repository the test makes with the git command.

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
#include <map>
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

// A tiny HTTP server in front of `git http-backend` that asks every request for
// basic authentication with kAuthorization. One request per connection.
constexpr const char* kAuthorization = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret

std::string run_backend(const fs::path& root, const std::string& method, const std::string& target,
                        const std::string& content_type, const std::string& body) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::setenv("GIT_PROJECT_ROOT", root.c_str(), 1);
    ::setenv("GIT_HTTP_EXPORT_ALL", "1", 1);
    ::setenv("REQUEST_METHOD", method.c_str(), 1);
    ::setenv("PATH_INFO", path.c_str(), 1);
    ::setenv("QUERY_STRING", query.c_str(), 1);
    ::setenv("CONTENT_TYPE", content_type.c_str(), 1);
    ::setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    ::setenv("REMOTE_USER", "alice", 1);
    ::setenv("REMOTE_ADDR", "127.0.0.1", 1);
    ::execlp("git", "git", "http-backend", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  for (std::size_t off = 0; off < body.size();) {
    ssize_t n = ::write(in[1], body.data() + off, body.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  std::string cgi;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    cgi.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return cgi;
}

void serve_one(int fd, const fs::path& root) {
  std::string req;
  char buf[4096];
  std::size_t end;
  while ((end = req.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream head(req.substr(0, end));
  std::string method, target, line, auth, content_type;
  std::size_t length = 0;
  head >> method >> target;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "authorization") auth = value;
    if (name == "content-type") content_type = value;
    if (name == "content-length") length = std::stoul(value);
  }
  std::string body = req.substr(end + 4);
  while (body.size() < length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  std::string reply;
  if (auth != kAuthorization) {
    reply =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    std::string cgi = run_backend(root, method, target, content_type, body);
    auto split = cgi.find("\r\n\r\n");
    std::size_t skip = 4;
    if (split == std::string::npos) {
      split = cgi.find("\n\n");
      skip = 2;
    }
    std::string headers = split == std::string::npos ? "" : cgi.substr(0, split);
    std::string payload = split == std::string::npos ? "" : cgi.substr(split + skip);
    std::string status = "200 OK", rest;
    std::istringstream hs(headers);
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("Status: ")) {
        status = line.substr(8);
      } else if (!line.empty()) {
        rest += line + "\r\n";
      }
    }
    reply = "HTTP/1.1 " + status + "\r\n" + rest +
            "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" +
            payload;
  }
  for (std::size_t off = 0; off < reply.size();) {
    ssize_t n = ::write(fd, reply.data() + off, reply.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

class GitServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("velmora-git-" + std::to_string(::getpid())));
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

    start_http();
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
  static void start_http() {
    http_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(http_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(http_fd_, 16) != 0 ||
        ::getsockname(http_fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    http_port_ = ntohs(a.sin_port);
    http_ = new std::thread([] {
      for (;;) {
        int c = ::accept(http_fd_, nullptr, nullptr);
        if (c < 0) return;
        serve_one(c, *root_ / "base");
        ::close(c);
      }
    });
  }
  static void TearDownTestSuite() {
    if (http_) {
      ::shutdown(http_fd_, SHUT_RDWR);
      http_->join();
      delete http_;
    }
    if (http_fd_ >= 0) ::close(http_fd_);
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
  static std::string http_url(const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/" + name;
  }
  fs::path target(const std::string& name) { return *root_ / "clones" / name; }

  static inline fs::path* root_ = nullptr;
  static inline std::map<std::string, std::string> commits_;
  static inline pid_t pid_ = 0;
  static inline int port_ = 0;
  static inline int http_fd_ = -1;
  static inline int http_port_ = 0;
  static inline std::thread* http_ = nullptr;
};

Ctx bounded() { return Ctx{}.with_timeout(30s); }

TEST_F(GitServers, ClonesTheDefaultBranch) {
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

TEST_F(GitServers, ClonesABranchOrATag) {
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

TEST_F(GitServers, ShallowIsUnimplemented) {
  auto dir = target("shallow");
  auto r = clone(bounded(), {.url = url("tmpl.git"), .dir = dir.string(), .depth = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kUnimplemented);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GitServers, AMissingRefIsNotFoundAndLeavesNothing) {
  auto dir = target("missing-ref");
  auto r = clone(bounded(), {.url = url("tmpl.git"), .ref = "nope", .dir = dir.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  EXPECT_EQ(r.error().text(), "cloning " + url("tmpl.git") +
                                  " at nope: no branch or tag named \"nope\" in the repository");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GitServers, AMissingRepositoryFails) {
  auto dir = target("missing-repo");
  auto r = clone(bounded(), {.url = url("absent.git"), .dir = dir.string()});
  ASSERT_FALSE(r);
  // git daemon answers a missing repository and an unexported one alike.
  EXPECT_EQ(r.error().text(), "cloning " + url("absent.git") +
                                  ": remote error: access denied or repository not exported: "
                                  "/absent.git");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GitServers, ACancelledContextStopsTheClone) {
  std::stop_source stop;
  stop.request_stop();
  auto dir = target("cancelled");
  auto r = clone(Ctx{.stop = stop.get_token()}, {.url = url("tmpl.git"), .dir = dir.string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kCancelled);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(GitServers, BasicAuthenticationOverHttp) {
  ASSERT_NE(http_port_, 0);
  auto dir = target("http");
  auto id = clone(bounded(), {.url = http_url("tmpl.git"),
                              .ref = "feature",
                              .dir = dir.string(),
                              .username = "alice",
                              .password = "s3cret"});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, commits_["feature"]);
  EXPECT_EQ(read_file(dir / "feature.txt"), "feature\n");
}

TEST_F(GitServers, RefusedOrMissingCredentialsAreUnauthenticated) {
  ASSERT_NE(http_port_, 0);
  struct Case {
    const char* name;
    std::string url;
    std::string username, password;
    std::string want;
  } const cases[] = {
      {"wrong password", http_url("tmpl.git"), "alice", "wrong-pw",
       "cloning " + http_url("tmpl.git") + ": authentication failed"},
      {"password in the url",
       "http://alice:wrong-pw@127.0.0.1:" + std::to_string(http_port_) + "/tmpl.git", "", "",
       "cloning " + http_url("tmpl.git") + ": authentication failed"},
      {"none", http_url("tmpl.git"), "", "",
       "cloning " + http_url("tmpl.git") + ": the server asks for credentials and none were given"},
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

}  // namespace
}  // namespace velmora::git
