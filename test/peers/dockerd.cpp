#include "test/peers/dockerd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/curl.h"
#include "platform/io/io.h"
#include "platform/tar/tar.h"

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

}  // namespace

Result<std::unique_ptr<Dockerd>> Dockerd::start(const DockerdOptions& options) {
  const auto until = Clock::now() + options.start_timeout;
  std::unique_ptr<Dockerd> d(new Dockerd());
  d->lock_fd_ = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (d->lock_fd_ < 0)
    return fail(Code::kInternal, std::string("opening ") + kLockPath + ": " + std::strerror(errno));
  while (::flock(d->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() >= until)
      return fail(Code::kDeadlineExceeded, "another test daemon is still running");
    std::this_thread::sleep_for(100ms);
  }

  char dir[] = "/tmp/vdk-XXXXXX";  // short: the socket path must fit sun_path
  if (!::mkdtemp(dir))
    return fail(Code::kInternal, std::string("mkdtemp: ") + std::strerror(errno));
  d->dir_ = dir;
  d->socket_ = d->dir_ + "/docker.sock";
  const std::string log = d->dir_ + "/dockerd.log";
  const std::vector<std::string> args = {
      options.program,        "--data-root",     d->dir_ + "/data",
      "--exec-root",          d->dir_ + "/exec", "--host",
      "unix://" + d->socket_, "--pidfile",       d->dir_ + "/dockerd.pid"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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

Dockerd::~Dockerd() {
  if (pid_ > 0) {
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

Result<std::string> busybox_rootfs(
    const std::vector<std::string>& applets,
    const std::vector<std::pair<std::string, std::string>>& programs) {
  std::string out;
  io::StringWriter sink(out);
  tar::Writer w(sink);
  auto put = [&](tar::Header h) { return w.write_header(h); };
  auto put_file = [&](const std::string& name, const std::string& host) -> Result<void> {
    auto file = io::open_file(host);
    if (!file) return wrap(std::move(file).error(), "reading " + host);
    std::error_code ec;
    const auto size = std::filesystem::file_size(host, ec);
    if (ec) return fail(Code::kNotFound, host + ": " + ec.message());
    auto r = put({.name = name, .mode = 0755, .size = static_cast<std::int64_t>(size)});
    if (r) r = w.write_from(**file);
    return r;
  };
  for (const char* d : {"bin/", "tmp/"}) {
    auto r = put({.name = d, .mode = 0755, .type = tar::kTypeDirectory});
    if (!r) return std::unexpected(std::move(r).error());
  }
  auto r = put_file("bin/busybox", "/bin/busybox");
  for (const auto& [name, host] : programs) {
    if (r) r = put_file("bin/" + name, host);
  }
  for (const auto& a : applets) {
    if (r)
      r = put({.name = "bin/" + a, .mode = 0777, .type = tar::kTypeSymlink, .linkname = "busybox"});
  }
  if (r) r = w.close();
  if (!r) return wrap(std::move(r).error(), "writing the busybox root tree");
  return out;
}

}  // namespace velmora::test::peers
