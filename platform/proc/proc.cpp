#include "platform/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

extern char** environ;

namespace velmora::proc {
namespace {

// Go's names of signals, for "signal: <name>".
std::string signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

// Whether the inherited variable `name` is one `unset` leaves out.
bool left_out(std::string_view name, const std::vector<std::string>& unset) {
  for (std::string_view u : unset) {
    if (u.ends_with('*') ? name.starts_with(u.substr(0, u.size() - 1)) : name == u) return true;
  }
  return false;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

class OsRunner final : public Runner {
 public:
  Result<Output> run(const Ctx& ctx, const Command& cmd) override {
    std::string program = find_program(cmd.program);
    if (program.empty()) {
      return fail(Code::kNotFound,
                  "exec: \"" + cmd.program + "\": executable file not found in $PATH");
    }
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      const std::string_view name = kv.substr(0, kv.find('='));
      if (cmd.env.count(std::string(name)) || left_out(name, cmd.unset)) continue;
      env_store.emplace_back(kv);
    }
    for (const auto& [k, v] : cmd.env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = cmd.args;
    argv.push_back(program.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
      return fail(Code::kInternal, std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cmd.inherit_input) posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
    auto route = [&fa](Stream s, Pipe& p, int target) {
      if (s == Stream::kCapture) posix_spawn_file_actions_adddup2(&fa, p.fd[1], target);
      if (s == Stream::kDiscard) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    };
    if (cmd.out_file.empty()) {
      route(cmd.out, out, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, cmd.out_file.c_str(), O_WRONLY, 0);
    }
    route(cmd.err, err, 2);
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (cmd.own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    if (rc != 0) {
      return fail(rc == ENOENT ? Code::kNotFound : Code::kUnknown,
                  "fork/exec " + program + ": " + std::strerror(rc));
    }
    if (cmd.out != Stream::kCapture || !cmd.out_file.empty()) out.close_end(0);
    if (cmd.err != Stream::kCapture) err.close_end(0);

    // Our ends never block: a child that fills its output pipe while we are still
    // feeding its input would otherwise deadlock with us.
    for (int fd : {in.fd[1], out.fd[0], err.fd[0]}) {
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::jthread watcher;
    if (cmd.during) watcher = std::jthread([&cmd, pid] { cmd.during(pid); });
    Output result;
    std::string_view pending = cmd.input ? std::string_view(*cmd.input) : std::string_view();
    if (pending.empty()) in.close_end(1);
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end us
    std::optional<Code> ended_by;
    // The child's group is its own pid; ending it ends whatever the child started.
    const pid_t target = cmd.own_group ? -pid : pid;
    int status = 0;
    bool reaped = false;
    char buf[65536];
    while (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0) {
      if (ctx.cancelled() || ctx.expired()) {
        ended_by = ctx.cancelled() ? Code::kCancelled : Code::kDeadlineExceeded;
        ::kill(target, SIGKILL);
        break;
      }
      // Children left behind by a helper that exited would hold its output open
      // until the deadline: they go with it.
      if (cmd.own_group && !reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        ::kill(target, SIGKILL);
      }
      pollfd fds[3] = {{in.fd[1], POLLOUT, 0}, {out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
      int n = ::poll(fds, 3, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (fds[0].fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = ::write(in.fd[1], pending.data(), pending.size());
        if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if (pending.empty()) in.close_end(1);
      }
      std::string* sinks[2] = {&result.out, &result.err};
      Pipe* pipes[2] = {&out, &err};
      for (int i = 0; i < 2; ++i) {
        if (fds[i + 1].fd < 0 || !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::read(fds[i + 1].fd, buf, sizeof buf);
        if (r > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          pipes[i]->close_end(0);
        }
      }
    }
    while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (watcher.joinable()) watcher.join();
    std::optional<Error> failure;
    if (ended_by) {
      failure = Error(*ended_by, *ended_by == Code::kCancelled ? "context canceled"
                                                               : "context deadline exceeded");
    } else {
      failure = exit_error(status);
    }
    if (!failure) return result;
    auto output = std::make_shared<ChildOutput>();
    output->out = std::move(result.out);
    output->err = std::move(result.err);
    return std::unexpected(std::move(*failure).with_payload(std::move(output)));
  }
};

}  // namespace

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<Error> exit_error(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return std::nullopt;
    return Error(Code::kUnknown, "exit status " + std::to_string(code)).with_exit_status(code);
  }
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    return Error(Code::kUnknown, "signal: " + signal_name(sig)).with_exit_status(128 + sig);
  }
  return Error(Code::kUnknown, "exit status unknown").with_exit_status(1);
}

std::unique_ptr<Runner> new_os_runner() { return std::make_unique<OsRunner>(); }

}  // namespace velmora::proc
