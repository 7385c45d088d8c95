#pragma once

// A Docker daemon for integration tests: started with all its state in a fresh
// temporary directory and a socket there, stopped (and the directory removed)
// when the handle goes. One harness daemon runs on the machine at a time (its
// bridge network and firewall rules are shared), so start() waits its turn.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::test::peers {

struct DockerdOptions {
  std::string program = "dockerd";
  // Bounds waiting for another harness daemon to go and for this one to answer.
  std::chrono::seconds start_timeout{90};
};

class Dockerd {
 public:
  // Starts the daemon and waits until its socket answers a ping. Fails with
  // kDeadlineExceeded when it does not answer in time (the error holds the end
  // of its log), kNotFound when the program cannot be started.
  static Result<std::unique_ptr<Dockerd>> start(const DockerdOptions& options = {});
  // Stops the daemon: SIGTERM, a bounded wait, then SIGKILL.
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;

  const std::string& socket() const { return socket_; }
  std::string host() const { return "unix://" + socket_; }  // a DOCKER_HOST value
  const std::string& dir() const { return dir_; }           // scratch space that goes with it

 private:
  Dockerd() = default;
  int pid_ = -1;
  int lock_fd_ = -1;
  std::string dir_, socket_;
};

// A tar archive of a root tree holding /bin/busybox (the machine's static
// busybox) and, for each applet, /bin/APPLET linked to it; /tmp is a directory.
// Each of `programs` (a name and a host file) is added as /bin/NAME, mode 0755.
Result<std::string> busybox_rootfs(
    const std::vector<std::string>& applets,
    const std::vector<std::pair<std::string, std::string>>& programs = {});

}  // namespace velmora::test::peers
