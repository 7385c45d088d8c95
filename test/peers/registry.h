#pragma once

// A container registry for integration tests: the machine's docker-registry,
// started on 127.0.0.1 with a configuration of our own and all its storage in
// a fresh temporary directory, stopped (and the directory removed) when the
// handle goes. The TLS variant serves a certificate for 127.0.0.1 and
// localhost signed by a CA made for it, and wants basic credentials.

#include <chrono>
#include <memory>
#include <string>

#include "platform/errors/error.h"

namespace velmora::test::peers {

struct RegistryOptions {
  std::string program = "docker-registry";
  // TLS with a generated CA, and htpasswd basic authentication.
  bool tls = false;
  std::string username = "velmora";
  std::string password = "registry-pa55-word";
  // Bounds waiting for the registry to answer.
  std::chrono::seconds start_timeout{30};
  // The subjectAltName of the server certificate (TLS variant); another name
  // makes a certificate that a client of 127.0.0.1 must refuse.
  std::string certificate_names = "IP:127.0.0.1,DNS:localhost";
};

class Registry {
 public:
  // Starts the registry and waits until /v2/ answers. Fails with
  // kDeadlineExceeded when it does not answer in time (the error holds the end
  // of its log), kNotFound when a program (registry, openssl, htpasswd) cannot be run.
  static Result<std::unique_ptr<Registry>> start(const RegistryOptions& options = {});
  // Stops the registry: SIGTERM, a bounded wait, then SIGKILL.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "127.0.0.1:PORT", the registry part of references.
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The CA that signed the server certificate (TLS variant), PEM, and its file.
  const std::string& ca_pem() const { return ca_pem_; }
  std::string ca_file() const { return dir_ + "/ca.crt"; }
  // Where the registry keeps its blobs: docker/registry/v2/blobs/sha256/XX/HEX/data.
  std::string storage() const { return dir_ + "/data"; }
  std::string blob_path(const std::string& hex) const;
  const std::string& dir() const { return dir_; }
  const RegistryOptions& options() const { return options_; }
  // The registry process; -1 once it is gone.
  int pid() const { return pid_; }
  // Kills the registry at once (SIGKILL) and reaps it; the storage stays.
  void kill();
  // Starts a registry again on the same storage, configuration and port (kill() first).
  Result<void> restart();

 private:
  Registry() = default;
  // Runs the registry on config.yml and waits until it answers; picks another
  // port when the address is taken and `keep_port` is false.
  Result<void> serve(std::chrono::steady_clock::time_point until, bool keep_port);
  int pid_ = -1;
  int port_ = 0;
  std::string dir_, host_, ca_pem_, config_;
  RegistryOptions options_;
};

// A port on 127.0.0.1 that was free a moment ago.
Result<int> free_port();

}  // namespace velmora::test::peers
