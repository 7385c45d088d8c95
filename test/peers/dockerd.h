#pragma once

// A Docker daemon for integration tests: started with all its state in a fresh
// temporary directory and a socket there, stopped (and the directory removed)
// when the handle goes. One harness daemon, or one test run's set of them,
// runs on the machine at a time (they share the firewall's chains and the
// names of their bridges), so start() waits its turn.
//
// A test run shares a few daemons between its test processes, as a daemon
// takes seconds to start and stop: the run's fixture (dockerd_fixture) starts
// them, TLS side included, and writes where they are to a state file. A
// process whose TEST_DOCKERD_STATE names that file borrows one of them in
// start() and gives it back when the handle goes, emptied of containers,
// networks, images, volumes and build cache, as a fresh daemon would be.
// Which one: the `dockerd` resource ctest allotted the test
// (CTEST_RESOURCE_GROUP_0_DOCKERD, "id:K,slots:1"), daemon 0 when ctest ran
// without a resource specification. A borrower holds its daemon's borrow lock,
// so two processes never share a daemon even then: the second waits. The
// shared daemons together hold the machine's harness lock for as long as they
// run. Each daemon has a bridge of its own (vdkbrK, made before it starts and
// removed after it stops) and address pools of its own, so that their
// networks never overlap.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/errors/error.h"

namespace velmora::test::peers {

struct DockerdOptions {
  std::string program = "dockerd";
  // Bounds waiting for another harness daemon to go: tests of other runs on
  // the machine may hold it for minutes.
  std::chrono::seconds lock_timeout{600};
  // Bounds waiting for this one to answer, once it is started.
  std::chrono::seconds start_timeout{90};
  // Also listens on 127.0.0.1 over TLS, verifying its clients' certificates
  // against a CA made for it.
  bool tls = false;
};

class Dockerd {
 public:
  // Starts the daemon and waits until its socket answers a ping. Fails with
  // kDeadlineExceeded when it does not answer in time (the error holds the end
  // of its log), kNotFound when the program cannot be started.
  static Result<std::unique_ptr<Dockerd>> start(const DockerdOptions& options = {});
  // Stops the daemon: SIGTERM, a bounded wait, then SIGKILL; a borrowed one is
  // emptied instead and keeps running.
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;

  const std::string& socket() const { return socket_; }
  std::string host() const { return "unix://" + socket_; }  // a DOCKER_HOST value
  const std::string& dir() const { return dir_; }           // scratch space that goes with it
  // With tls: "tcp://127.0.0.1:PORT", and a directory laid out as
  // DOCKER_CERT_PATH wants it (ca.pem, cert.pem, key.pem: the CA and a client
  // certificate the daemon accepts). Empty without tls.
  const std::string& tcp_host() const { return tcp_host_; }
  const std::string& cert_path() const { return cert_path_; }

  // Points this process's Docker environment at the daemon: DOCKER_HOST names
  // it, DOCKER_CONFIG and HOME are directories of its own scratch space (never
  // the machine's), and DOCKER_CERT_PATH, DOCKER_TLS_VERIFY and
  // DOCKER_API_VERSION are removed.
  void export_environment() const;

  // The fixture's side. start_shared() starts `count` daemons with their TLS
  // sides that outlive this process, holding the harness lock, and writes
  // their state file; stop_shared() empties and stops the daemons a state file
  // names and removes their directories and bridges and the file.
  static constexpr std::size_t kMaxShared = 16;
  static Result<void> start_shared(const std::string& state_file, std::size_t count = 1);
  static Result<void> stop_shared(const std::string& state_file);

  // The shared daemon a CTEST_RESOURCE_GROUP_0_DOCKERD value allots ("id:K,
  // slots:1"); 0 without one (null). kInvalidArgument for any other text.
  static Result<std::size_t> allotted(const char* value);

 private:
  Dockerd() = default;
  static Result<std::unique_ptr<Dockerd>> borrow(const std::string& state_file,
                                                 const DockerdOptions& options);
  // Starts daemon `index` (its bridge and address pools) holding `lock_fd`,
  // the harness lock (taken here when -1); with lock_lives_with_daemon the
  // daemon process holds it too.
  static Result<std::unique_ptr<Dockerd>> launch(const DockerdOptions& options, std::size_t index,
                                                 int lock_fd, bool lock_lives_with_daemon);
  int pid_ = -1;
  int lock_fd_ = -1;
  bool borrowed_ = false;
  std::string dir_, socket_, tcp_host_, cert_path_, bridge_, borrow_lock_;
};

}  // namespace velmora::test::peers
