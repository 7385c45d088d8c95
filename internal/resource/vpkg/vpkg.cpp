/*
 * Builds the tree below a package: its runtime config, its revisions and the packages it depends
 * on. The Lock is read once, then packages are visited breadth first; the Lock entry of a
 * package's current revision yields references, which are fetched, attached and queued for a visit
 * of their own. The Lock and the set of packages already seen serve the whole walk, while each
 * queued item carries its ancestors so that a cycle ends. A runtime config or dependency that
 * cannot be fetched becomes a node with an error, but failing to read the Lock, list revisions or
 * resolve a reference ends the walk.
 */
#include "internal/resource/vpkg/vpkg.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "apis/pkg/v1/register.h"
#include "apis/pkg/v1/spec.h"
#include "apis/pkg/v1beta1/register.h"
#include "pkg/resource/unstructured/view/view.h"
#include "pkg/vpkg/names.h"
#include "platform/kube/codec.h"
#include "platform/kube/meta.h"
#include "platform/kube/time.h"
#include "platform/kubeclient/status.h"
#include "platform/oci/reference.h"

namespace velmora::internal::resource::vpkg {
namespace {

namespace view = ::velmora::resource::unstructured::view;
namespace pkgv1 = apis::pkg::v1;
namespace pkgv1beta1 = apis::pkg::v1beta1;

// Compares the group without the version, so the type checks below accept a kind at any version of
// the group.
bool in_package_group(const kube::GroupKind& gk) { return gk.group == pkgv1::kGroup; }

kube::GroupKind group_kind_of(const Resource& r) {
  return r.unstructured.group_version_kind().group_kind();
}

// A dependency's chain of packages up to the root; shared by siblings.
struct Ancestry {
  kube::GroupKind kind;
  std::string name;
  // Null for the root's link. Siblings point at the same parent link, and shared ownership keeps
  // it alive until the last queued item that needs it is gone.
  std::shared_ptr<const Ancestry> parent;
};

// Climbs from the node's direct parent to the root, comparing group, kind and name but not
// version. In a chain A, B, A the second A matches.
bool repeats_an_ancestor(const Resource& node, const Ancestry* chain) {
  const kube::GroupKind gk = group_kind_of(node);
  const std::string name = node.unstructured.get_name();
  for (; chain; chain = chain->parent.get()) {
    if (chain->kind == gk && chain->name == name) return true;
  }
  return false;
}

// A missing or unreadable timestamp gives the default value instead of an error, so one odd
// revision cannot fail the listing.
kube::Microseconds created_at(const Resource& r) {
  auto text = view::get_string(r.unstructured, "metadata.creationTimestamp");
  if (!text) return {};
  auto t = kube::parse_rfc3339(*text);
  return t && t->instant ? *t->instant : kube::Microseconds{};
}

}  // namespace

bool is_package_type(const kube::GroupKind& gk) {
  return in_package_group(gk) && (gk.kind == pkgv1::kProviderKind ||
                                  gk.kind == pkgv1::kConfigurationKind ||
                                  gk.kind == pkgv1::kFunctionKind);
}

bool is_package_revision_type(const kube::GroupKind& gk) {
  return in_package_group(gk) && (gk.kind == pkgv1::kProviderRevisionKind ||
                                  gk.kind == pkgv1::kConfigurationRevisionKind ||
                                  gk.kind == pkgv1::kFunctionRevisionKind);
}

bool is_package_runtime_config_type(const kube::GroupKind& gk) {
  return in_package_group(gk) && gk.kind == pkgv1beta1::kDeploymentRuntimeConfigKind;
}

// Takes the root by value, and the queue points into this copy until it is returned. The type
// check comes first, so a wrong kind costs no request.
Result<Resource> Client::get_resource_tree(const Ctx& ctx, Resource root) {
  if (!is_package_type(group_kind_of(root))) {
    return fail(Code::kInvalidArgument,
                "resource " + root.unstructured.get_name() + " is not a package");
  }
  kube::Unstructured lock_object;
  lock_object.set_group_version_kind(pkgv1beta1::kLockGroupVersionKind);
  // The Lock is one cluster-scoped object with a fixed name. It is read whatever the options say,
  // so a missing Lock fails the call even when dependencies are not shown.
  if (auto got = client_.get(ctx, {"", "lock"}, lock_object); !got) {
    return std::unexpected(std::move(got).error());
  }
  Lock lock;
  if (auto decoded = kube::decode(lock_object.value(), lock); !decoded) {
    return std::unexpected(std::move(decoded).error());
  }

  struct Item {
    // Points into a parent's children vector. It stays valid because children are queued only once
    // that vector has stopped growing.
    Resource* node;
    std::shared_ptr<const Ancestry> ancestors;  // the node's own parents
  };
  // Holds package paths as the Lock writes them, not object names, and is shared by all levels of
  // the walk.
  std::set<std::string> seen;
  std::deque<Item> queue{{&root, nullptr}};
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    Resource& node = *item.node;
    const kube::GroupKind gk = group_kind_of(node);
    const std::string name = node.unstructured.get_name();
    // Needed again for queued nodes: a dependency may state its own apiVersion and kind, which can
    // name something that is not a package.
    if (!is_package_type(gk)) {
      return fail(Code::kInvalidArgument,
                  "resource " + name + " is not a package: " + gk.to_string());
    }
    // The order of these steps is the order of the rows: runtime config, then revisions, then
    // dependencies. This one reports no error, because a failed fetch is kept in the child.
    set_package_runtime_config_child(ctx, node);
    if (auto r = set_children_revisions(ctx, node); !r) {
      return wrap(std::move(r).error(),
                  "failed to set package revision children for package " + name);
    }
    if (config_.dependency_output == kDependencyOutputNone) continue;
    auto deps = get_package_deps(ctx, node, lock, seen);
    if (!deps)
      return wrap(std::move(deps).error(), "failed to get dependencies for package " + name);
    // Marks where the dependencies start. The runtime config and revisions before this index are
    // leaves and must not be queued, since the type check would reject them.
    const std::size_t first = node.children.size();
    for (const ObjectReference& ref : *deps)
      node.children.push_back(get_resource(ctx, client_, ref));
    // Queued only now: the children no longer move.
    auto chain = std::make_shared<const Ancestry>(Ancestry{gk, name, item.ancestors});
    for (std::size_t i = first; i < node.children.size(); ++i) {
      // The repeated package stays in the tree as a leaf and is not expanded. When all
      // dependencies are shown, this is what ends a cycle. It matters for unique output too,
      // because the root itself is never put in the seen set.
      if (repeats_an_ancestor(node.children[i], chain.get())) continue;
      // Nodes with an error are queued as well; without a current revision in their status they
      // contribute no dependencies.
      queue.push_back({&node.children[i], chain});
    }
  }
  return root;
}

void Client::set_package_runtime_config_child(const Ctx& ctx, Resource& node) {
  if (!config_.include_package_runtime_config) return;
  auto ref = view::get<pkgv1::RuntimeConfigReference>(node.unstructured, "spec.runtimeConfigRef");
  if (!ref) return;
  // The API server fills these in; a reference written without them means
  // the defaults it would have set.
  node.children.push_back(get_resource(
      ctx, client_,
      {.kind = ref->kind.value_or(std::string(pkgv1beta1::kDeploymentRuntimeConfigKind)),
       .name = ref->name,
       .api_version = ref->api_version.value_or(
           pkgv1beta1::kDeploymentRuntimeConfigGroupVersionKind.api_version())}));
}

Result<void> Client::set_children_revisions(const Ctx& ctx, Resource& node) {
  if (config_.revision_output == kRevisionOutputNone) return {};
  auto revisions = get_revisions(ctx, node);
  if (!revisions) {
    return wrap(std::move(revisions).error(),
                "failed to get revisions for package " + node.unstructured.get_name());
  }
  // Keeps the order of get_revisions. Active ones are shown in either mode, inactive ones only
  // when all are wanted, and a revision with any other state, or none, is left out.
  for (Resource& r : *revisions) {
    const std::string state = view::get_string(r.unstructured, "spec.desiredState").value_or("");
    if (state == "Active" ||
        (state == "Inactive" && config_.revision_output == kRevisionOutputAll)) {
      node.children.push_back(std::move(r));
    }
  }
  return {};
}

Result<std::vector<Resource>> Client::get_revisions(const Ctx& ctx, const Resource& node) {
  const kube::GroupVersionKind gvk = node.unstructured.group_version_kind();
  kube::GroupVersionKind list_kind;
  if (gvk.kind == pkgv1::kProviderKind) {
    list_kind = pkgv1::kProviderRevisionGroupVersionKind;
  } else if (gvk.kind == pkgv1::kConfigurationKind) {
    list_kind = pkgv1::kConfigurationRevisionGroupVersionKind;
  } else if (gvk.kind == pkgv1::kFunctionKind) {
    list_kind = pkgv1::kFunctionRevisionGroupVersionKind;
  } else {
    // Other kinds follow the same naming pattern within their own group and version.
    list_kind = {gvk.group, gvk.version, gvk.kind + "Revision"};
  }
  auto listed = client_.list(
      ctx, list_kind,
      {.label_selector = std::string(kLabelParentPackage) + "=" + node.unstructured.get_name()});
  if (!listed) {
    // A list request answers not found when the kind is not served, which here just means that the
    // package has no revisions to show.
    if (kubeclient::is_not_found(listed.error())) return std::vector<Resource>{};
    return std::unexpected(std::move(listed).error());
  }
  std::vector<Resource> revisions;
  revisions.reserve(listed->items.size());
  for (auto& item : listed->items) revisions.push_back(Resource{.unstructured = std::move(item)});
  // Oldest first; revisions made in the same second go by name, so the order
  // never depends on how the server listed them.
  std::vector<std::pair<kube::Microseconds, std::size_t>> order;
  for (std::size_t i = 0; i < revisions.size(); ++i)
    order.emplace_back(created_at(revisions[i]), i);
  // Sorts pairs of time and index, so each timestamp is parsed once and the resources are not
  // moved while being compared.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return revisions[a.second].unstructured.get_name() <
           revisions[b.second].unstructured.get_name();
  });
  std::vector<Resource> sorted;
  sorted.reserve(revisions.size());
  // Each index occurs exactly once, so no revision is moved from twice.
  for (const auto& o : order) sorted.push_back(std::move(revisions[o.second]));
  return sorted;
}

// Finds the Lock entry by the name of the package's current revision. A package with no current
// revision, or one the Lock does not list, has no dependencies rather than an error.
Result<std::vector<ObjectReference>> Client::get_package_deps(const Ctx& ctx, const Resource& node,
                                                              const Lock& lock,
                                                              std::set<std::string>& seen) {
  const std::string current =
      view::get_string(node.unstructured, "status.currentRevision").value_or("");
  if (current.empty()) return std::vector<ObjectReference>{};
  const auto& packages = lock.packages.items();
  auto entry = std::find_if(packages.begin(), packages.end(),
                            [&](const auto& p) { return p.name == current; });
  if (entry == packages.end()) return std::vector<ObjectReference>{};
  std::vector<ObjectReference> refs;
  for (const pkgv1beta1::Dependency& dep : entry->dependencies.items()) {
    // In unique mode a dependency shows only where the walk first meets it. If A needs B and C,
    // and B needs C, then C appears under A alone, because A's list is handled before B's.
    if (config_.dependency_output == kDependencyOutputUnique && seen.contains(dep.package))
      continue;
    auto ref = get_dependency_ref(ctx, lock, dep);
    if (!ref) return wrap(std::move(ref).error(), "failed to get dependency ref " + dep.package);
    refs.push_back(std::move(*ref));
    // Recorded in all modes but consulted only for unique output. Inserting at once also drops a
    // repeat within the same list.
    seen.insert(dep.package);
  }
  return refs;
}

// Works out which package object a Lock dependency refers to. The Lock gives a package path, not
// an object name, so a name is first derived from the path and then replaced by the real owner's
// name if the installed revision reveals it.
Result<ObjectReference> Client::get_dependency_ref(const Ctx& ctx, const Lock& lock,
                                                   const pkgv1beta1::Dependency& dep) {
  std::string name;
  if (auto parsed = oci::Reference::parse(dep.package)) {
    // Leaves out the registry: registry.example/org/function-ready has the repository
    // org/function-ready and becomes org-function-ready. A path that does not parse is converted
    // whole.
    name = ::velmora::vpkg::to_dns_label(parsed->repository);
  } else {
    name = ::velmora::vpkg::to_dns_label(dep.package);
  }

  kube::Unstructured revision;
  std::string package_kind;
  // An explicit apiVersion and kind take precedence over the type, but only when both are set;
  // with one alone the type decides.
  if (dep.api_version && dep.kind) {
    revision.set_api_version(*dep.api_version);
    revision.set_kind(*dep.kind + "Revision");
    package_kind = *dep.kind;
  } else {
    const std::string type = dep.type.value_or("");
    if (type == pkgv1beta1::kConfigurationPackageType) {
      revision.set_kind(std::string(pkgv1::kConfigurationRevisionKind));
      package_kind = pkgv1::kConfigurationKind;
    } else if (type == pkgv1beta1::kProviderPackageType) {
      revision.set_kind(std::string(pkgv1::kProviderRevisionKind));
      package_kind = pkgv1::kProviderKind;
    } else if (type == pkgv1beta1::kFunctionPackageType) {
      revision.set_kind(std::string(pkgv1::kFunctionRevisionKind));
      package_kind = pkgv1::kFunctionKind;
    } else {
      // Reached when the type is absent or is none of the three known ones. Nothing can be fetched
      // without a kind, so the error ends the walk.
      return fail(Code::kInvalidArgument,
                  "cannot determine dependency type - you must specify either a valid type, or an "
                  "explicit apiVersion and kind");
    }
    revision.set_api_version(pkgv1::kSchemeGroupVersion.to_string());
  }

  const auto& packages = lock.packages.items();
  // Matches on the source path, without looking at versions or constraints. The entry's name is
  // that of the installed revision.
  auto entry = std::find_if(packages.begin(), packages.end(),
                            [&](const auto& p) { return p.source == dep.package; });
  if (entry != packages.end()) {
    if (auto got = client_.get(ctx, {"", entry->name}, revision); !got) {
      // A revision that is gone is no failure: no owner is found and the derived name stands. Any
      // other error is returned.
      if (!kubeclient::is_not_found(got.error())) return std::unexpected(std::move(got).error());
    }
    auto owners = view::get<kube::List<kube::OwnerReference>>(revision, "metadata.ownerReferences");
    if (owners) {
      for (const kube::OwnerReference& o : owners->items()) {
        // A revision may have several owners; the package is the one of the expected kind marked
        // as controller. For provider-net-1 this gives provider-net in place of the derived
        // org-provider-net.
        if (o.kind == package_kind && o.controller.value_or(false)) {
          name = o.name;
          break;
        }
      }
    }
  }
  // The package is looked up at the same apiVersion as its revision.
  return ObjectReference{.kind = package_kind, .name = name,
                         .api_version = revision.get_api_version()};
}

Client::Option with_dependency_output(DependencyOutput output) {
  return [output = std::move(output)](Client::Config& c) { c.dependency_output = output; };
}

Client::Option with_revision_output(RevisionOutput output) {
  return [output = std::move(output)](Client::Config& c) { c.revision_output = output; };
}

Client::Option with_package_runtime_configs(bool show) {
  return [show](Client::Config& c) { c.include_package_runtime_config = show; };
}

std::unique_ptr<Client> new_client(kubeclient::Client& kube,
                                   const std::vector<Client::Option>& options) {
  Client::Config config;
  // Options apply in the order given, so a later one overrides an earlier one for the same
  // setting.
  for (const auto& o : options) o(config);
  return std::make_unique<Client>(kube, std::move(config));
}

}  // namespace velmora::internal::resource::vpkg
