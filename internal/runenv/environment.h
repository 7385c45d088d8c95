#pragma once

// The run environment: the clients one run of the tool reaches the world
// with, each made once, when first asked for, and handed to the modules that
// need it. Modules take these by reference; none makes its own.
//
// - the registry transport, with one rule for the scheme: HTTPS first, plain
//   HTTP only for a loopback registry that answers as a registry there and not
//   over TLS (scheme());
// - the process runner;
// - the Docker client, whose containers and networks belong to the run (see
//   docker.h), and one for what outlives the run (a development control plane);
// - the user's registry credentials, whose helpers run through the runner;
// - image-config stores over a project's image configs;
// - cluster clients, one per kubeconfig connection a command loaded, whose
//   exec credential plugins run through the runner.
//
// Safe to use from several threads.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pkg/v1beta1/image_config.h"
#include "internal/runenv/owner.h"
#include "pkg/vpkg/imageconfig.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"
#include "platform/http/http.h"
#include "platform/kubeclient/connect.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"

namespace velmora::runenv {

// What an environment is made of; empty members are made when first needed
// (tests fill them with doubles).
struct Parts {
  std::unique_ptr<proc::Runner> runner;
  std::unique_ptr<docker::Client> docker;  // tracked by the owner all the same
  std::unique_ptr<http::Transport> transport;
  // The transport of a command asked to skip TLS verification.
  std::unique_ptr<http::Transport> unverified_transport;
  std::unique_ptr<oci::remote::Keychain> keychain;
  // Makes the cluster clients; empty: clients over the network.
  std::function<Result<std::unique_ptr<kubeclient::Client>>(const kubeclient::RestConfig&,
                                                            const kubeclient::ClientOptions&)>
      kube;
};

class Environment {
 public:
  // `owner` is borrowed and outlives the environment.
  explicit Environment(Owner& owner, Parts parts = {});
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  Owner& owner() const { return owner_; }
  // The run's context (Owner::ctx).
  Ctx ctx() const { return owner_.ctx(); }

  // The process runner (Parts::runner, else the operating system's, whose
  // children's process groups the owner's guard covers).
  proc::Runner& runner();
  // The Docker client of the run: Parts::docker, else one made from the
  // Docker environment (DOCKER_HOST and the rest) at the first call. Its
  // containers and networks carry the run's label and are on the owner's
  // clean-up list (docker.h); the first create of a client made here also
  // starts the owner's guard, which removes them should the tool be killed
  // outright. Asking for the client starts nothing and reaches no daemon.
  // Fails "failed to create docker client" for an unusable Docker environment.
  Result<docker::Client*> docker();
  // The same daemon's client without any of that: for what outlives the run
  // (a development control plane), which the caller owns and removes itself.
  Result<docker::Client*> lasting_docker();
  Result<http::Transport*> transport();
  // transport(), or with `skip_tls_verify` one that does not verify the
  // registry's certificate (made only for a command that asks for it).
  Result<http::Transport*> transport(bool skip_tls_verify);
  // The scheme `registry` is reached with, asked of the registry once per run.
  Result<oci::remote::Scheme> scheme(const Ctx& ctx, std::string_view registry);
  const oci::remote::Keychain& keychain();
  // A cluster client for the connection `rest` (a kubeconfig's, as the command
  // loaded and adjusted it); each call makes a new one, which the caller owns.
  Result<std::unique_ptr<kubeclient::Client>> kube_client(const kubeclient::RestConfig& rest);
  // The transport chain of the connection `rest`, for requests no client
  // makes; its exec credential plugins run through the runner. Each call
  // makes a new one, which the caller owns.
  Result<std::unique_ptr<http::Transport>> kube_transport(const kubeclient::RestConfig& rest);
  Result<std::unique_ptr<::velmora::vpkg::ConfigStore>> image_config_store(
      const std::vector<apis::pkg::v1beta1::ImageConfig>& configs) const;

 private:
  Result<docker::Client*> raw_docker();

  Owner& owner_;
  std::mutex mu_;
  Parts parts_;
  std::unique_ptr<docker::Client> tracked_;
  bool own_docker_ = false;  // parts_.docker was made here
  std::map<std::string, oci::remote::Scheme, std::less<>> schemes_;
};

}  // namespace velmora::runenv
