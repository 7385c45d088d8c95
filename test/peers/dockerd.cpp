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

#include "platform/http/curl.h"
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
// `socket`. A network still defined when its daemon stops keeps its bridge
// interface on the host after the data root is gone, and enough of those take
// every address pool a later daemon could give a new network.
void remove_containers_and_networks(const std::string& socket) {
  auto transport = http::new_curl_transport({.connect_timeout = 1s, .unix_socket = socket});
  if (!transport) return;
  auto call = [&](std::string method, std::string path) -> std::optional<json::Value> {
    auto r = (*transport)->round_trip(Ctx{}.with_timeout(20s),
                                      {.method = std::move(method), .url = "http://docker" + path});
    if (!r || r->status / 100 != 2) return std::nullopt;
    auto v = json::parse(r->body);
    return v ? std::optional<json::Value>(std::move(*v)) : json::Value();
  };
  if (auto containers = call("GET", "/containers/json?all=1"); containers && containers->is_array()) {
    for (const json::Value& c : containers->as_array()) {
      if (const json::Value* id = c.find("Id"); id && id->is_string())
        call("DELETE", "/containers/" + id->as_string() + "?force=1&v=1");
    }
  }
  call("POST", "/networks/prune");
}

}  // namespace

Result<std::unique_ptr<Dockerd>> Dockerd::start(const DockerdOptions& options) {
  const auto lock_until = Clock::now() + options.lock_timeout;
  std::unique_ptr<Dockerd> d(new Dockerd());
  d->lock_fd_ = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (d->lock_fd_ < 0)
    return fail(Code::kInternal, std::string("opening ") + kLockPath + ": " + std::strerror(errno));
  while (::flock(d->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() >= lock_until)
      return fail(Code::kDeadlineExceeded, "another test daemon is still running");
    std::this_thread::sleep_for(100ms);
  }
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
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return fail(Code::kNotFound, "starting " + options.program + ": " + std::strerror(rc));
  d->pid_ = pid;

  auto transport = http::new_curl_transport({.connect_timeout = 1s, .unix_socket = d->socket_});
  if (!transport) return std::unexpected(std::move(transport).error());
  for (;;) {
    int status = 0;
    if (::waitpid(d->pid_, &status, WNOHANG) == d->pid_) {
      d->pid_ = -1;
      return fail(Code::kUnavailable, "dockerd exited at start; its log ends:\n" + log_tail(log));
    }
    if (std::filesystem::exists(d->socket_)) {
      auto r = (*transport)->round_trip(Ctx{}.with_timeout(2s), {.url = "http://docker/_ping"});
      if (r && r->status == 200) return d;
    }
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
  if (pid_ > 0) {
    remove_containers_and_networks(socket_);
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

}  // namespace velmora::test::peers
