#pragma once

// The clients a render reaches the Docker daemon and child processes with.

#include <functional>
#include <utility>

#include "platform/docker/client.h"
#include "platform/errors/error.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"

namespace velmora::runenv {
class Environment;
}

namespace velmora::render {

// A Docker client that a render asks for only when it first needs one (a
// container or network to make, a daemon to ask), so that a render that runs
// none makes no client and loads no HTTP library: a client given as it is, one
// made by `make` on each ask (the run environment makes it once), or none.
class DockerClientSource {
 public:
  DockerClientSource() = default;
  // A given client; null: none. Implicit, so that a client stands for its source.
  // NOLINTNEXTLINE(google-explicit-constructor)
  DockerClientSource(docker::Client* client) : client_(client) {}
  explicit DockerClientSource(std::function<Result<docker::Client*>()> make)
      : make_(std::move(make)) {}

  // The client. Fails kFailedPrecondition "no Docker client given" for none,
  // and as `make` fails.
  Result<docker::Client*> get() const {
    if (client_) return client_;
    if (make_) return make_();
    return fail(Code::kFailedPrecondition, "no Docker client given");
  }

 private:
  docker::Client* client_ = nullptr;
  std::function<Result<docker::Client*>()> make_;
};

// The clients of a render, borrowed from the run environment. Null members
// are clients the render may not use: a Docker function runtime without a
// Docker client fails to start.
struct Clients {
  DockerClientSource docker;   // the run's own: what it creates goes with the run
  DockerClientSource lasting;  // for containers a clean-up policy keeps (Stop, Orphan)
  const oci::remote::Keychain* keychain = nullptr;  // pull credentials; null: pulls go anonymous
  proc::Runner* processes = nullptr;                // the process runner: the engine's children
  runenv::Environment* env = nullptr;               // builds a project's embedded functions
};

}  // namespace velmora::render
