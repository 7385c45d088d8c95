#include "platform/kubeclient/mapper.h"

#include <algorithm>
#include <cctype>

namespace velmora::kubeclient {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Error no_match(std::string message) {
  return Error(Code::kNotFound, std::move(message)).with_payload(std::make_shared<NoMatch>());
}

RESTMapping mapping(const APIResource& r) {
  return {.resource = {r.group, r.version, r.name},
          .gvk = {r.group, r.version, r.kind},
          .namespaced = r.namespaced,
          .subresources = r.subresources};
}

// Runs `query` over discovery; on a miss drops cached discovery and runs it once more.
template <class T, class Q, class F>
Result<T> with_retry(Discovery& d, Q&& query, F&& forget) {
  auto r = query();
  if (r || !is_no_match(r.error())) return r;
  if (!d.invalidate()) return r;
  forget();
  return query();
}

}  // namespace

std::string GroupVersionResource::to_string() const {
  return group + "/" + version + ", Resource=" + resource;
}

bool is_no_match(const Error& e) { return errors::find_payload<NoMatch>(e) != nullptr; }

void RESTMapper::reset() {
  std::lock_guard lock(mu_);
  groups_.reset();
}

Result<const std::vector<APIGroupResources>*> RESTMapper::load(const Ctx& ctx) {
  std::lock_guard lock(mu_);
  if (!groups_) {
    auto g = discovery_.groups(ctx);
    if (!g) return std::unexpected(std::move(g).error());
    groups_ = std::move(*g);
  }
  return &*groups_;
}

Result<kube::GroupVersionKind> RESTMapper::kind_for(const Ctx& ctx,
                                                    const GroupVersionResource& partial) {
  auto query = [&]() -> Result<kube::GroupVersionKind> {
    auto groups = load(ctx);
    if (!groups) return std::unexpected(std::move(groups).error());
    GroupVersionResource want = partial;
    want.resource = lower(want.resource);
    // A short name stands for its resource (and that resource's group, when none was given).
    // Every version counts, preferred first: a group's CRDs may each serve a version of
    // their own, and a resource absent from the preferred one is still the group's.
    [&] {
      for (const auto& g : **groups) {
        for (const auto& v : g.versions) {
          for (const auto& r : v.resources) {
            bool hit = std::find(r.short_names.begin(), r.short_names.end(), want.resource) !=
                       r.short_names.end();
            if (hit && (want.group.empty() || want.group == r.group)) {
              want.resource = r.name;
              want.group = r.group;
              return;
            }
          }
        }
      }
    }();
    for (const auto& g : **groups) {
      if (!want.group.empty() && g.name != want.group) continue;
      for (const auto& v : g.versions) {
        if (!want.version.empty() && v.version != want.version) continue;
        for (const auto& r : v.resources) {
          // The kind in lower case names the resource too, as the singular does.
          if (r.name == want.resource || r.singular_name == want.resource ||
              lower(r.kind) == want.resource) {
            return kube::GroupVersionKind{r.group, r.version, r.kind};
          }
        }
      }
    }
    return std::unexpected(no_match("no matches for " + partial.to_string()));
  };
  return with_retry<kube::GroupVersionKind>(discovery_, query, [this] { reset(); });
}

Result<RESTMapping> RESTMapper::rest_mapping(const Ctx& ctx, const kube::GroupKind& gk,
                                             const std::vector<std::string>& versions) {
  auto query = [&]() -> Result<RESTMapping> {
    auto groups = load(ctx);
    if (!groups) return std::unexpected(std::move(groups).error());
    for (const auto& g : **groups) {
      if (g.name != gk.group) continue;
      auto in_version = [&](const APIVersionResources& v) -> const APIResource* {
        for (const auto& r : v.resources) {
          if (r.kind == gk.kind) return &r;
        }
        return nullptr;
      };
      bool asked = false;
      for (const std::string& want : versions) {
        if (want.empty()) continue;
        asked = true;
        for (const auto& v : g.versions) {
          if (v.version != want) continue;
          if (const APIResource* r = in_version(v)) return mapping(*r);
        }
      }
      if (asked) break;
      for (const auto& v : g.versions) {
        if (const APIResource* r = in_version(v)) return mapping(*r);
      }
    }
    std::string version;
    for (const std::string& v : versions) {
      if (!v.empty()) {
        version = v;
        break;
      }
    }
    if (!version.empty()) {
      return std::unexpected(no_match("no matches for kind \"" + gk.kind + "\" in version \"" +
                                      kube::GroupVersion{gk.group, version}.to_string() + "\""));
    }
    return std::unexpected(
        no_match("no matches for kind \"" + gk.kind + "\" in group \"" + gk.group + "\""));
  };
  return with_retry<RESTMapping>(discovery_, query, [this] { reset(); });
}

Result<RESTMapping> RESTMapper::mapping_for_gvk(const Ctx& ctx, const kube::GroupVersionKind& gvk) {
  return rest_mapping(ctx, gvk.group_kind(), {gvk.version});
}

}  // namespace velmora::kubeclient
