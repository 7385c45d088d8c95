#pragma once
// The local development control plane: a local cluster (cluster.h), a
// read-only OCI registry container beside it on the "kind" network serving
// the project's packages from OCI image layouts on the host over TLS with a
// certificate signed by the cluster's local CA, and the product installed
// from its chart. Every step looks for what exists first, so a second set-up
// reuses the control plane and makes only what is missing. Nothing is rolled
// back on failure.
//
// On disk everything lives below the registry base directory, which is made
// 0700 and must be a real directory owned by the user (not a link): it holds
// the registry's private key. Teardown checks the same before removing.
#include <chrono>
#include <memory>
#include <string>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/docker/client.h"
#include "platform/proc/proc.h"
#include "platform/http/http.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/log/logger.h"
#include "internal/project/controlplane/cluster.h"
#include "internal/project/images.h"
#include "platform/oci/reference.h"

namespace velmora::project::controlplane {

inline constexpr std::string_view kProductNamespace = "velmora-system";
inline constexpr std::string_view kCASecret = "velmora-ca";
inline constexpr std::string_view kRegistryTLSSecret = "local-registry-tls";
inline constexpr std::string_view kRegistryCAConfigMap = "local-registry-cert";
inline constexpr std::string_view kContainerdJob = "configure-kind-registry";
inline constexpr std::string_view kImageConfigName = "local-registry";

// What the control plane is made of beyond its options: images and the
// chart repository. Their defaults are the published ones; tests point them
// at images and servers of their own.
struct Settings {
  ClusterSettings cluster;
  // The read-only registry: serves the OCI layouts below --dir as
  // repositories, tags from "org.opencontainers.image.ref.name", on port 5000.
  std::string registry_image = "ghcr.io/olareg/olareg:edge";
  // Runs the small shell script that makes the node trust the registry.
  std::string helper_image = "alpine:3";
  // The product's stable chart repository.
  std::string chart_repository = "https://charts.velmora.io/stable";
  // The chart repository's transport (the run's); borrowed, required when
  // the control plane is set up.
  http::Transport* chart_transport = nullptr;
  // Make the clients and transports of the cluster's connection (the run's
  // kube_client and kube_transport); required when the control plane is set up.
  kubeclient::ClientMaker kube;
  kubeclient::TransportMaker kube_transport;
  // The home directory of the chart cache; empty: $HOME.
  std::string home;
  // The Docker client of what outlives the run (the cluster's node and the
  // registry container); required when the control plane is set up or torn down.
  std::shared_ptr<::velmora::docker::Client> docker;
  // Runs the credential helpers of the registry image's pull (the run's);
  // borrowed, required as `docker` is.
  proc::Runner* processes = nullptr;
  // The run's owner: a half-made node is on its clean-up list until it is
  // ready; borrowed, required when the control plane is set up.
  runenv::Owner* owner = nullptr;
};

struct Config {
  std::string name;
  std::string velmora_version;  // empty: the newest published
  std::string registry_dir;     // empty: TMPDIR/velmora-local-registry
  bool cluster_admin = true;
  std::shared_ptr<log::Logger> log;  // null: nothing is logged
  Settings settings;
};
using Option = std::function<void(Config&)>;
Option with_name(std::string name);
Option with_velmora_version(std::string version);
Option with_registry_dir(std::string dir);
Option with_cluster_admin(bool flag);
Option with_logger(std::shared_ptr<log::Logger> logger);
Option with_settings(Settings settings);

class DevControlPlane {
 public:
  virtual ~DevControlPlane() = default;
  // The cluster's client.
  virtual kubeclient::Client& client() = 0;
  // "Local dev control plane running in kind cluster \"NAME\"."
  virtual std::string info() const = 0;
  // The cluster's kubeconfig as reached from the host (YAML text).
  virtual const std::string& kubeconfig() const = 0;
  // Loads a built project into the registry: one OCI layout per function
  // repository (its index) and one for the configuration (its image), each
  // under the repository's path in the registry data and listing `tag` only;
  // then the ImageConfig "local-registry" that sends pulls of the project's
  // repository to the registry. Blobs of earlier loads stay.
  virtual Result<void> sideload(const Ctx& ctx, const internal::project::ImageTagMap& images,
                                const oci::Reference& tag) = 0;
  // Deletes the cluster, the registry container and the registry data.
  virtual Result<void> teardown(const Ctx& ctx) = 0;
};

// Sets up (or reuses) the control plane, see the steps in devcp.cpp. Fails
// with the message of the step that failed around its cause.
Result<std::unique_ptr<DevControlPlane>> ensure_local_dev_control_plane(
    const Ctx& ctx, std::vector<Option> options);

// Deletes the control plane `name` (cut as the set-up cuts it) without a
// handle: "kind cluster %q not found" when there is no such cluster.
Result<void> teardown_local_dev_control_plane(const Ctx& ctx, const std::string& name,
                                              const std::string& registry_dir,
                                              Settings settings = {});

// The registry base directory: `registry_dir`, else TMPDIR (or /tmp) joined
// with "velmora-local-registry".
std::string registry_base_dir(const std::string& registry_dir);

// Makes `dir` (and its parents) when missing, the last one 0700; then checks
// that it is a directory, not a symbolic link, owned by this user and not
// writable by others. kPermissionDenied names the fault.
Result<void> ensure_private_dir(const std::string& dir);
// The checks alone, for a directory that must already exist.
Result<void> check_private_dir(const std::string& dir);

// The script the helper Job runs on the node: the registry's directory below
// /containerd-certs with the CA and a hosts file. `registry` is a checked name.
std::string containerd_registry_script(const std::string& registry, const std::string& ca_pem);

}  // namespace velmora::project::controlplane
