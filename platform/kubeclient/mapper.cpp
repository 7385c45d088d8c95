/*
 * Answers questions about kinds and resources by searching a copy of the server's discovery that
 * load() fetches once and keeps in groups_. kind_for() and rest_mapping() wrap their search in
 * with_retry(), which on a miss clears that copy and searches again. mapping_for_gvk() adds a
 * fallback to the mappings stored by add_known(), which reset() leaves alone. One mutex guards
 * both groups_ and known_.
 */
#include "platform/kubeclient/mapper.h"

#include <algorithm>
#include <cctype>

#include "platform/text/text.h"

namespace velmora::kubeclient {
namespace {

// The payload is what is_no_match() looks for, so a kNotFound error from elsewhere is not taken
// for a miss of this mapper.
Error no_match(std::string message) {
  return Error(Code::kNotFound, std::move(message)).with_payload(std::make_shared<NoMatch>());
}

RESTMapping mapping(const APIResource& r) {
  return {.resource = {r.group, r.version, r.name},
          .gvk = {r.group, r.version, r.kind},
          .namespaced = r.namespaced,
          .subresources = r.subresources};
}

// The error of a query that found nothing: the failure of the group's discovery
// when the query names a group whose versions (or the version asked) could not
// be listed, as the resource may be there; otherwise a plain miss.
Error miss(const std::vector<APIGroupResources>& groups, const std::string& group, bool group_given,
           const std::string& version, std::string message) {
  // An empty group string cannot tell "any group" from the core group, whose name is empty, so the
  // caller says which it means.
  if (group_given) {
    if (auto failed = discovery_failure(groups, &group, version)) return *failed;
  }
  return no_match(std::move(message));
}

// Runs `query` over discovery; on a miss drops cached discovery and runs it once more.
template <class T, class Q, class F>
Result<T> with_retry(Discovery& d, Q&& query, F&& forget) {
  // The query may run twice, so it must start afresh each time and leave its captured inputs
  // unchanged. Errors other than a miss or a failed discovery are returned at once, and the second
  // result is final whatever it is.
  auto r = query();
  if (r || !(is_no_match(r.error()) || is_discovery_failed(r.error()))) return r;
  if (!d.invalidate()) return r;
  // The mapper's own copy has to go as well; otherwise load() would hand the second run the same
  // groups that just missed.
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
  // The lock is held while discovery is asked, so concurrent first callers wait for one fetch
  // instead of each starting their own. A failure is not stored, and the next call asks again. The
  // pointer returned leads into groups_, which the mapper owns.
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
    // The expansion below rewrites this copy; partial keeps the caller's spelling for the retry
    // and for the error message.
    GroupVersionResource want = partial;
    want.resource = text::ascii_lower(want.resource);
    // A short name stands for its resource (and that resource's group, when none was given).
    // Every version counts, preferred first: a group's CRDs may each serve a version of
    // their own, and a resource absent from the preferred one is still the group's.
    [&] {
      // The search sits in a lambda so that one return leaves all three loops at the first hit.
      // With no group given, "deploy" becomes resource "deployments" in group "apps", and the main
      // search is then confined to that group.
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
              text::ascii_lower(r.kind) == want.resource) {
            return kube::GroupVersionKind{r.group, r.version, r.kind};
          }
        }
      }
    }
    // want.group may have been filled in by a short name, in which case a failed discovery of that
    // group is reported although the caller named none.
    return std::unexpected(miss(**groups, want.group, !want.group.empty(), want.version,
                                "no matches for " + partial.to_string()));
  };
  return with_retry<kube::GroupVersionKind>(discovery_, query, [this] { reset(); });
}

Result<RESTMapping> RESTMapper::rest_mapping(const Ctx& ctx, const kube::GroupKind& gk,
                                             const std::vector<std::string>& versions) {
  auto query = [&]() -> Result<RESTMapping> {
    auto groups = load(ctx);
    if (!groups) return std::unexpected(std::move(groups).error());
    for (const auto& g : **groups) {
      // Unlike in kind_for(), an empty group here means the core group and not any group.
      if (g.name != gk.group) continue;
      auto in_version = [&](const APIVersionResources& v) -> const APIResource* {
        for (const auto& r : v.resources) {
          if (r.kind == gk.kind) return &r;
        }
        return nullptr;
      };
      bool asked = false;
      for (const std::string& want : versions) {
        // Empty entries do not count as a request, so {""} behaves like an empty list.
        if (want.empty()) continue;
        asked = true;
        for (const auto& v : g.versions) {
          if (v.version != want) continue;
          if (const APIResource* r = in_version(v)) return mapping(*r);
        }
      }
      // Once a version was asked for, no other version stands in: asking for "v2" of a kind served
      // at "v1" alone is a miss.
      if (asked) break;
      for (const auto& v : g.versions) {
        if (const APIResource* r = in_version(v)) return mapping(*r);
      }
    }
    std::string version;
    // The first version asked for is the one named in the message and checked for a failed
    // discovery.
    for (const std::string& v : versions) {
      if (!v.empty()) {
        version = v;
        break;
      }
    }
    if (!version.empty()) {
      return std::unexpected(miss(**groups, gk.group, true, version,
                                  "no matches for kind \"" + gk.kind + "\" in version \"" +
                                      kube::GroupVersion{gk.group, version}.to_string() + "\""));
    }
    return std::unexpected(
        miss(**groups, gk.group, true, "",
             "no matches for kind \"" + gk.kind + "\" in group \"" + gk.group + "\""));
  };
  return with_retry<RESTMapping>(discovery_, query, [this] { reset(); });
}

Result<RESTMapping> RESTMapper::mapping_for_gvk(const Ctx& ctx, const kube::GroupVersionKind& gvk) {
  auto m = rest_mapping(ctx, gvk.group_kind(), {gvk.version});
  // By now rest_mapping() has already done its retry. A failed discovery is returned as it is,
  // since the kind may exist there with a different mapping than the known one.
  if (m || !is_no_match(m.error()) || is_discovery_failed(m.error())) return m;
  std::lock_guard lock(mu_);
  for (const RESTMapping& k : known_) {
    if (k.gvk == gvk) return k;
  }
  return m;
}

void RESTMapper::add_known(RESTMapping mapping) {
  std::lock_guard lock(mu_);
  // Replacing in place keeps one entry for each group-version-kind, so the lookup above can stop
  // at its first hit.
  for (RESTMapping& k : known_) {
    if (k.gvk == mapping.gvk) {
      k = std::move(mapping);
      return;
    }
  }
  known_.push_back(std::move(mapping));
}

Result<std::vector<RESTMapping>> RESTMapper::category_mappings(const Ctx& ctx,
                                                               const std::string& category) {
  // An empty result is a valid answer here, so this query does not go through with_retry().
  auto groups = load(ctx);
  if (!groups) return std::unexpected(std::move(groups).error());
  std::vector<RESTMapping> out;
  const std::string want = text::ascii_lower(category);
  for (const auto& g : **groups) {
    for (const auto& v : g.versions) {
      for (const auto& r : v.resources) {
        if (std::find(r.categories.begin(), r.categories.end(), want) == r.categories.end())
          continue;
        // The version is left out of the comparison: a resource served at both "v1" and "v1beta1"
        // appears once, at whichever is listed first.
        bool seen = std::any_of(out.begin(), out.end(), [&](const RESTMapping& m) {
          return m.resource.group == r.group && m.resource.resource == r.name;
        });
        if (!seen) out.push_back(mapping(r));
      }
    }
  }
  return out;
}

}  // namespace velmora::kubeclient
