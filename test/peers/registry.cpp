/*
 * Runs a docker-registry process for a test and owns its process, port and scratch directory.
 * Starting prepares the directory, the certificates and the part of the configuration that stays
 * the same, then serve() adds the address, spawns the program and polls it over HTTP until it
 * answers. Killing and restarting reuse the same directory and port, so stored content outlives
 * the process. pid_ ties the steps together: it is positive while there is a child to reap and -1
 * otherwise.
 */
#include "test/peers/registry.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/http/curl.h"
#include "platform/proc/proc.h"
#include "test/peers/certs.h"

// POSIX leaves this declaration to the program; it is passed on so that the child inherits the
// test's environment.
extern char** environ;

namespace velmora::test::peers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps at most the last 2000 bytes, since the reason for an exit stands at the end of the log. A
// file that cannot be opened gives an empty string.
std::string log_tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

Result<void> write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then is still seen by the check below.
  out.close();
  if (!out) return fail(Code::kInternal, "writing " + path);
  return {};
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Code::kNotFound, "reading " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The address keeps port 0, which makes the kernel choose a free port, and getsockname reads back
// which one. The socket is closed before returning, so nothing reserves the port and another
// process may take it.
Result<int> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Code::kInternal, std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return fail(Code::kInternal, std::string("bind: ") + std::strerror(errno));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// `hex` is the bare digest without "sha256:"; its first two digits name the directory, so
// "ab12..." lies under "ab/ab12.../data".
std::string Registry::blob_path(const std::string& hex) const {
  return storage() + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

Result<std::unique_ptr<Registry>> Registry::start(const RegistryOptions& options) {
  // The deadline is set before the preparation, so making certificates and hashing the password
  // use up part of start_timeout.
  const auto until = Clock::now() + options.start_timeout;
  std::unique_ptr<Registry> r(new Registry());
  r->options_ = options;
  char dir[] = "/tmp/vreg-XXXXXX";
  if (!::mkdtemp(dir)) return fail(Code::kInternal, std::string("mkdtemp: ") + std::strerror(errno));
  // From here on an early return removes the directory, because the destructor of `r` deletes
  // dir_.
  r->dir_ = dir;
  auto runner = proc::new_os_runner();

  std::string config = "version: 0.1\n"
                       "log:\n  level: info\n  accesslog:\n    disabled: true\n"
                       "storage:\n  filesystem:\n    rootdirectory: " + r->storage() + "\n" +
                       "  delete:\n    enabled: true\n"
                       "  maintenance:\n    uploadpurging:\n      enabled: false\n";
  if (options.tls) {
    if (auto c = make_certificates(r->dir_, options.certificate_names); !c) return std::unexpected(std::move(c).error());
    auto ca = read_file(r->ca_file());
    if (!ca) return std::unexpected(std::move(ca).error());
    r->ca_pem_ = *ca;
    // -i reads the password from standard input, which keeps it off the command line; -n prints
    // the entry instead of writing a file, and -B hashes with bcrypt.
    auto hash = runner->run(Ctx{}.with_timeout(60s),
                            {.program = "htpasswd", .args = {"-niB", options.username},
                             .input = options.password});
    if (!hash) return wrap(std::move(hash).error(), "htpasswd");
    if (auto w = write_file(r->dir_ + "/htpasswd", hash->out); !w) return std::unexpected(w.error());
    config += "auth:\n  htpasswd:\n    realm: velmora-test\n    path: " + r->dir_ + "/htpasswd\n";
  }

  // The http section is left out because serve() may choose another port on each attempt and
  // appends the section itself.
  r->config_ = config;
  if (auto s = r->serve(until, false); !s) return std::unexpected(std::move(s).error());
  return r;
}

Result<void> Registry::serve(Clock::time_point until, bool keep_port) {
  // The probe checks the CA but not the name, so that a certificate issued
  // for another host still counts as an answering registry.
  http::CurlOptions curl{.connect_timeout = 1s};
  curl.tls.ca_pem = ca_pem_;
  curl.tls.insecure_skip_verify = options_.tls;
  auto transport = http::new_curl_transport(curl);
  if (!transport) return std::unexpected(std::move(transport).error());
  const std::string log = dir_ + "/registry.log";

  // A free port can be taken between the probe and the registry's bind, so a
  // start that fails on its address is tried again on another.
  for (int attempt = 0;; ++attempt) {
    // A restart keeps its port so that the host() a test already holds stays valid.
    if (!keep_port || port_ == 0) {
      auto port = free_port();
      if (!port) return std::unexpected(std::move(port).error());
      port_ = *port;
    }
    host_ = "127.0.0.1:" + std::to_string(port_);
    std::string text = config_ + "http:\n  addr: " + host_ + "\n  secret: velmora-test-secret\n";
    if (options_.tls)
      text += "  tls:\n    certificate: " + dir_ + "/server.crt\n    key: " + dir_ +
              "/server.key\n";
    const std::string config_path = dir_ + "/config.yml";
    if (auto w = write_file(config_path, text); !w) return std::unexpected(w.error());

    const std::vector<std::string> args = {options_.program, "serve", config_path};
    std::vector<char*> argv;
    // The pointers lead into `args`, which has to stay alive and unchanged until the spawn below.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string input = dir_ + "/stdin";  // empty: the registry reads nothing
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY | O_CREAT, 0644);
    // Appending keeps the output of earlier attempts and of the process before a restart; standard
    // error then joins the same file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, options_.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number rather than setting errno, hence strerror(rc).
    if (rc != 0) return fail(Code::kNotFound, "starting " + options_.program + ": " + std::strerror(rc));
    pid_ = pid;

    const std::string url = std::string(options_.tls ? "https://" : "http://") + host_ + "/v2/";
    for (;;) {
      int status = 0;
      // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has exited. The
      // child is then reaped, so pid_ is cleared to keep later code from signalling a number the
      // system may reuse.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::string tail = log_tail(log);
        if (tail.find("address already in use") != std::string::npos) {
          // Leaves the polling loop for another attempt on a new port. Attempts 0, 1 and 2 may do
          // so, which makes four starts at most.
          if (attempt < 3 && !keep_port) break;
          // The killed registry's port can take a moment to come free.
          if (keep_port && Clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            break;
          }
        }
        return fail(Code::kUnavailable, "docker-registry exited at start; its log ends:\n" + tail);
      }
      auto resp = (*transport)->round_trip(Ctx{}.with_timeout(2s), {.url = url});
      // A 401 also proves the registry is up: the TLS variant wants credentials and this probe
      // sends none.
      if (resp && (resp->status == 200 || resp->status == 401)) return {};
      // Checked after a probe, so at least one is made. The process is left running with pid_ set,
      // for the destructor or kill() to end.
      if (Clock::now() >= until) {
        return fail(Code::kDeadlineExceeded,
                    "docker-registry did not answer within " +
                        std::to_string(options_.start_timeout.count()) + " s; its log ends:\n" +
                        log_tail(log));
      }
      std::this_thread::sleep_for(50ms);
    }
  }
}

void Registry::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

Result<void> Registry::restart() {
  if (pid_ > 0) return fail(Code::kFailedPrecondition, "the registry is still running");
  // A restart gets a full start_timeout of its own, counted from now.
  return serve(Clock::now() + options_.start_timeout, true);
}

Registry::~Registry() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + 10s;
    int status = 0;
    // Polling instead of blocking gives the registry up to 10 seconds to exit on SIGTERM before it
    // is killed.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace velmora::test::peers
