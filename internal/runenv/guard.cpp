#include "internal/runenv/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/runenv/docker.h"
#include "platform/docker/client.h"
#include "platform/io/sigpipe.h"

extern char** environ;

namespace velmora::runenv {
namespace {

constexpr std::string_view kDone = "done";
constexpr std::string_view kDocker = "docker";

// How long the guard's removal of the run's containers and networks may take:
// it holds nobody up, so it may wait on a slow daemon longer than a run's
// clean-up does.
constexpr auto kGuardSweepTimeout = std::chrono::seconds(30);

// The argument of `record` after `word` and a space, or nullopt.
std::optional<std::string_view> argument(std::string_view record, std::string_view word) {
  if (record.size() <= word.size() + 1 || !record.starts_with(word) || record[word.size()] != ' ') {
    return std::nullopt;
  }
  return record.substr(word.size() + 1);
}

// What the run said, record by record.
struct Told {
  bool done = false;
  bool docker = false;
  std::set<int> groups;
  std::set<std::string> paths;

  void take(std::string_view record) {
    if (record == kDone) done = true;
    if (record == kDocker) docker = true;
    for (const auto& [word, add] :
         {std::pair{std::string_view("group"), true}, {"ungroup", false}}) {
      const auto arg = argument(record, word);
      int pgid = 0;
      if (!arg || std::from_chars(arg->data(), arg->data() + arg->size(), pgid).ec != std::errc() ||
          pgid <= 1) {
        continue;
      }
      if (add) {
        groups.insert(pgid);
      } else {
        groups.erase(pgid);
      }
    }
    if (const auto p = argument(record, "path"); p && p->starts_with('/')) paths.emplace(*p);
    if (const auto p = argument(record, "unpath")) paths.erase(std::string(*p));
  }
};

}  // namespace

Guard::~Guard() {
  if (fd_ >= 0) ::close(fd_);
}

void Guard::say(std::string_view record) {
  if (fd_ < 0) return;
  std::string line(record);
  line += '\0';
  // A guard that is gone must not end the run.
  const io::QuietPipe quiet;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Guard::done() {
  say(kDone);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Guard> start_guard(const std::string& program, const std::string& run_id) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(Code::kInternal, std::string("pipe: ") + std::strerror(errno));
  std::string arg0 = program, arg1 = kGuardArgument, arg2 = run_id;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  // Its own session: a terminal's interrupt does not reach it, and it outlives
  // the run. Spawned, not forked, so that the run's memory is not copied for
  // it; nothing here waits for it (once the run has gone, whoever adopts it
  // does).
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (spawned != 0) {
    ::close(fds[1]);
    return fail(Code::kInternal,
                "cannot start the run's guard: " + std::string(std::strerror(spawned)));
  }
  Guard g;
  g.fd_ = fds[1];
  return g;
}

int run_guard(const std::string& run_id, int fd) {
  Told told;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\0')) != std::string::npos;) {
      told.take(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (told.done) return 0;
  // What runs first goes first: a process of the run may still be writing
  // into a scratch directory or making a container.
  for (const int pgid : told.groups) ::kill(-pgid, SIGKILL);
  for (const std::string& path : told.paths) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  if (!told.docker) return 0;
  // The guard is a process of its own that outlived the run it watched: there
  // is no run environment or owner left to take a client or a context from,
  // so it makes the Docker client of the environment's settings and bounds
  // its removal itself.
  auto client = docker::new_client();
  if (!client) return 1;
  (void)remove_run(Ctx{}.with_timeout(kGuardSweepTimeout), **client, run_id);
  return 0;
}

}  // namespace velmora::runenv
