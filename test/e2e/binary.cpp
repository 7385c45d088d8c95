#include "test/e2e/binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::e2e {

Binary::Binary() {
  char tmpl[] = "/tmp/velmora-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  env_["HOME"] = home_;
  env_["XDG_CONFIG_HOME"] = home_ + "/.config";
}

Binary::~Binary() { std::filesystem::remove_all(home_); }

Outcome Binary::run(const std::vector<std::string>& args, const std::string& input,
                    const std::function<void(int pid)>& during) const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (name.starts_with("VELMORA_") || name.starts_with("COMP_") || env_.count(name)) continue;
    env.push_back(kv);
  }
  for (const auto& [k, v] : env_) {
    if (!v.empty()) env.push_back(k + "=" + v);
  }
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = VELMORA_BINARY;
  std::vector<std::string> words = args;
  argv.push_back(bin.data());
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (stdout_path_.empty()) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path_.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, home_.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + bin + ": " + std::strerror(rc));
  std::thread watcher;
  if (during) watcher = std::thread([&during, pid] { during(pid); });
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);

  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, 30000) <= 0) {
      kill(pid, SIGKILL);  // a hung child fails the test on its status
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (watcher.joinable()) watcher.join();
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

}  // namespace velmora::e2e
