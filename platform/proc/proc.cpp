#include "platform/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

// The child's side of the vfork: its streams, directory, group and death
// signal, then the program. Until the exec it runs in the caller's memory,
// with the caller's thread waiting: only system calls here, nothing written
// but errno; a failure reports errno through `report` and ends the child.
[[noreturn]] void start_child(const Command& cmd, const std::string& program, char* const* argv,
                              char* const* envp, Pipe& in, Pipe& out, Pipe& err, int report,
                              bool own_group, pid_t parent) {
  auto fail_child = [report]() {
    const int e = errno;
    [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
    ::_exit(127);
  };
  // The caller's handlers do not apply to the program, nor may one run here
  // in the caller's memory: every caught signal, and those the tool itself
  // sets, go back to their defaults while all are blocked, as the caller left
  // them.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    const bool caught = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    const bool own =
        sig == SIGINT || sig == SIGTERM || sig == SIGPIPE || sig == SIGHUP || sig == SIGQUIT;
    if (caught || own) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (own_group && ::setpgid(0, 0) != 0) fail_child();
  // The child ends with the tool, however the tool ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child();
  if (::getppid() != parent) ::_exit(127);
  auto route = [&](Stream s, Pipe& p, int target) {
    if (s == Stream::kCapture && ::dup2(p.fd[1], target) < 0) fail_child();
    if (s == Stream::kDiscard) {
      const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::dup2(fd, target) < 0) fail_child();
    }
  };
  if (!cmd.inherit_input && ::dup2(in.fd[0], 0) < 0) fail_child();
  if (cmd.out_file.empty()) {
    route(cmd.out, out, 1);
  } else {
    const int fd = ::open(cmd.out_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, 1) < 0) fail_child();
  }
  route(cmd.err, err, 2);
  if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) fail_child();
  ::execve(program.c_str(), argv, envp);
  fail_child();
  ::_exit(127);
}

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

    Pipe in, out, err, report;
    if (!in.open() || !out.open() || !err.open() || !report.open()) {
      return fail(Code::kInternal, std::string("pipe: ") + std::strerror(errno));
    }
    // A child reading the caller's terminal stays in the caller's group: in a
    // group of its own it would be stopped at its first read.
    const bool own_group = !cmd.inherit_input;
    const pid_t parent = ::getpid();
    // Everything the child needs is ready before the vfork: between vfork and
    // exec it may only make system calls. The child borrows this process's
    // memory instead of a copy, so the tool's pages are neither copied nor
    // faulted in again when written after the start. No signal reaches the
    // child before it has put the handlers back to their defaults.
    sigset_t all, mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &mask);
    const pid_t pid = ::vfork();
    if (pid == 0) {
      start_child(cmd, program, argv.data(), envp.data(), in, out, err, report.fd[1], own_group,
                  parent);
    }
    const int vfork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) {
      return fail(Code::kUnknown, "fork/exec " + program + ": " + std::strerror(vfork_errno));
    }
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    report.close_end(1);
    // The report pipe closes at the exec; an errno comes through it when the
    // exec (or a step before it) failed.
    int child_errno = 0;
    ssize_t got = 0;
    while ((got = ::read(report.fd[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      return fail(child_errno == ENOENT ? Code::kNotFound : Code::kUnknown,
                  "fork/exec " + program + ": " + std::strerror(child_errno));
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
    const pid_t target = own_group ? -pid : pid;
    int status = 0;
    bool reaped = false;
    char buf[65536];
    const char* overflowed = nullptr;
    while (in.fd[1] >= 0 || out.fd[0] >= 0 || err.fd[0] >= 0) {
      if (overflowed) {
        ::kill(target, SIGKILL);
        break;
      }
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
          if (cmd.max_output > 0 && sinks[i]->size() > cmd.max_output) {
            sinks[i]->resize(cmd.max_output);
            overflowed = i == 0 ? "standard output" : "standard error";
          }
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          pipes[i]->close_end(0);
        }
      }
    }
    while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever the child left in its group goes with it.
    if (own_group) ::kill(target, SIGKILL);
    if (watcher.joinable()) watcher.join();
    std::optional<Error> failure;
    if (overflowed) {
      failure = Error(Code::kDataLoss, std::string("the program wrote more than ") +
                                                    std::to_string(cmd.max_output) + " bytes to its " +
                                                    overflowed);
    } else if (ended_by) {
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
