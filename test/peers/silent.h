#pragma once

// A peer that takes connections and never answers them: a TCP listener on
// 127.0.0.1 (a registry or an HTTP server that fell silent), or a unix socket
// (a Docker daemon that accepts and never answers). Every connection is read
// and held open until the peer goes, so that a client waits on its answer
// rather than on a refused or closed connection.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/errors/error.h"

namespace velmora::test::peers {

class SilentPeer {
 public:
  static Result<std::unique_ptr<SilentPeer>> tcp();
  // Listens on a new socket at `path`, which must not exist.
  static Result<std::unique_ptr<SilentPeer>> unix_socket(std::string path);
  ~SilentPeer();  // closes every connection, then removes the socket file
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // "127.0.0.1:PORT", or "unix://PATH" (a DOCKER_HOST value).
  const std::string& host() const { return host_; }
  // How many connections it took so far.
  std::size_t connections() const;

  struct State;

 private:
  SilentPeer(int fd, std::string host, std::string path);
  std::string host_;
  std::string path_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::test::peers
