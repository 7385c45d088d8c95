#pragma once

// The guard of a run's containers: a small process of the tool's own binary,
// in a session of its own, that outlives the run. It waits for the run to say
// that it has cleaned up; when the run ends without saying so (killed
// outright), it removes what carries the run's label.

#include <string>

#include "platform/errors/error.h"

namespace velmora::runenv {

// The first argument that makes the tool's binary a guard.
inline constexpr const char* kGuardArgument = "__velmora-run-guard";

class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.pid_ = -1, other.fd_ = -1; }
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard();  // the run has cleaned up: the guard leaves without removing anything

 private:
  friend Result<Guard> start_guard(const std::string& run_id);
  int pid_ = -1;
  int fd_ = -1;
};

// Starts the guard of the run `run_id` (the Docker environment of this
// process names the daemon).
Result<Guard> start_guard(const std::string& run_id);

// The guard's own life: `run_id` is its argument; standard input is the
// run's pipe. Returns the process's exit status.
int run_guard(const std::string& run_id);

}  // namespace velmora::runenv
