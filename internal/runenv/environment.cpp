/*
 * Builds the clients of one run on demand and keeps the shared ones in `parts_`, so that later
 * calls return the same object. The getters that fill a slot do so under `mu_`, and a failed
 * construction leaves the slot empty, so the next call tries again. Pointers and references handed
 * out point into the environment and end with it. Docker calls pass through a tracking wrapper
 * tied to the owner, whose clean-up the destructor runs.
 */
#include "internal/runenv/environment.h"

#include "internal/runenv/docker.h"
#include "internal/vpkg/imageconfig.h"
#include "platform/http/curl.h"

namespace velmora::runenv {

Environment::Environment(Owner& owner, Parts parts) : owner_(owner), parts_(std::move(parts)) {}

Environment::~Environment() {
  // What the run made goes while the client it was made with still exists.
  owner_.clean_up();
}

proc::Runner& Environment::runner() {
  std::lock_guard lock(mu_);
  if (!parts_.runner) {
    // The guard ends the process groups of children that the run's end did
    // not reach (the children themselves end with the tool).
    parts_.runner =
        proc::new_os_runner({.group_started = [this](int pgid) { owner_.guard_group(pgid, true); },
                             .group_ended = [this](int pgid) { owner_.guard_group(pgid, false); }});
  }
  return *parts_.runner;
}

// Expects the caller to hold `mu_`, as docker() and lasting_docker() do; taking it here would lock
// a non-recursive mutex twice.
Result<docker::Client*> Environment::raw_docker() {
  if (!parts_.docker) {
    auto made = docker::new_client();
    if (!made) return std::unexpected(std::move(made).error());
    parts_.docker = std::move(*made);
    // Stays false for a client supplied through Parts, so docker() then tracks it without asking
    // for the guard's cover.
    own_docker_ = true;
  }
  return parts_.docker.get();
}

Result<docker::Client*> Environment::docker() {
  std::lock_guard lock(mu_);
  if (!tracked_) {
    auto raw = raw_docker();
    if (!raw) return raw;
    // The guard makes its own client of the Docker environment: only a client
    // made from it here reaches the daemon the guard would sweep.
    tracked_ = track_run(owner_, **raw, own_docker_);
  }
  return tracked_.get();
}

Result<docker::Client*> Environment::lasting_docker() {
  std::lock_guard lock(mu_);
  return raw_docker();
}

Result<http::Transport*> Environment::transport() {
  std::lock_guard lock(mu_);
  if (!parts_.transport) {
    auto made = http::new_curl_transport(oci::remote::registry_transport_options(false));
    if (!made) return std::unexpected(std::move(made).error());
    parts_.transport = std::move(*made);
  }
  return parts_.transport.get();
}

Result<http::Transport*> Environment::transport(bool skip_tls_verify) {
  // Delegates before locking, because transport() takes `mu_` itself.
  if (!skip_tls_verify) return transport();
  std::lock_guard lock(mu_);
  if (!parts_.unverified_transport) {
    auto made = http::new_curl_transport(oci::remote::registry_transport_options(true));
    if (!made) return std::unexpected(std::move(made).error());
    parts_.unverified_transport = std::move(*made);
  }
  return parts_.unverified_transport.get();
}

Result<oci::remote::Scheme> Environment::scheme(const Ctx& ctx, std::string_view registry) {
  {
    // The lock ends with this block: transport() below needs it, and the probe must not hold up
    // other threads while it waits on the network.
    std::lock_guard lock(mu_);
    if (auto it = schemes_.find(registry); it != schemes_.end()) return it->second;
  }
  auto transport = this->transport();
  if (!transport) return std::unexpected(std::move(transport).error());
  const oci::remote::Scheme found = oci::remote::probe_scheme(ctx, **transport, registry);
  std::lock_guard lock(mu_);
  // Two threads that both missed the cache may both probe; emplace keeps the entry stored first,
  // and each returns its own finding.
  schemes_.emplace(std::string(registry), found);
  return found;
}

const oci::remote::Keychain& Environment::keychain() {
  // Fetched before the lock, since runner() takes `mu_` too.
  proc::Runner& helpers = runner();
  std::lock_guard lock(mu_);
  if (!parts_.keychain) parts_.keychain = oci::remote::docker_keychain({.runner = &helpers});
  return *parts_.keychain;
}

Result<std::unique_ptr<kubeclient::Client>> Environment::kube_client(
    const kubeclient::RestConfig& rest) {
  // The client gets a pointer to the environment's runner, so the environment must outlive it
  // although the caller owns the client.
  const kubeclient::ClientOptions options{.runner = &runner()};
  if (parts_.kube) return parts_.kube(rest, options);
  return kubeclient::new_client(rest, options);
}

Result<std::unique_ptr<http::Transport>> Environment::kube_transport(
    const kubeclient::RestConfig& rest) {
  return kubeclient::new_transport(rest, {.runner = &runner()});
}

Result<std::unique_ptr<::velmora::vpkg::ConfigStore>> Environment::image_config_store(
    const std::vector<apis::pkg::v1beta1::ImageConfig>& configs) const {
  return internal::vpkg::new_static_image_config_store(configs);
}

}  // namespace velmora::runenv
