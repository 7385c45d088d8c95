#pragma once

// A Docker daemon for integration tests: started with all its state in a fresh
// temporary directory and a socket there, stopped (and the directory removed)
// when the handle goes. One harness daemon runs on the machine at a time (its
// bridge network and firewall rules are shared), so start() waits its turn.

#include <chrono>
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
  // Stops the daemon: SIGTERM, a bounded wait, then SIGKILL.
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

 private:
  Dockerd() = default;
  int pid_ = -1;
  int lock_fd_ = -1;
  std::string dir_, socket_, tcp_host_, cert_path_;
};

}  // namespace velmora::test::peers
