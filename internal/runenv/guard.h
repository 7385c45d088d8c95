#pragma once

// The guard of what a run leaves outside its process: a small process of the
// tool's own binary, in a session of its own, that outlives the run. The run
// tells it, through a pipe, what it would leave should it be killed outright:
// the Docker daemon whose containers and networks carry the run's label, the
// process groups its children lead, and its scratch directories, each as it
// comes and goes. When the run ends having cleaned up, it says so ("done") and
// the guard leaves; when the pipe closes without that (the run was killed, or
// its clean-up could not remove everything), the guard ends those process
// groups, removes those directories and removes what carries the run's label.

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::runenv {

// The first argument that makes the tool's binary a guard.
inline constexpr const char* kGuardArgument = "__velmora-run-guard";
// The program the tool's own run starts as its guard: its own binary.
inline constexpr const char* kOwnBinary = "/proc/self/exe";

// The run's end of the pipe to its guard. Moving it moves the pipe; destroying
// it without done() closes the pipe, which makes the guard act.
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard();

  // What the guard covers from now on ("group 4242", "path /tmp/velmora-go-x")
  // and what it no longer needs to ("ungroup 4242", "unpath ..."); "docker" for
  // the run's labelled containers and networks. A record holds no NUL byte.
  void say(std::string_view record);
  // The run has cleaned up: the guard leaves without doing anything.
  void done();

 private:
  friend Result<Guard> start_guard(const std::string& program, const std::string& run_id);
  int fd_ = -1;
};

// Starts `program` as the guard of the run `run_id` (the Docker environment
// of this process names the daemon): `program kGuardArgument run_id`, its
// standard input the pipe, its other streams closed off, in a session of its
// own. Nothing waits for it: it ends after the run, and whoever adopts it then
// reaps it.
Result<Guard> start_guard(const std::string& program, const std::string& run_id);

// The guard's own life: `run_id` is its argument; `fd` is the run's pipe.
// Returns the process's exit status.
int run_guard(const std::string& run_id, int fd = 0);

}  // namespace velmora::runenv
