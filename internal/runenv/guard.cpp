#include "internal/runenv/guard.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/runenv/docker.h"
#include "platform/docker/client.h"

namespace velmora::runenv {
namespace {

constexpr std::string_view kDone = "done\n";

}  // namespace

Guard::~Guard() {
  if (fd_ >= 0) {
    [[maybe_unused]] auto n = ::write(fd_, kDone.data(), kDone.size());
    ::close(fd_);
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<Guard> start_guard(const std::string& run_id) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return fail(Code::kInternal, std::string("cannot find the tool's binary: ") + std::strerror(errno));
  self[n] = '\0';
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Code::kInternal, std::string("pipe: ") + std::strerror(errno));
  std::string arg0 = self, arg1 = kGuardArgument, arg2 = run_id;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(Code::kInternal, std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Its own session: a terminal's interrupt does not reach it, and it
    // outlives the run. Only system calls until the exec.
    ::setsid();
    ::dup2(fds[0], 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(self, argv);
    ::_exit(127);
  }
  ::close(fds[0]);
  Guard g;
  g.pid_ = pid;
  g.fd_ = fds[1];
  return g;
}

int run_guard(const std::string& run_id) {
  std::string said;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  if (said == kDone) return 0;
  // The guard is a process of its own that outlived the run it watched: there
  // is no run environment or owner left to take a client or a context from,
  // so it makes the Docker client of the environment's settings and bounds
  // its removal itself.
  auto client = docker::new_client();
  if (!client) return 1;
  (void)remove_run(Ctx{}.with_timeout(std::chrono::seconds(60)), **client, run_id);
  return 0;
}

}  // namespace velmora::runenv
