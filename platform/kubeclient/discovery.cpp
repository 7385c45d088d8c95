/*
 * Turns a server's discovery documents into lists of groups, versions and resources, and can write
 * such lists back out as an aggregated document. Each root is fetched and then parsed according to
 * the `kind` of its answer, so the newer aggregated form and the older per-version lists end up in
 * the same structs. Versions that could not be listed travel beside the good ones in `failed`,
 * where the warning, the failure summary and the writer pick them up. A caching layer can wrap the
 * network reader, while a fixed answer serves callers without a server.
 */
#include "platform/kubeclient/discovery.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "platform/json/parse.h"
#include "platform/kubeclient/status.h"

namespace velmora::kubeclient {
namespace {

// Names the aggregated forms first and plain JSON last. A server that knows neither aggregated
// form can still answer with its older lists, because read() goes by the `kind` it receives and
// not by what was asked for.
constexpr const char* kAggregatedAccept =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,application/json";

// A missing key and a value that is not a string both give "", so callers treat malformed fields
// as absent ones.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : "";
}

// Elements that are not strings are skipped; a missing key or a value that is not an array gives
// an empty list.
std::vector<std::string> texts(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* f = v.find(key);
  if (f && f->is_array()) {
    for (const auto& e : f->as_array()) {
      if (e.is_string()) out.push_back(e.as_string());
    }
  }
  return out;
}

json::Value strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Returns a reference into `v`, so `v` must outlive its use. The shared static empty array lets
// callers loop over a missing key without a null check or a dangling temporary.
const json::Array& array(const json::Value& v, std::string_view key) {
  static const json::Array kNone;
  const json::Value* f = v.find(key);
  return f && f->is_array() ? f->as_array() : kNone;
}

// The core group has an empty name and takes no slash: ("apps", "v1") gives "apps/v1", ("", "v1")
// gives "v1".
std::string group_version(const std::string& group, const std::string& version) {
  return group.empty() ? version : group + "/" + version;
}

// One group of an APIGroupDiscoveryList. A version the server marks stale (its
// aggregated server did not answer) is a failed version, as a per-version list
// that fails is.
APIGroupResources from_aggregated(const json::Value& item) {
  APIGroupResources g;
  if (const json::Value* md = item.find("metadata")) g.name = text(*md, "name");
  for (const json::Value& ver : array(item, "versions")) {
    APIVersionResources vr{.version = text(ver, "version")};
    // A stale version goes to `failed` only, and any resources listed in its entry are ignored. No
    // request is made here, so the error is built locally from the group and version.
    if (text(ver, "freshness") == "Stale") {
      g.failed.push_back({vr.version, Error(Code::kUnavailable,
                                            "stale GroupVersion discovery: " +
                                                group_version(g.name, vr.version))});
      continue;
    }
    for (const json::Value& r : array(ver, "resources")) {
      APIResource res{.name = text(r, "resource"),
                      .singular_name = text(r, "singularResource"),
                      .group = g.name,
                      .version = vr.version};
      // Only the kind is taken from responseKind; the group and version stay those of the
      // enclosing entries.
      if (const json::Value* rk = r.find("responseKind")) res.kind = text(*rk, "kind");
      res.namespaced = text(r, "scope") == "Namespaced";
      res.verbs = texts(r, "verbs");
      res.short_names = texts(r, "shortNames");
      res.categories = texts(r, "categories");
      for (const json::Value& s : array(r, "subresources")) {
        res.subresources.push_back(text(s, "subresource"));
      }
      vr.resources.push_back(std::move(res));
    }
    g.versions.push_back(std::move(vr));
  }
  return g;
}

// An APIResourceList of the per-version discovery of older servers.
APIVersionResources from_resource_list(const json::Value& list, const std::string& group,
                                       const std::string& version) {
  APIVersionResources vr{.version = version};
  for (const json::Value& r : array(list, "resources")) {
    std::string name = text(r, "name");
    // Older lists give subresources as entries of their own: "pods/status" splits at index 4 into
    // "pods" and "status", and "status" is added to the "pods" resource. The search covers
    // resources already read, so it relies on the parent coming earlier in the list.
    if (auto slash = name.find('/'); slash != std::string::npos) {
      for (auto& res : vr.resources) {
        if (res.name == name.substr(0, slash)) res.subresources.push_back(name.substr(slash + 1));
      }
      continue;
    }
    APIResource res{.name = name, .singular_name = text(r, "singularName"), .group = group,
                    .version = version, .kind = text(r, "kind")};
    // An absent or non-boolean value counts as cluster-scoped.
    const json::Value* ns = r.find("namespaced");
    res.namespaced = ns && ns->is_bool() && ns->as_bool();
    res.verbs = texts(r, "verbs");
    res.short_names = texts(r, "shortNames");
    res.categories = texts(r, "categories");
    vr.resources.push_back(std::move(res));
  }
  return vr;
}

// Reads from the server on every call. The transport is held by reference and must outlive this
// object; the mutex guards only `warned_`, not the requests.
class RestDiscovery final : public Discovery {
 public:
  RestDiscovery(http::Transport& t, std::string host, DiscoveryWarning warn)
      : t_(t), host_(std::move(host)), warn_(std::move(warn)) {}

  Result<std::vector<APIGroupResources>> groups(const Ctx& ctx) override {
    auto out = read(ctx);
    // Warnings come only from a complete answer; when read() fails, the caller gets the error and
    // no group version is reported.
    if (out) warn(*out);
    return out;
  }

  // Nothing is cached at this level, so there is nothing to drop. `warned_` is kept, which is why
  // reading again does not repeat a warning.
  bool invalidate() override { return false; }

 private:
  // A version's list that the server refused is left out; failing to reach the
  // server fails the whole answer.
  static bool answered(const Error& e) { return find_status(e) != nullptr; }

  Result<std::vector<APIGroupResources>> read(const Ctx& ctx) {
    std::vector<APIGroupResources> out;
    // "/api" is read first so that the core group leads the result. The form is decided per root,
    // so one may answer aggregated and the other with older lists; an error from either root fails
    // the whole read.
    for (const char* root : {"/api", "/apis"}) {
      auto doc = get(ctx, root, kAggregatedAccept);
      if (!doc) return std::unexpected(std::move(doc).error());
      std::string kind = text(*doc, "kind");
      if (kind == "APIGroupDiscoveryList") {
        for (const json::Value& item : array(*doc, "items")) out.push_back(from_aggregated(item));
      } else if (kind == "APIVersions") {
        APIGroupResources core;
        for (const std::string& v : texts(*doc, "versions")) {
          auto list = get(ctx, "/api/" + v, "application/json");
          // This test must come before the general one below: an error that carries a server
          // status costs only this version, any other ends the read.
          if (!list && answered(list.error())) {
            core.failed.push_back({v, std::move(list).error()});
            continue;
          }
          if (!list) return std::unexpected(std::move(list).error());
          core.versions.push_back(from_resource_list(*list, "", v));
        }
        out.push_back(std::move(core));
      } else if (kind == "APIGroupList") {
        for (const json::Value& g : array(*doc, "groups")) {
          APIGroupResources group{.name = text(g, "name")};
          std::string preferred;
          if (const json::Value* p = g.find("preferredVersion")) preferred = text(*p, "version");
          std::vector<std::string> versions;
          // The preferred version is put first and skipped in the loop below, so it is fetched
          // once. With "v1" preferred and the server listing v1beta1, v1, the order becomes v1,
          // v1beta1. Without a preferred version the server's order stands.
          if (!preferred.empty()) versions.push_back(preferred);
          for (const json::Value& v : array(g, "versions")) {
            std::string ver = text(v, "version");
            if (ver != preferred) versions.push_back(ver);
          }
          for (const std::string& ver : versions) {
            auto list = get(ctx, "/apis/" + group.name + "/" + ver, "application/json");
            if (!list && answered(list.error())) {
              group.failed.push_back({ver, std::move(list).error()});
              continue;
            }
            if (!list) return std::unexpected(std::move(list).error());
            group.versions.push_back(from_resource_list(*list, group.name, ver));
          }
          out.push_back(std::move(group));
        }
      } else {
        return fail(Code::kInvalidArgument, std::string("discovery: unexpected answer of kind \"") +
                                                kind + "\" from " + root);
      }
    }
    return out;
  }

  // Tells of each failed group version once, however often discovery is read again.
  void warn(const std::vector<APIGroupResources>& groups) {
    if (!warn_) return;
    for (const auto& g : groups) {
      for (const auto& f : g.failed) {
        std::string gv = group_version(g.name, f.version);
        {
          // Inserting and testing in one step under the lock lets just one of several concurrent
          // callers report a group version. The lock is released before `warn_` runs, so the
          // callback does not hold up other callers or deadlock by calling back in.
          std::lock_guard lock(mu_);
          if (!warned_.insert(gv).second) continue;
        }
        warn_("couldn't get resource list for " + gv + ": " + f.error.text());
      }
    }
  }

  // Every status other than 200 becomes a status error, which is what answered() looks for.
  // Transport errors pass through unchanged, and a body that does not parse is reported with its
  // path.
  Result<json::Value> get(const Ctx& ctx, const std::string& path, const char* accept) {
    http::Request req{.url = host_ + path, .headers = {{"Accept", accept}}};
    auto resp = t_.round_trip(ctx, req);
    if (!resp) return std::unexpected(std::move(resp).error());
    if (resp->status != 200) return std::unexpected(status_error(resp->status, resp->body));
    auto v = json::parse(resp->body);
    if (!v) return wrap(std::move(v).error(), "decoding discovery document " + path);
    return v;
  }

  http::Transport& t_;
  std::string host_;
  DiscoveryWarning warn_;
  std::mutex mu_;
  std::set<std::string> warned_;
};

// The lock is held while the inner discovery is read, so concurrent first callers wait for one
// fetch and share its answer.
class CachedDiscovery final : public Discovery {
 public:
  explicit CachedDiscovery(std::unique_ptr<Discovery> inner) : inner_(std::move(inner)) {}
  Result<std::vector<APIGroupResources>> groups(const Ctx& ctx) override {
    std::lock_guard lock(mu_);
    if (!cached_) {
      auto fresh = inner_->groups(ctx);
      // A failure is returned without being stored, so the next call tries again. An answer with
      // some `failed` versions is a success and stays cached until invalidate().
      if (!fresh) return fresh;
      cached_ = std::move(*fresh);
    }
    return *cached_;
  }
  bool invalidate() override {
    std::lock_guard lock(mu_);
    // The inner discovery is invalidated too, but its result is ignored: the return value speaks
    // only for this cache.
    inner_->invalidate();
    bool had = cached_.has_value();
    cached_.reset();
    return had;
  }

 private:
  std::unique_ptr<Discovery> inner_;
  std::mutex mu_;
  // Empty means not read yet; an answer with no groups is still a cached answer.
  std::optional<std::vector<APIGroupResources>> cached_;
};

class StaticDiscovery final : public Discovery {
 public:
  explicit StaticDiscovery(std::vector<APIGroupResources> g) : groups_(std::move(g)) {}
  Result<std::vector<APIGroupResources>> groups(const Ctx&) override { return groups_; }
  bool invalidate() override { return false; }

 private:
  std::vector<APIGroupResources> groups_;
};

}  // namespace

std::unique_ptr<Discovery> new_rest_discovery(http::Transport& transport, std::string host,
                                              DiscoveryWarning warn) {
  return std::make_unique<RestDiscovery>(transport, std::move(host), std::move(warn));
}

// Looks for the payload type, not the code: the error of a stale version is also kUnavailable but
// carries no such payload.
bool is_discovery_failed(const Error& e) {
  return errors::find_payload<DiscoveryFailed>(e) != nullptr;
}

// `group` is a pointer because "" is a real name, the core group; null means every group. An empty
// `version` matches every version. Returns nullopt when no failure matches.
std::optional<Error> discovery_failure(const std::vector<APIGroupResources>& groups,
                                       const std::string* group, const std::string& version) {
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& g : groups) {
    if (group && g.name != *group) continue;
    for (const auto& f : g.failed) {
      if (!version.empty() && f.version != version) continue;
      failed.emplace_back(group_version(g.name, f.version), f.error.text());
    }
  }
  if (failed.empty()) return std::nullopt;
  // Sorting makes the message independent of discovery order: failures of "v1" and "apps/v1" read
  // as "apps/v1: ..., v1: ...".
  std::sort(failed.begin(), failed.end());
  std::string text = "unable to retrieve the complete list of server APIs: ";
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) text += ", ";
    text += failed[i].first + ": " + failed[i].second;
  }
  return Error(Code::kUnavailable, std::move(text))
      .with_payload(std::make_shared<DiscoveryFailed>());
}
std::unique_ptr<Discovery> new_cached_discovery(std::unique_ptr<Discovery> inner) {
  return std::make_unique<CachedDiscovery>(std::move(inner));
}
std::unique_ptr<Discovery> new_static_discovery(std::vector<APIGroupResources> groups) {
  return std::make_unique<StaticDiscovery>(std::move(groups));
}

// Takes the first sighting of each resource name within a group, relying on the preferred version
// being first. If v1 serves a and v1beta1 serves a and b, the result is a at v1, then b at
// v1beta1. `taken` is renewed for each group, so equal names in different groups are all kept.
Result<std::vector<APIResource>> server_preferred_resources(const Ctx& ctx, Discovery& discovery) {
  auto groups = discovery.groups(ctx);
  if (!groups) return std::unexpected(std::move(groups).error());
  std::vector<APIResource> out;
  for (const auto& g : *groups) {
    // A resource the preferred version lacks is taken at the first other
    // version that serves it; the versions' lists keep their order.
    std::set<std::string> taken;
    for (const auto& v : g.versions) {
      for (const auto& r : v.resources) {
        if (taken.insert(r.name).second) out.push_back(r);
      }
    }
  }
  return out;
}

// Writes the form from_aggregated() reads. Subresource verbs are a fixed set, since APIResource
// holds only the subresource names, and the kind is the parent's except for "scale".
json::Value aggregated_discovery(const std::vector<APIGroupResources>& groups) {
  json::Array items;
  for (const auto& g : groups) {
    json::Array versions;
    for (const auto& v : g.versions) {
      json::Array resources;
      for (const auto& r : v.resources) {
        json::Array subs;
        for (const auto& s : r.subresources) {
          subs.emplace_back(json::Object{
              {"subresource", s},
              {"responseKind", json::Object{{"group", r.group}, {"version", r.version},
                                            {"kind", s == "scale" ? "Scale" : r.kind}}},
              {"verbs", strings({"get", "patch", "update"})}});
        }
        json::Object res{
            {"resource", r.name},
            {"responseKind",
             json::Object{{"group", r.group}, {"version", r.version}, {"kind", r.kind}}},
            {"scope", r.namespaced ? "Namespaced" : "Cluster"},
            {"singularResource", r.singular_name},
            {"verbs", strings(r.verbs)}};
        if (!r.short_names.empty()) res.set("shortNames", strings(r.short_names));
        if (!r.categories.empty()) res.set("categories", strings(r.categories));
        if (!subs.empty()) res.set("subresources", std::move(subs));
        resources.emplace_back(std::move(res));
      }
      versions.emplace_back(json::Object{
          {"version", v.version}, {"resources", std::move(resources)}, {"freshness", "Current"}});
    }
    // Failed versions follow the good ones as "Stale" entries without resources, so a reader files
    // them under `failed` again. Their original error text is not written.
    for (const auto& f : g.failed) {
      versions.emplace_back(json::Object{
          {"version", f.version}, {"resources", json::Array{}}, {"freshness", "Stale"}});
    }
    json::Object md;
    // The core group's name is left out; from_aggregated() reads the missing key back as "".
    if (!g.name.empty()) md.set("name", g.name);
    items.emplace_back(
        json::Object{{"metadata", std::move(md)}, {"versions", std::move(versions)}});
  }
  return json::Object{{"kind", "APIGroupDiscoveryList"},
                      {"apiVersion", "apidiscovery.k8s.io/v2"},
                      {"metadata", json::Object{}},
                      {"items", std::move(items)}};
}

}  // namespace velmora::kubeclient
