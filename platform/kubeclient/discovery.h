#pragma once

// Discovery: which groups, versions and resources a server serves. The REST
// implementation asks for the aggregated lists (two requests) and falls back to
// the per-version lists of older servers; a caching wrapper keeps the answer
// in memory until invalidated.

#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/http/http.h"
#include "platform/json/value.h"

namespace velmora::kubeclient {

struct APIResource {
  std::string name;           // plural, lower case ("deployments")
  std::string singular_name;  // "deployment"
  std::string group, version;
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs, short_names, categories;
  std::vector<std::string> subresources;  // "status", "scale", ...
};

struct APIVersionResources {
  std::string version;
  std::vector<APIResource> resources;
};

struct APIGroupResources {
  std::string name;                           // "" for the core group
  std::vector<APIVersionResources> versions;  // the preferred version first
};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Every group the server serves, the core group first, each with its
  // versions and resources. Fails with the server's error; a group version
  // that fails makes the whole answer fail.
  virtual Result<std::vector<APIGroupResources>> groups(const Ctx& ctx) = 0;
  // Drops what is cached, so the next call asks the server again. Returns
  // whether anything was dropped.
  virtual bool invalidate() = 0;
};

// Discovery over `transport` against the server at `host`; borrows the
// transport. Every call asks the server.
std::unique_ptr<Discovery> new_rest_discovery(http::Transport& transport, std::string host);
// Keeps the first successful answer of `inner` until invalidate(). Thread-safe.
std::unique_ptr<Discovery> new_cached_discovery(std::unique_ptr<Discovery> inner);
// A fixed answer, for the in-memory client.
std::unique_ptr<Discovery> new_static_discovery(std::vector<APIGroupResources> groups);

// The resources of the preferred version of every group, in discovery order.
Result<std::vector<APIResource>> server_preferred_resources(const Ctx& ctx, Discovery& discovery);

// The aggregated discovery document of `groups` (what /api or /apis answers
// with for "as=APIGroupDiscoveryList"), for servers and fakes.
json::Value aggregated_discovery(const std::vector<APIGroupResources>& groups);

}  // namespace velmora::kubeclient
