#pragma once

// The package tree client: the tree of a package (a Provider, Configuration or
// Function) with its runtime configuration, its revisions and, following the
// cluster's dependency lock, the packages it depends on, breadth first. Runs
// on the caller's thread, one fetch at a time.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pkg/v1beta1/lock.h"
#include "internal/resource/resource.h"
#include "platform/kube/gvk.h"
#include "platform/kubeclient/client.h"

namespace velmora::internal::resource::vpkg {

// The label on a package revision that names its package.
inline constexpr std::string_view kLabelParentPackage = "pkg.velmora.io/package";

// Which dependencies to show: "unique" (each package under the first of its
// dependents met breadth first), "none", or anything else for all.
using DependencyOutput = std::string;
inline constexpr std::string_view kDependencyOutputUnique = "unique";
inline constexpr std::string_view kDependencyOutputAll = "all";
inline constexpr std::string_view kDependencyOutputNone = "none";
// Which revisions to show: "all", "none", or anything else for the active ones.
using RevisionOutput = std::string;
inline constexpr std::string_view kRevisionOutputActive = "active";
inline constexpr std::string_view kRevisionOutputAll = "all";
inline constexpr std::string_view kRevisionOutputNone = "none";

// Kind tests by group and kind, any version: Provider, Configuration or
// Function; their revisions; DeploymentRuntimeConfig (all of pkg.velmora.io).
bool is_package_type(const kube::GroupKind& gk);
bool is_package_revision_type(const kube::GroupKind& gk);
bool is_package_runtime_config_type(const kube::GroupKind& gk);

class Client final : public TreeClient {
 public:
  struct Config {
    DependencyOutput dependency_output;
    RevisionOutput revision_output;
    bool include_package_runtime_config = false;
  };
  using Option = std::function<void(Config&)>;

  // Borrows `kube`, which must outlive the client.
  Client(kubeclient::Client& kube, Config config) : client_(kube), config_(std::move(config)) {}

  // The root with its children: its runtime configuration (when shown and
  // referenced), its revisions (oldest first), then its dependencies in lock
  // order, each dependency expanded the same way. A dependency equal to one of
  // its ancestors is shown unexpanded, so a lock whose dependencies form a
  // cycle ends. Objects that cannot be fetched become nodes with their error.
  // Fails, with no tree: "resource %s is not a package" for a root of another
  // kind; "resource %s is not a package: %s" (kind.group) for such a
  // dependency; the lock's read error unchanged; "failed to set package
  // revision children for package %s: failed to get revisions for package %s:
  // ..." when listing revisions fails with anything but not-found; "failed to
  // get dependencies for package %s: failed to get dependency ref %s: ..." for
  // a dependency without a usable type or whose revision lookup fails with
  // anything but not-found.
  Result<Resource> get_resource_tree(const Ctx& ctx, Resource root) override;

 private:
  using Lock = apis::pkg::v1beta1::Lock;
  void set_package_runtime_config_child(const Ctx& ctx, Resource& node);
  Result<void> set_children_revisions(const Ctx& ctx, Resource& node);
  Result<std::vector<Resource>> get_revisions(const Ctx& ctx, const Resource& node);
  Result<std::vector<ObjectReference>> get_package_deps(const Ctx& ctx, const Resource& node,
                                                        const Lock& lock,
                                                        std::set<std::string>& seen);
  Result<ObjectReference> get_dependency_ref(const Ctx& ctx, const Lock& lock,
                                             const apis::pkg::v1beta1::Dependency& dependency);

  resource::Client client_;
  Config config_;
};

Client::Option with_dependency_output(DependencyOutput output);
Client::Option with_revision_output(RevisionOutput output);
Client::Option with_package_runtime_configs(bool show);

// A client over `kube` (borrowed) with the three settings empty, then the
// options in order.
std::unique_ptr<Client> new_client(kubeclient::Client& kube,
                                   const std::vector<Client::Option>& options = {});

}  // namespace velmora::internal::resource::vpkg
