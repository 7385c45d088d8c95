#pragma once

// An in-memory object store with the API server's write rules: uids,
// resourceVersions and conflicts, generations, creation times, status
// subresources, label and field selectors, pages, merge and JSON patches,
// apply, CRDs that add resources, and a change history that watches read.
// Both the in-memory client and the test stand-in of the API server sit on it.
// Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/discovery.h"

namespace velmora::kubeclient {

class Store {
 public:
  // `resources`: the built-in resources served; CRDs stored later add theirs.
  explicit Store(std::vector<APIGroupResources> resources);

  // What discovery answers now.
  std::vector<APIGroupResources> groups() const;
  // The resource `gvr` names exactly (group, version and plural), or kNotFound.
  Result<APIResource> resource(const GroupVersionResource& gvr) const;

  // Errors are the server's: status errors carrying a Status (status.h).
  Result<json::Value> get(const APIResource& r, const std::string& ns,
                          const std::string& name) const;
  // Objects in key order (namespace, then name), a page at a time when
  // options.limit is set; the list carries "continue" while more remain.
  Result<json::Value> list(const APIResource& r, const ListOptions& options) const;
  Result<json::Value> create(const APIResource& r, const std::string& ns, json::Value object);
  Result<json::Value> update(const APIResource& r, const std::string& ns, json::Value object,
                             const std::string& subresource);
  Result<json::Value> patch(const APIResource& r, const std::string& ns, const std::string& name,
                            const Patch& patch, const std::string& subresource);
  // Creates the object when absent, else merges the applied fields into it.
  Result<json::Value> apply(const APIResource& r, const std::string& ns, const std::string& name,
                            json::Value object, const std::string& subresource);
  Result<json::Value> remove(const APIResource& r, const std::string& ns, const std::string& name);

  // Calls `handler` with each change after options.resource_version (empty or
  // "0": the matching objects first, as ADDED), waiting for new changes until
  // the handler returns false, options.timeout_seconds pass or the context
  // ends. A resourceVersion older than the kept history fails with 410 Expired.
  Result<void> watch(
      const Ctx& ctx, const APIResource& r, const ListOptions& options,
      const std::function<bool(const std::string& type, const json::Value&)>& handler) const;

  // Wakes every watch (so they notice a stop); used when shutting down.
  void wake_all() const;

 private:
  struct Event {
    std::int64_t rv;
    std::string resource;  // key of the resource ("group/plural")
    std::string type;
    json::Value object;
  };
  static std::string key_of(const APIResource& r) { return r.group + "/" + r.name; }
  Result<json::Value> put(const APIResource& r, const std::string& ns, json::Value object,
                          bool create, const std::string& subresource);
  void record(const APIResource& r, std::string type, const json::Value& object);
  void crd_changed(const json::Value& crd, bool removed);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<APIGroupResources> builtin_;
  std::map<std::string, std::vector<APIGroupResources>> crd_resources_;  // by CRD name
  std::int64_t rv_ = 1000;
  std::int64_t uid_ = 0;
  // resource key -> "namespace/name" -> object
  std::map<std::string, std::map<std::string, json::Value>> objects_;
  std::vector<Event> history_;
  std::size_t history_dropped_ = 0;
};

// The resources of a small cluster: namespaces, pods, services, config maps,
// secrets, deployments, CRDs and pod metrics.
std::vector<APIGroupResources> builtin_resources();

}  // namespace velmora::kubeclient
