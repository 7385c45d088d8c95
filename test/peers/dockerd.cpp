#include "test/peers/dockerd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/filesystem.h"
#include "platform/http/curl.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "test/peers/certs.h"
#include "test/peers/registry.h"

extern char** environ;

namespace velmora::test::peers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockPath = "/tmp/velmora-test-dockerd.lock";

std::string log_tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Removes every container and user-defined network of the daemon behind
// `socket`, and with `everything` its images, volumes and build cache too. A
// network still defined when its daemon stops keeps its bridge interface on
// the host after the data root is gone, and enough of those take every address
// pool a later daemon could give a new network.
void empty_daemon(const std::string& socket, bool everything) {
  auto transport = http::new_curl_transport({.connect_timeout = 1s, .unix_socket = socket});
  if (!transport) return;
  auto call = [&](std::string method, std::string path) -> std::optional<json::Value> {
    auto r = (*transport)->round_trip(Ctx{}.with_timeout(20s),
                                      {.method = std::move(method), .url = "http://docker" + path});
    if (!r || r->status / 100 != 2) return std::nullopt;
    auto v = json::parse(r->body);
    return v ? std::optional<json::Value>(std::move(*v)) : json::Value();
  };
  // The ids of a listing's entries.
  auto ids = [&](const std::string& path) {
    std::vector<std::string> out;
    if (auto list = call("GET", path); list && list->is_array()) {
      for (const json::Value& e : list->as_array()) {
        if (const json::Value* id = e.find("Id"); id && id->is_string()) out.push_back(id->as_string());
      }
    }
    return out;
  };
  for (const std::string& id : ids("/containers/json?all=1"))
    call("DELETE", "/containers/" + id + "?force=1&v=1");
  call("POST", "/networks/prune");
  if (!everything) return;
  // An image that others were built on goes only after them: a few rounds
  // take a chain of any depth the tests build.
  for (int round = 0; round < 8; ++round) {
    auto images = ids("/images/json?all=1");
    if (images.empty()) break;
    for (const std::string& id : images) call("DELETE", "/images/" + id + "?force=1");
  }
  call("POST", "/volumes/prune");
  call("POST", "/build/prune?all=1");
}

// Takes the machine's harness lock, waiting until `until`; the open descriptor.
Result<int> take_lock(Clock::time_point until) {
  int fd = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return fail(Code::kInternal, std::string("opening ") + kLockPath + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() >= until) {
      ::close(fd);
      return fail(Code::kDeadlineExceeded, "another test daemon is still running");
    }
    std::this_thread::sleep_for(100ms);
  }
  return fd;
}

// Whether the daemon behind `socket` answers a ping.
bool answers(const std::string& socket) {
  auto transport = http::new_curl_transport({.connect_timeout = 1s, .unix_socket = socket});
  if (!transport) return false;
  auto r = (*transport)->round_trip(Ctx{}.with_timeout(2s), {.url = "http://docker/_ping"});
  return r && r->status == 200;
}

// The state file of a shared daemon: where it is and which process it is.
struct SharedState {
  std::string dir, socket, tcp_host, cert_path;
  pid_t pid = -1;
};

Result<SharedState> read_state(const std::string& path) {
  auto text = fs::new_os_filesystem()->read_file(path);
  if (!text) return wrap(std::move(text).error(), "reading the shared test daemon's state");
  auto v = json::parse(*text);
  if (!v) return wrap(std::move(v).error(), "reading " + path);
  SharedState st;
  auto text_of = [&](std::string_view key) {
    const json::Value* f = v->find(key);
    return f && f->is_string() ? f->as_string() : std::string();
  };
  st.dir = text_of("dir");
  st.socket = text_of("socket");
  st.tcp_host = text_of("tcp_host");
  st.cert_path = text_of("cert_path");
  if (const json::Value* pid = v->find("pid"); pid && pid->is_int())
    st.pid = static_cast<pid_t>(pid->as_int());
  if (st.dir.empty() || st.socket.empty() || st.pid <= 0)
    return fail(Code::kInvalidArgument, path + " is not a shared test daemon's state");
  return st;
}

// Whether `pid` is still a running dockerd (not gone, not a zombie, not reused).
bool is_running_dockerd(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  const auto open = line.find('(');
  if (close == std::string::npos || open == std::string::npos || close + 2 >= line.size())
    return false;
  return line.substr(open + 1, close - open - 1) == "dockerd" && line[close + 2] != 'Z';
}

// Waits up to `within` for `pid` to be no running dockerd; whether it went.
bool gone_within(pid_t pid, Clock::duration within) {
  const auto until = Clock::now() + within;
  while (is_running_dockerd(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Dockerd>> Dockerd::start(const DockerdOptions& options) {
  // A shared daemon that is gone or does not answer leaves the test to start
  // its own, once the lock it held is free.
  if (const char* state = std::getenv("TEST_DOCKERD_STATE");
      state && *state && options.program == "dockerd") {
    if (auto borrowed = borrow(state, options.tls)) return borrowed;
  }
  return launch(options, false);
}

Result<std::unique_ptr<Dockerd>> Dockerd::borrow(const std::string& state_file, bool tls) {
  auto st = read_state(state_file);
  if (!st) return std::unexpected(std::move(st).error());
  if (!answers(st->socket))
    return fail(Code::kUnavailable, "the shared test daemon at " + st->socket + " does not answer");
  std::string scratch = st->dir + "/borrowed-XXXXXX";
  if (!::mkdtemp(scratch.data()))
    return fail(Code::kInternal, std::string("mkdtemp: ") + std::strerror(errno));
  std::unique_ptr<Dockerd> d(new Dockerd());
  d->borrowed_ = true;
  d->dir_ = std::move(scratch);
  d->socket_ = st->socket;
  if (tls) {
    d->tcp_host_ = st->tcp_host;
    d->cert_path_ = st->cert_path;
  }
  return d;
}

Result<std::unique_ptr<Dockerd>> Dockerd::launch(const DockerdOptions& options,
                                                 bool lock_lives_with_daemon) {
  std::unique_ptr<Dockerd> d(new Dockerd());
  auto lock = take_lock(Clock::now() + options.lock_timeout);
  if (!lock) return std::unexpected(std::move(lock).error());
  d->lock_fd_ = *lock;
  const auto until = Clock::now() + options.start_timeout;

  char dir[] = "/tmp/vdk-XXXXXX";  // short: the socket path must fit sun_path
  if (!::mkdtemp(dir))
    return fail(Code::kInternal, std::string("mkdtemp: ") + std::strerror(errno));
  d->dir_ = dir;
  d->socket_ = d->dir_ + "/docker.sock";
  const std::string log = d->dir_ + "/dockerd.log";
  std::vector<std::string> args = {
      options.program,        "--data-root",     d->dir_ + "/data",
      "--exec-root",          d->dir_ + "/exec", "--host",
      "unix://" + d->socket_, "--pidfile",       d->dir_ + "/dockerd.pid"};
  if (options.tls) {
    const std::string certs = d->dir_ + "/certs";
    std::error_code ec;
    std::filesystem::create_directories(certs, ec);
    auto made = make_certificates(certs, "IP:127.0.0.1");
    if (made) made = make_client_certificate(certs);
    if (!made) return wrap(std::move(made).error(), "making the daemon's certificates");
    // The client's side, as DOCKER_CERT_PATH names it.
    d->cert_path_ = d->dir_ + "/client";
    std::filesystem::create_directories(d->cert_path_, ec);
    for (auto [from, to] : {std::pair{"ca.crt", "ca.pem"}, std::pair{"client.crt", "cert.pem"},
                            std::pair{"client.key", "key.pem"}}) {
      std::filesystem::copy_file(certs + "/" + from, d->cert_path_ + "/" + to, ec);
      if (ec) return fail(Code::kInternal, "copying " + std::string(from) + ": " + ec.message());
    }
    auto port = free_port();
    if (!port) return std::unexpected(std::move(port).error());
    d->tcp_host_ = "tcp://127.0.0.1:" + std::to_string(*port);
    for (std::string a : std::vector<std::string>{"--tlsverify", "--tlscacert=" + certs + "/ca.crt",
                          "--tlscert=" + certs + "/server.crt", "--tlskey=" + certs + "/server.key",
                          "--host=" + d->tcp_host_})
      args.push_back(a);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string input = d->dir_ + "/stdin";  // empty: the daemon reads nothing
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The same descriptor number clears its close-on-exec flag: the daemon then
  // holds the lock for as long as it runs.
  if (lock_lives_with_daemon) posix_spawn_file_actions_adddup2(&actions, d->lock_fd_, d->lock_fd_);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return fail(Code::kNotFound, "starting " + options.program + ": " + std::strerror(rc));
  d->pid_ = pid;

  for (;;) {
    int status = 0;
    if (::waitpid(d->pid_, &status, WNOHANG) == d->pid_) {
      d->pid_ = -1;
      return fail(Code::kUnavailable, "dockerd exited at start; its log ends:\n" + log_tail(log));
    }
    if (std::filesystem::exists(d->socket_) && answers(d->socket_)) return d;
    if (Clock::now() >= until) {
      return fail(Code::kDeadlineExceeded, "dockerd did not answer within " +
                                               std::to_string(options.start_timeout.count()) +
                                               " s; its log ends:\n" + log_tail(log));
    }
    std::this_thread::sleep_for(100ms);
  }
}

void Dockerd::export_environment() const {
  ::setenv("DOCKER_HOST", host().c_str(), 1);
  ::setenv("DOCKER_CONFIG", (dir_ + "/docker-config").c_str(), 1);
  ::setenv("HOME", (dir_ + "/home").c_str(), 1);
  for (const char* v : {"DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY", "DOCKER_API_VERSION"}) ::unsetenv(v);
}

Dockerd::~Dockerd() {
  if (borrowed_) {
    empty_daemon(socket_, true);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    return;
  }
  if (pid_ > 0) {
    empty_daemon(socket_, false);
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + 30s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // overlay mounts are gone once the daemon is
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

Result<void> Dockerd::start_shared(const std::string& state_file) {
  auto d = launch({.tls = true}, true);
  if (!d) return std::unexpected(std::move(d).error());
  json::Object o;
  o.append("dir", (*d)->dir_);
  o.append("socket", (*d)->socket_);
  o.append("tcp_host", (*d)->tcp_host_);
  o.append("cert_path", (*d)->cert_path_);
  o.append("pid", static_cast<std::int64_t>((*d)->pid_));
  auto text = json::encode(json::Value(std::move(o)));
  if (!text) return std::unexpected(std::move(text).error());
  // Written beside and renamed: a borrower never reads half a state.
  if (auto w = fs::new_os_filesystem()->write_file_atomic(state_file, *text + "\n", 0644); !w)
    return wrap(std::move(w).error(), "writing the shared test daemon's state");
  // The daemon outlives this handle: it is left running with its directory.
  (*d)->pid_ = -1;
  (*d)->dir_.clear();
  return {};
}

Result<void> Dockerd::stop_shared(const std::string& state_file) {
  auto st = read_state(state_file);
  if (!st) {
    if (st.error().code() == Code::kNotFound) return {};  // already stopped
    return std::unexpected(std::move(st).error());
  }
  if (is_running_dockerd(st->pid)) {
    empty_daemon(st->socket, true);
    // Not this process's child: it is reaped by whoever adopted it.
    ::kill(st->pid, SIGTERM);
    if (!gone_within(st->pid, 30s)) {
      ::kill(st->pid, SIGKILL);
      gone_within(st->pid, 5s);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(st->dir, ec);  // overlay mounts are gone once the daemon is
  std::filesystem::remove(state_file, ec);
  return {};
}

}  // namespace velmora::test::peers
