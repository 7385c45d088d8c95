#pragma once
// Local clusters whose single node is a container of the Docker daemon, kept
// the way the common local-cluster tools keep theirs, so that those tools see
// and delete our clusters and we see theirs:
//  - the node is the container "NAME-control-plane", labelled
//    "io.x-k8s.kind.cluster" = NAME and "io.x-k8s.kind.role" = "control-plane";
//  - it is attached to the Docker network "kind" (made when missing) under its
//    own name, and publishes the API server's port 6443 on 127.0.0.1 only;
//  - a cluster is whatever set of containers carries the cluster label.
//
// What the node image must do (its provisioning contract): before the start,
// the cluster configuration document is copied into the node as
// /kind/config.yaml; the image's entrypoint applies it (the containerd patches
// among it), brings up the API server on port 6443 and, once that answers,
// writes the administrator's kubeconfig to /etc/kubernetes/admin.conf. The
// manager waits for that file, then hands out the kubeconfig with the server
// address as reached from the host.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runenv/owner.h"
#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"

namespace velmora::project::controlplane {

inline constexpr std::string_view kClusterLabel = "io.x-k8s.kind.cluster";
inline constexpr std::string_view kRoleLabel = "io.x-k8s.kind.role";
inline constexpr std::string_view kClusterNetwork = "kind";
// The name a cluster takes when it is given none.
inline constexpr std::string_view kDefaultClusterName = "kind";
// Control-plane names are cut to this many characters.
inline constexpr std::size_t kMaxNameLength = 49;

// The name a control plane's parts are called by: empty becomes "kind", a
// longer one is cut to its first 49 characters. The result must be a DNS label
// (lower-case letters, digits and "-", starting and ending with a letter or
// digit), since it becomes container names, a script's words and a path;
// anything else fails with kInvalidArgument "invalid control plane name %q: ...".
Result<std::string> control_plane_name(std::string_view name);

struct ClusterSettings {
  // The node image. Its default is pinned by digest, so it is only ever what
  // was released under that name.
  std::string node_image =
      "docker.io/velmora/"
      "node:v1.34.0@sha256:7416a61b42b1662ca6ca89f02028ac133a309a2a30ba309614e8ec94d976dc5a";
  // Real nodes run their own container runtime and need a privileged container.
  bool privileged = true;
  // How long a new node may take to write its kubeconfig.
  std::chrono::seconds ready_timeout{300};
};

// The cluster configuration document: one control-plane node and the one
// containerd patch that makes the node's runtime read per-registry settings
// from /etc/containerd/certs.d. Byte for byte what the YAML emitter writes.
std::string kind_cluster_config();

class ClusterManager {
 public:
  // `docker` is borrowed: the client of what outlives the run. `owner`, the
  // run's (borrowed), is required by create().
  explicit ClusterManager(::velmora::docker::Client& docker, ClusterSettings settings = {},
                          runenv::Owner* owner = nullptr)
      : docker_(docker), settings_(std::move(settings)), owner_(owner) {}

  // The names of the clusters whose nodes exist, stopped ones included, sorted
  // and without repeats. Fails with the daemon's error.
  Result<std::vector<std::string>> list(const Ctx& ctx) const;
  // Creates the node of cluster `name` from `config` (a configuration
  // document), waits for its kubeconfig and writes the external form to
  // `kubeconfig_path` (mode 0600). A node that exits or does not answer in
  // time fails, quoting its logs; until it is ready, the half-made node is on
  // the run's clean-up list, so that a failure, or an interrupt that ends the
  // run, removes it again.
  Result<void> create(const Ctx& ctx, const std::string& name, const std::string& config,
                      const std::string& kubeconfig_path) const;
  // The cluster's kubeconfig as reached from the host: its one cluster, user
  // and context named "kind-NAME", the server "https://127.0.0.1:PORT".
  Result<std::string> external_kubeconfig(const Ctx& ctx, const std::string& name) const;
  // Removes every node of the cluster with its anonymous volumes; none is no
  // error. The network stays, as other clusters may use it.
  Result<void> remove(const Ctx& ctx, const std::string& name) const;

  const ClusterSettings& settings() const { return settings_; }

 private:
  ::velmora::docker::Client& docker_;
  ClusterSettings settings_;
  runenv::Owner* owner_;
};

// The container name of a cluster's node.
std::string node_container_name(std::string_view cluster);

// `admin_conf` (the node's kubeconfig) rewritten for the host: exactly one
// cluster, user and context, renamed "kind-NAME" and pointing at `server`.
// Fails with kInvalidArgument for anything else.
Result<std::string> externalize_kubeconfig(std::string_view admin_conf, const std::string& name,
                                           const std::string& server);

}  // namespace velmora::project::controlplane
