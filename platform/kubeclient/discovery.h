#pragma once

// Discovery: which groups, versions and resources a server serves. The REST
// implementation asks for the aggregated lists (two requests) and falls back to
// the per-version lists of older servers; a caching wrapper keeps the answer
// in memory until invalidated.

#include <functional>
#include <memory>
#include <optional>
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

// A version of a group whose resources the server could not list (it answered
// with an error, or its aggregated entry is stale).
struct FailedGroupVersion {
  std::string version;
  Error error;
};

struct APIGroupResources {
  std::string name;                           // "" for the core group
  std::vector<APIVersionResources> versions;  // the preferred version first
  std::vector<FailedGroupVersion> failed;     // versions left out of `versions`
};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Every group the server serves, the core group first, each with its
  // versions and resources. Fails with the server's error when the lists of
  // groups cannot be read; a group version the server cannot list is left out
  // and recorded in its group's `failed`, the others stay.
  virtual Result<std::vector<APIGroupResources>> groups(const Ctx& ctx) = 0;
  // Drops what is cached, so the next call asks the server again. Returns
  // whether anything was dropped.
  virtual bool invalidate() = 0;
};

// Told once per group version that could not be listed, with the line to show
// ("couldn't get resource list for GROUP/VERSION: cause").
using DiscoveryWarning = std::function<void(const std::string&)>;

// Discovery over `transport` against the server at `host`; borrows the
// transport. Every call asks the server. `warn` (may be empty) hears of each
// group version that failed, the first time it fails.
std::unique_ptr<Discovery> new_rest_discovery(http::Transport& transport, std::string host,
                                              DiscoveryWarning warn = {});
// Keeps the first successful answer of `inner` until invalidate(). Thread-safe.
std::unique_ptr<Discovery> new_cached_discovery(std::unique_ptr<Discovery> inner);
// A fixed answer, for the in-memory client.
std::unique_ptr<Discovery> new_static_discovery(std::vector<APIGroupResources> groups);

// The error of group versions that could not be listed: "unable to retrieve
// the complete list of server APIs: G/V: cause, ..." (code kUnavailable, with a
// DiscoveryFailed payload). Only the versions of `group` count when it is given.
struct DiscoveryFailed final : errors::Payload {};
bool is_discovery_failed(const Error& e);
std::optional<Error> discovery_failure(const std::vector<APIGroupResources>& groups,
                                       const std::string* group = nullptr,
                                       const std::string& version = "");

// Every resource of every group, once: at its group's preferred version when
// that serves it, else at the first other version that does. In discovery
// order: the groups in turn, a group's versions preferred first.
Result<std::vector<APIResource>> server_preferred_resources(const Ctx& ctx, Discovery& discovery);

// The aggregated discovery document of `groups` (what /api or /apis answers
// with for "as=APIGroupDiscoveryList"), for servers and fakes.
json::Value aggregated_discovery(const std::vector<APIGroupResources>& groups);

}  // namespace velmora::kubeclient
