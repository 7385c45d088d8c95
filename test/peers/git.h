#pragma once

// Git servers for integration tests, on 127.0.0.1 over a directory of bare
// repositories ("NAME.git"): the machine's `git daemon` (git://, anonymous), and
// `git http-backend` behind a small HTTP server of our own that asks every request
// for one pair of basic credentials; the TLS variant serves HTTPS with a
// certificate for 127.0.0.1 signed by a CA made for it. Stopped when the handle goes.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::test::peers {

struct GitServerOptions {
  std::string root;  // the directory of bare repositories; must exist
  std::string username = "alice";
  std::string password = "s3cret";
  bool tls = false;  // HTTPS instead of HTTP
};

class GitServer {
 public:
  // Starts both servers and waits until they accept connections. Fails
  // kDeadlineExceeded when git daemon does not answer, kNotFound when git or
  // openssl cannot be run.
  static Result<std::unique_ptr<GitServer>> start(const GitServerOptions& options);
  ~GitServer();
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;

  // "git://127.0.0.1:PORT/NAME".
  std::string git_url(const std::string& name) const;
  // "http://127.0.0.1:PORT/NAME", or "https://localhost:PORT/NAME" for the TLS variant.
  std::string http_url(const std::string& name) const;
  // The CA that signed the HTTPS certificate (TLS variant).
  std::string ca_file() const { return certs_ + "/ca.crt"; }

 private:
  GitServer() = default;
  void serve();

  GitServerOptions options_;
  std::string certs_;
  int daemon_pid_ = -1;
  int daemon_port_ = 0;
  int http_fd_ = -1;
  int http_port_ = 0;
  void* tls_ = nullptr;  // SSL_CTX
  std::thread http_;
};

// Runs `git ARGS...` (with a fixed author and main as the default branch), `input`
// on its standard input, and returns its standard output without the final line end.
Result<std::string> run_git(const std::vector<std::string>& args, const std::string& input = {});

}  // namespace velmora::test::peers
