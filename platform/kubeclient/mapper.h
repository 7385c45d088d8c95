#pragma once

// REST mapping: between kinds and resources, from the server's discovery.
// Discovery is asked lazily on the first query; a query that finds nothing in
// cached discovery drops the cache and asks once more, so resources added
// since (a new CRD) are found. Short names ("deploy") expand to their
// resources. A query that names a group whose discovery failed, and finds
// nothing, fails with that failure (is_discovery_failed) instead of a plain
// miss; other groups are mapped as usual. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kubeclient/discovery.h"

namespace velmora::kubeclient {

struct GroupVersionResource {
  std::string group, version, resource;
  // "group/version, Resource=resource".
  std::string to_string() const;
  friend bool operator==(const GroupVersionResource&, const GroupVersionResource&) = default;
};

struct RESTMapping {
  GroupVersionResource resource;
  kube::GroupVersionKind gvk;
  bool namespaced = false;
  std::vector<std::string> subresources;
};

// Carried by the error of a query that matched nothing (code kNotFound).
struct NoMatch final : errors::Payload {};
bool is_no_match(const Error& e);

class RESTMapper {
 public:
  // Borrows `discovery`.
  explicit RESTMapper(Discovery& discovery) : discovery_(discovery) {}

  // The kind of a resource given by plural, singular, short name or kind in
  // any case; the group
  // and version may be empty (any). The first match in discovery order wins.
  Result<kube::GroupVersionKind> kind_for(const Ctx& ctx, const GroupVersionResource& partial);
  // The mapping of a kind: the first of `versions` that serves it, else its
  // group's preferred version that does.
  Result<RESTMapping> rest_mapping(const Ctx& ctx, const kube::GroupKind& gk,
                                   const std::vector<std::string>& versions = {});
  // The mapping of an object's exact group-version-kind: from discovery, else
  // from the mappings added as known when discovery does not list it (a failed
  // discovery of its group is still the answer).
  Result<RESTMapping> mapping_for_gvk(const Ctx& ctx, const kube::GroupVersionKind& gvk);
  // A mapping the caller knows as a typed client knows its resource's path,
  // for a kind that discovery may not list (an API an aggregated server adds);
  // replaces an earlier one of the same group-version-kind.
  void add_known(RESTMapping mapping);
  // The resources discovery puts in `category` ("claim", "managed"), each once,
  // at the first version of its group that serves it, in discovery order;
  // empty when the category holds none.
  Result<std::vector<RESTMapping>> category_mappings(const Ctx& ctx, const std::string& category);
  // Forgets what discovery said.
  void reset();

 private:
  Result<const std::vector<APIGroupResources>*> load(const Ctx& ctx);

  Discovery& discovery_;
  std::mutex mu_;
  std::optional<std::vector<APIGroupResources>> groups_;
  std::vector<RESTMapping> known_;
};

}  // namespace velmora::kubeclient
