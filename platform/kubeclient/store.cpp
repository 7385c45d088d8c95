/*
 * Keeps Kubernetes-style objects in nested maps, one per resource, and applies the API server's
 * write rules to them. Create, update, patch and apply all end in put(), which normalises the
 * object, then checks, stamps, stores and records it under one hold of mu_. The counter rv_ ties
 * the parts together: a stored or deleted object takes the next value, its history event carries
 * the same value, and watch() uses it as a cursor. Storing or deleting a CRD also refreshes
 * crd_resources_, which groups() merges with the built-in resources. That refresh takes mu_
 * itself, so it must run after the write has released the lock.
 */
#include "platform/kubeclient/store.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "platform/json/parse.h"
#include "platform/kube/time.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/base64.h"
#include "platform/kubeclient/labels.h"
#include "platform/kubeclient/patch.h"
#include "platform/kubeclient/status.h"

namespace velmora::kubeclient {
namespace {

// Upper bound on kept events. record() drops a quarter at a time once it is passed, so the vector
// is not shifted on each write: 20001 events become 15001.
constexpr std::size_t kHistory = 20000;
const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get",
                                            "list",   "patch",  "update",           "watch"};

// Gives the form used in error messages: "deployments.apps" for a grouped resource, plain "pods"
// for the core group, whose name is empty.
std::string qualified(const APIResource& r) {
  return r.group.empty() ? r.name : r.name + "." + r.group;
}

std::unexpected<Error> status_fail(int code, std::string_view reason, const std::string& message) {
  return std::unexpected(status_error(make_status(code, reason, message)));
}

// Beyond the message, fills in details so a client can read the name and group as fields. The
// "kind" entry holds the plural resource name, not the Kind.
std::unexpected<Error> not_found(const APIResource& r, const std::string& name) {
  auto st = make_status(404, reason::kNotFound, qualified(r) + " \"" + name + "\" not found");
  st.as_object().set("details", json::Object{{"name", name}, {"group", r.group}, {"kind", r.name}});
  return std::unexpected(status_error(st));
}

// Folds a missing field and a field that is not a string into "", so callers test for emptiness
// only and cannot tell the two apart.
std::string text(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* f = kube::nested_field(v, path);
  return f && f->is_string() ? f->as_string() : "";
}

// Floors to whole seconds, so the timestamps carry no fraction.
std::string now_text() {
  return kube::Time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))
      .rfc3339();
}

// Orders versions as the API server prefers them: GA before beta before
// alpha, higher numbers first, then other names alphabetically.
bool version_before(const std::string& a, const std::string& b) {
  // Splits a name such as "v1beta2" into level 2 (beta), major 1 and minor 2; "v2" gets level 3
  // and minor 0. Names of another shape, such as "v1rc1" or "edge", return early with kube still
  // false, and the comparison below then ignores their other fields.
  auto rank = [](const std::string& v) {
    struct R { int level = 0; long major = 0, minor = 0; bool kube = false; };
    R r;
    if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return r;
    std::size_t i = 1;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])))
      r.major = r.major * 10 + (v[i++] - '0');
    std::string rest = v.substr(i);
    int level = 3;
    if (rest.starts_with("beta")) {
      level = 2;
      rest = rest.substr(4);
    } else if (rest.starts_with("alpha")) {
      level = 1;
      rest = rest.substr(5);
    } else if (!rest.empty()) {
      return r;
    }
    for (char c : rest) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return r;
      r.minor = r.minor * 10 + (c - '0');
    }
    r.level = level;
    r.kube = true;
    return r;
  };
  auto ra = rank(a), rb = rank(b);
  // Well-formed names come before the rest, so a full order is v2, v1, v1beta2, v1beta1, v1alpha1,
  // edge.
  if (ra.kube != rb.kube) return ra.kube;
  if (!ra.kube) return a < b;
  if (ra.level != rb.level) return ra.level > rb.level;
  if (ra.major != rb.major) return ra.major > rb.major;
  return ra.minor > rb.minor;
}

APIResource make_resource(std::string group, std::string version, std::string name,
                          std::string singular, std::string kind, bool namespaced,
                     std::vector<std::string> short_names, std::vector<std::string> subresources,
                     std::vector<std::string> verbs = kAllVerbs) {
  return {.name = std::move(name), .singular_name = std::move(singular), .group = std::move(group),
          .version = std::move(version), .kind = std::move(kind), .namespaced = namespaced,
          .verbs = std::move(verbs), .short_names = std::move(short_names),
          .subresources = std::move(subresources)};
}

// Tells whether status is written separately. put() then keeps the stored status on a plain update
// instead of taking the one in the body.
bool has_status(const APIResource& r) {
  return std::find(r.subresources.begin(), r.subresources.end(), "status") != r.subresources.end();
}

// Field selectors on metadata.name and metadata.namespace, "=", "==" or "!=".
Result<bool> fields_match(const std::string& selector, const json::Value& object) {
  if (selector.empty()) return true;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing comma yields one more, empty term, which has no
  // operator and is rejected as invalid.
  while (start <= selector.size()) {
    auto comma = selector.find(',', start);
    std::string term = selector.substr(start, comma == std::string::npos ? comma : comma - start);
    bool negate = false;
    // "!=" and "==" are looked for before "=", because both contain it. For "metadata.name!=web",
    // op is 13 and skip is 2, which leaves "web" as the wanted value.
    std::size_t op = term.find("!=");
    std::size_t skip = 2;
    if (op != std::string::npos) {
      negate = true;
    } else if ((op = term.find("==")) == std::string::npos) {
      op = term.find('=');
      skip = 1;
    }
    if (op == std::string::npos) {
      return fail(Code::kInvalidArgument, "invalid field selector: " + selector);
    }
    std::string field = term.substr(0, op), want = term.substr(op + skip);
    std::string have;
    if (field == "metadata.name") {
      have = text(object, {"metadata", "name"});
    } else if (field == "metadata.namespace") {
      have = text(object, {"metadata", "namespace"});
    } else {
      return fail(Code::kInvalidArgument, "field label not supported: " + field);
    }
    // Covers both operators: without negate a difference fails the term, with negate equality
    // does. Terms are joined by "and", so the first failure settles the result.
    if ((have == want) == negate) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// The conditions shared by list() and watch(). An empty namespace, label selector or field
// selector places no restriction, and an object must pass those that are set.
struct Filter {
  std::string ns;
  Selector labels;
  std::string fields;
  bool matches(const json::Value& object) const {
    if (!ns.empty() && text(object, {"metadata", "namespace"}) != ns) return false;
    if (!labels.empty()) {
      kube::Map<std::string> have;
      if (const json::Value* l = kube::nested_field(object, {"metadata", "labels"});
          l && l->is_object()) {
        for (const auto& [k, v] : l->as_object()) {
          // Label values that are not strings are left out, so the selector sees such a label as
          // absent.
          if (v.is_string()) have[k] = v.as_string();
        }
      }
      if (!labels.matches(have)) return false;
    }
    if (fields.empty()) return true;
    auto f = fields_match(fields, object);
    // A selector error has no way out of here and counts as no match; make_filter() is where it is
    // reported to the caller.
    return f && *f;
  }
};

// Parses the selectors once, before any object is looked at, so that a bad one gives a 400 instead
// of an empty result.
Result<Filter> make_filter(const APIResource& r, const ListOptions& o) {
  auto sel = Selector::parse(o.label_selector);
  if (!sel) return status_fail(400, reason::kBadRequest, sel.error().message());
  // Runs the selector against an empty object purely to provoke a syntax error. Whether that
  // object matches is irrelevant, so the boolean is dropped.
  if (auto f = fields_match(o.field_selector, json::Object{}); !f) {
    return status_fail(400, reason::kBadRequest, f.error().message());
  }
  // The namespace is dropped for cluster-scoped resources: put() strips metadata.namespace from
  // their objects, so filtering on one would reject them all.
  return Filter{.ns = r.namespaced ? o.namespace_ : "", .labels = *sel, .fields = o.field_selector};
}

// Everything but metadata and status: what a change of bumps the generation.
json::Value spec_part(const json::Value& object) {
  json::Value out = object;
  if (out.is_object()) {
    out.as_object().erase("metadata");
    out.as_object().erase("status");
  }
  return out;
}

}  // namespace

std::vector<APIGroupResources> builtin_resources() {
  // Passed to the metrics resources in place of the default verbs, so discovery shows them as
  // readable but not writable or watchable.
  const std::vector<std::string> read = {"get", "list"};
  return {
      {"",
       {{"v1",
         {make_resource("", "v1", "configmaps", "configmap", "ConfigMap", true, {"cm"}, {}),
          make_resource("", "v1", "namespaces", "namespace", "Namespace", false, {"ns"},
                        {"status"}),
          make_resource("", "v1", "nodes", "node", "Node", false, {"no"}, {"status"}),
          make_resource("", "v1", "pods", "pod", "Pod", true, {"po"}, {"status"}),
          make_resource("", "v1", "secrets", "secret", "Secret", true, {}, {}),
          make_resource("", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true,
                        {"sa"}, {}),
          make_resource("", "v1", "services", "service", "Service", true, {"svc"}, {"status"})}}}},
      {"apps",
       {{"v1",
         {make_resource("apps", "v1", "deployments", "deployment", "Deployment", true, {"deploy"},
                        {"status", "scale"})}}}},
      {"apiextensions.k8s.io",
       {{"v1",
         {make_resource("apiextensions.k8s.io", "v1", "customresourcedefinitions",
                        "customresourcedefinition", "CustomResourceDefinition", false,
                        {"crd", "crds"}, {"status"})}}}},
      {"metrics.k8s.io",
       {{"v1beta1",
         {make_resource("metrics.k8s.io", "v1beta1", "nodes", "", "NodeMetrics", false, {}, {},
                        read),
          make_resource("metrics.k8s.io", "v1beta1", "pods", "", "PodMetrics", true, {}, {},
                        read)}}}},
  };
}

Store::Store(std::vector<APIGroupResources> resources) : builtin_(std::move(resources)) {}

// Builds a fresh merged copy on each call, leaving builtin_ untouched, so a removed CRD disappears
// without any undo step. CRDs are visited in name order, which keeps the result stable between
// calls.
std::vector<APIGroupResources> Store::groups() const {
  std::lock_guard lock(mu_);
  std::vector<APIGroupResources> out = builtin_;
  for (const auto& [crd, groups] : crd_resources_) {
    for (const auto& g : groups) {
      auto it =
          std::find_if(out.begin(), out.end(), [&](const auto& x) { return x.name == g.name; });
      // A group not seen before is taken whole. Its versions were already sorted by crd_changed(),
      // so skipping the sort below loses nothing.
      if (it == out.end()) {
        out.push_back(g);
        continue;
      }
      for (const auto& v : g.versions) {
        auto vit = std::find_if(it->versions.begin(), it->versions.end(),
                                [&](const auto& x) { return x.version == v.version; });
        if (vit == it->versions.end()) {
          it->versions.push_back(v);
        } else {
          // Several CRDs may share a group and version; their resources are joined under one
          // version entry rather than listing the version twice.
          vit->resources.insert(vit->resources.end(), v.resources.begin(), v.resources.end());
        }
      }
      // Merged versions were appended at the end, so the order must be restored: adding v1 to a
      // group that holds v1beta1 has to put v1 first.
      std::stable_sort(it->versions.begin(), it->versions.end(), [](const auto& a, const auto& b) {
        return version_before(a.version, b.version);
      });
    }
  }
  return out;
}

// Searches the snapshot from groups(), which takes and releases mu_ itself. Callers must therefore
// not hold the lock.
Result<APIResource> Store::resource(const GroupVersionResource& gvr) const {
  for (const auto& g : groups()) {
    if (g.name != gvr.group) continue;
    for (const auto& v : g.versions) {
      if (v.version != gvr.version) continue;
      for (const auto& r : v.resources) {
        if (r.name == gvr.resource) return r;
      }
    }
  }
  return status_fail(404, reason::kNotFound, "the server could not find the requested resource");
}

Result<json::Value> Store::get(const APIResource& r, const std::string& ns,
                               const std::string& name) const {
  std::lock_guard lock(mu_);
  auto res = objects_.find(key_of(r));
  if (res != objects_.end()) {
    // Keys are "namespace/name". Cluster-scoped objects use an empty namespace, as in "/node-1",
    // and whatever ns the caller passed is ignored for them. put() and remove() build the key the
    // same way.
    auto it = res->second.find((r.namespaced ? ns : "") + "/" + name);
    if (it != res->second.end()) return it->second;
  }
  return not_found(r, name);
}

// Pages by key, not by offset: the continue token is the base64 form of the last key returned.
// Objects added or deleted between pages therefore do not shift the position, though each page
// shows the store as it is at that moment.
Result<json::Value> Store::list(const APIResource& r, const ListOptions& options) const {
  auto filter = make_filter(r, options);
  if (!filter) return std::unexpected(std::move(filter).error());
  std::string after;
  if (!options.continue_.empty()) {
    auto decoded = base64_decode(options.continue_);
    if (!decoded) return status_fail(400, reason::kBadRequest, "invalid continue token");
    after = *decoded;
  }
  json::Array items;
  json::Object meta;
  std::string token;
  std::int64_t remaining = 0;
  std::lock_guard lock(mu_);
  if (auto res = objects_.find(key_of(r)); res != objects_.end()) {
    const auto& objects = res->second;
    // A token resumes strictly after its key, even if that object has since been deleted.
    // Otherwise a namespace filter jumps to the first key with its prefix, and the loop stops at
    // the first key without it.
    auto it = !after.empty()            ? objects.upper_bound(after)
              : !filter->ns.empty()     ? objects.lower_bound(filter->ns + "/")
                                        : objects.begin();
    std::string last;
    for (; it != objects.end(); ++it) {
      if (!filter->ns.empty() && !it->first.starts_with(filter->ns + "/")) break;
      if (!filter->matches(it->second)) continue;
      // Tested only when a further match turns up, so a page that exactly exhausts the matches
      // carries no token. With limit 2 and matches a/x, a/y and a/z, the loop stops at a/z, the
      // token encodes a/y and remaining becomes 1.
      if (options.limit > 0 && static_cast<std::int64_t>(items.size()) == options.limit) {
        token = base64_encode(last);
        for (; it != objects.end(); ++it) {
          if (!filter->ns.empty() && !it->first.starts_with(filter->ns + "/")) break;
          remaining += filter->matches(it->second) ? 1 : 0;
        }
        break;
      }
      last = it->first;
      items.push_back(it->second);
    }
  }
  // Read under the same lock as the items, so a watch started from this version picks up with the
  // first change after the list.
  meta.set("resourceVersion", std::to_string(rv_));
  if (!token.empty()) {
    meta.set("continue", token);
    meta.set("remainingItemCount", remaining);
  }
  return json::Value(
      json::Object{{"kind", r.kind + "List"},
                   {"apiVersion", kube::GroupVersion{r.group, r.version}.to_string()},
                   {"metadata", std::move(meta)},
                   {"items", std::move(items)}});
}

// The common write path. The steps before the main lock work only on the caller's object;
// existence checks, stamps, storage and the history event then happen under one lock, so no other
// write can slip between them.
Result<json::Value> Store::put(const APIResource& r, const std::string& ns, json::Value object,
                               bool create, const std::string& subresource) {
  if (!object.is_object())
    return status_fail(400, reason::kBadRequest, "the body is not an object");
  std::string name = text(object, {"metadata", "name"});
  if (name.empty() && create) {
    std::string prefix = text(object, {"metadata", "generateName"});
    if (!prefix.empty()) {
      static constexpr char kChars[] = "bcdfghjklmnpqrstvwxz2456789";
      std::lock_guard lock(mu_);
      // Seeds from the counters, so the same sequence of writes gives the same names; in a new
      // store the first seed is 0 + 1000. The -1 below keeps the string's terminating zero out of
      // the choice. A name already in use is not retried and ends in the 409 below.
      std::mt19937 gen(static_cast<unsigned>(uid_ + rv_));
      name = prefix;
      for (int i = 0; i < 5; ++i) name += kChars[gen() % (sizeof(kChars) - 1)];
    }
  }
  if (name.empty()) {
    auto st = make_status(422, reason::kInvalid,
                          r.kind + " \"\" is invalid: metadata.name: Required value: name or "
                                   "generateName is required");
    return std::unexpected(status_error(st));
  }
  std::string object_ns = text(object, {"metadata", "namespace"});
  if (r.namespaced) {
    if (ns.empty()) return status_fail(400, reason::kBadRequest, "the namespace is missing");
    if (!object_ns.empty() && object_ns != ns) {
      return status_fail(400, reason::kBadRequest,
                         "the namespace of the provided object does not match the namespace sent "
                         "on the request");
    }
    // The object is made to agree with the request, since the key is built from ns while filters
    // read the namespace from the object.
    kube::set_nested_field(object, ns, {"metadata", "namespace"});
  } else {
    kube::remove_nested_field(object, {"metadata", "namespace"});
  }
  // Writes back a generated name, and the next two lines replace whatever apiVersion and kind the
  // body claimed with those of the resource.
  kube::set_nested_field(object, name, {"metadata", "name"});
  object.as_object().set("apiVersion", kube::GroupVersion{r.group, r.version}.to_string());
  object.as_object().set("kind", r.kind);

  std::unique_lock lock(mu_);
  // key_of() leaves out the version, so all versions of a resource share one map of objects.
  auto& objects = objects_[key_of(r)];
  const std::string key = (r.namespaced ? ns : "") + "/" + name;
  auto it = objects.find(key);
  if (create) {
    if (it != objects.end()) {
      auto st = make_status(409, reason::kAlreadyExists,
                            qualified(r) + " \"" + name + "\" already exists");
      st.as_object().set("details",
                         json::Object{{"name", name}, {"group", r.group}, {"kind", r.name}});
      return std::unexpected(status_error(st));
    }
    json::Value& metadata = object.as_object()["metadata"];
    if (!metadata.is_object()) metadata = json::Object{};
    json::Object& md = metadata.as_object();
    // Pads the serial to the 12 digits of the last uid block: serial 7 gets 11 zeros and ends in
    // 000000000007. The min() keeps the unsigned subtraction from wrapping if the serial ever
    // outgrows 12 digits.
    std::string serial = std::to_string(++uid_);
    md.set("uid", "00000000-0000-4000-8000-" +
                      std::string(12 - std::min<std::size_t>(12, serial.size()), '0') + serial);
    md.set("creationTimestamp", now_text());
    md.set("generation", 1);
    if (r.kind == "Namespace" && !kube::nested_field(object, {"status", "phase"})) {
      kube::set_nested_field(object, "Active", {"status", "phase"});
    }
    // A CRD is served as soon as it is stored: say so, as the server's controllers would.
    if (r.kind == "CustomResourceDefinition" && !object.find("status")) {
      json::Value names = kube::nested_field(object, {"spec", "names"})
                              ? *kube::nested_field(object, {"spec", "names"})
                              : json::Value(json::Object{});
      std::string at = now_text();
      auto condition = [&](const char* type, const char* reason) {
        return json::Object{{"type", type}, {"status", "True"}, {"lastTransitionTime", at},
                            {"reason", reason}, {"message", ""}};
      };
      object.as_object().set(
          "status", json::Object{{"acceptedNames", std::move(names)},
                                 {"conditions",
                                  json::Array{condition("NamesAccepted", "NoConflicts"),
                                              condition("Established", "InitialNamesAccepted")}}});
    }
  } else {
    if (it == objects.end()) {
      lock.unlock();
      return not_found(r, name);
    }
    // Refers into the map, so it is valid only while the lock is held and until the entry is
    // overwritten near the end.
    const json::Value& old = it->second;
    // Optimistic locking: a body with "1003" against a stored "1005" gets a 409 and must be redone
    // from the newer object. A body without a resourceVersion skips the check and overwrites
    // unconditionally.
    std::string want_rv = text(object, {"metadata", "resourceVersion"});
    if (!want_rv.empty() && want_rv != text(old, {"metadata", "resourceVersion"})) {
      auto st = make_status(409, reason::kConflict,
                            "Operation cannot be fulfilled on " + qualified(r) + " \"" + name +
                                "\": the object has been modified; please apply your changes to "
                                "the latest version and try again");
      return std::unexpected(status_error(st));
    }
    // A status write starts from the stored object and takes only status from the body. Changes to
    // spec, labels or other metadata are ignored, and the generation stays as it was. A body
    // without status removes the stored one.
    if (subresource == "status") {
      json::Value next = old;
      const json::Value* st = object.find("status");
      if (st) {
        next.as_object().set("status", *st);
      } else {
        next.as_object().erase("status");
      }
      object = std::move(next);
    } else {
      // The reverse case: a plain update of a resource with a status subresource cannot alter
      // status, so the stored one is put back, or the field removed if none was stored.
      if (has_status(r)) {
        if (const json::Value* st = old.find("status")) {
          object.as_object().set("status", *st);
        } else {
          object.as_object().erase("status");
        }
      }
      // Identity set at creation survives updates, whatever the body says.
      for (const char* keep : {"uid", "creationTimestamp"}) {
        if (const json::Value* v = kube::nested_field(old, {"metadata", keep})) {
          kube::set_nested_field(object, *v, {"metadata", keep});
        }
      }
      const json::Value* gen = kube::nested_field(old, {"metadata", "generation"});
      std::int64_t g = gen && gen->is_int() ? gen->as_int() : 1;
      // Changing replicas from 2 to 3 takes generation 4 to 5, while a change to labels alone
      // leaves it at 4. The body's own generation is overwritten either way.
      if (!(spec_part(old) == spec_part(object))) ++g;
      kube::set_nested_field(object, g, {"metadata", "generation"});
    }
  }
  // Must come before storing and recording, so that the stored copy, the event's object and the
  // event's rv agree. The number rises even if the update changed nothing.
  kube::set_nested_field(object, std::to_string(++rv_), {"metadata", "resourceVersion"});
  objects[key] = object;
  record(r, create ? "ADDED" : "MODIFIED", object);
  lock.unlock();
  // crd_changed() locks mu_, which is not recursive, so calling it before the unlock would
  // deadlock.
  if (r.kind == "CustomResourceDefinition") crd_changed(object, false);
  return object;
}

Result<json::Value> Store::create(const APIResource& r, const std::string& ns, json::Value object) {
  return put(r, ns, std::move(object), true, "");
}

Result<json::Value> Store::update(const APIResource& r, const std::string& ns, json::Value object,
                                  const std::string& subresource) {
  return put(r, ns, std::move(object), false, subresource);
}

// Reads, modifies and writes back through update(), holding no lock in between. Apply patches take
// their own route because they may create the object.
Result<json::Value> Store::patch(const APIResource& r, const std::string& ns,
                                 const std::string& name, const Patch& patch,
                                 const std::string& subresource) {
  if (patch.type == PatchType::kApply) {
    auto v = json::parse(patch.data);
    if (!v) return status_fail(400, reason::kBadRequest, "apply patches are read as JSON here");
    return apply(r, ns, name, std::move(*v), subresource);
  }
  auto old = get(r, ns, name);
  if (!old) return old;
  auto p = json::parse(patch.data);
  if (!p)
    return status_fail(400, reason::kBadRequest, "the patch is not JSON: " + p.error().message());
  json::Value next;
  if (patch.type == PatchType::kJSON) {
    auto patched = json_patch(*old, *p);
    if (!patched) return status_fail(422, reason::kInvalid, patched.error().message());
    next = std::move(*patched);
  } else {
    // Strategic merge patches are applied as merge patches: lists are replaced whole.
    next = merge_patch(*old, *p);
  }
  // Pins the result to the version that was read, so a write landing between get() and update()
  // yields a 409 instead of being silently overwritten.
  kube::set_nested_field(next, text(*old, {"metadata", "resourceVersion"}),
                         {"metadata", "resourceVersion"});
  return update(r, ns, std::move(next), subresource);
}

Result<json::Value> Store::apply(const APIResource& r, const std::string& ns,
                                 const std::string& name, json::Value object,
                                 const std::string& subresource) {
  if (!object.is_object())
    return status_fail(400, reason::kBadRequest, "the body is not an object");
  std::string given = text(object, {"metadata", "name"});
  if (!given.empty() && given != name) {
    return status_fail(400, reason::kBadRequest,
                       "the name of the object (" + given +
                           ") does not match the name on the URL (" + name + ")");
  }
  // The body may omit its name; create() needs one, and merging must not lose it.
  kube::set_nested_field(object, name, {"metadata", "name"});
  auto old = get(r, ns, name);
  if (!old) {
    // Only absence leads to a create; other errors go back to the caller.
    if (!is_not_found(old.error())) return old;
    return create(r, ns, std::move(object));
  }
  // Fields the applied object does not mention keep their stored values. The version is pinned as
  // in patch().
  json::Value next = merge_patch(*old, object);
  kube::set_nested_field(next, text(*old, {"metadata", "resourceVersion"}),
                         {"metadata", "resourceVersion"});
  return update(r, ns, std::move(next), subresource);
}

Result<json::Value> Store::remove(const APIResource& r, const std::string& ns,
                                  const std::string& name) {
  std::unique_lock lock(mu_);
  auto& objects = objects_[key_of(r)];
  auto it = objects.find((r.namespaced ? ns : "") + "/" + name);
  if (it == objects.end()) {
    lock.unlock();
    return not_found(r, name);
  }
  // Moved out before the erase, because the event and the return value still need the object.
  json::Value object = std::move(it->second);
  objects.erase(it);
  // A deletion gets its own version, so its event sorts after the object's last write and a watch
  // at that version still sees it.
  kube::set_nested_field(object, std::to_string(++rv_), {"metadata", "resourceVersion"});
  record(r, "DELETED", object);
  lock.unlock();
  if (r.kind == "CustomResourceDefinition") crd_changed(object, true);
  return object;
}

// The caller must hold mu_ and have just advanced rv_. That keeps history_ in strictly rising rv
// order, which the binary search in watch() depends on.
void Store::record(const APIResource& r, std::string type, const json::Value& object) {
  history_.push_back({rv_, key_of(r), std::move(type), object});
  if (history_.size() > kHistory) {
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(kHistory / 4));
    // A nonzero count tells watch() that the start of the history is gone, so an old
    // resourceVersion may have missed events.
    history_dropped_ += kHistory / 4;
  }
  changed_.notify_all();
}

// Changes no state: a woken watch finds nothing new, falls through to its context and deadline
// checks, and goes on waiting if neither has ended.
void Store::wake_all() const { changed_.notify_all(); }

// First delivers the starting objects, if asked for, then loops over new history events. The
// handler runs without mu_ held, so it may call back into the store and a slow one does not block
// writers.
Result<void> Store::watch(
    const Ctx& ctx, const APIResource& r, const ListOptions& options,
    const std::function<bool(const std::string&, const json::Value&)>& handler) const {
  auto filter = make_filter(r, options);
  if (!filter) return std::unexpected(std::move(filter).error());
  const std::string key = key_of(r);
  std::int64_t cursor = 0;
  std::vector<json::Value> initial;
  {
    std::lock_guard lock(mu_);
    if (options.resource_version.empty() || options.resource_version == "0") {
      // The cursor and the snapshot are taken under the same lock, so a later change is neither
      // missed nor already included in the snapshot.
      cursor = rv_;
      if (auto res = objects_.find(key); res != objects_.end()) {
        for (const auto& [k, v] : res->second) {
          if (filter->matches(v)) initial.push_back(v);
        }
      }
    } else {
      try {
        cursor = std::stoll(options.resource_version);
      } catch (...) {
        return status_fail(400, reason::kBadRequest,
                           "invalid resource version \"" + options.resource_version + "\"");
      }
      // The version just before the oldest kept event can still resume without a gap. After the
      // first trim of 5000 events the front is 6001, so 6000 is accepted and 5999 fails with 410.
      // While nothing has been dropped, any older number simply replays the whole history.
      std::int64_t oldest = history_.empty() ? rv_ : history_.front().rv - 1;
      if (history_dropped_ > 0 && cursor < oldest) {
        return status_fail(410, reason::kExpired,
                           "too old resource version: " + options.resource_version + " (" +
                               std::to_string(oldest) + ")");
      }
    }
  }
  for (const auto& v : initial) {
    if (!handler("ADDED", v)) return {};
  }
  // Starts counting after the initial objects are delivered; without a timeout the deadline is
  // never reached.
  const auto until = options.timeout_seconds
                         ? std::chrono::steady_clock::now() +
                               std::chrono::seconds(*options.timeout_seconds)
                         : std::chrono::steady_clock::time_point::max();
  while (true) {
    std::vector<Event> batch;
    {
      std::unique_lock lock(mu_);
      auto pending = [&] { return !history_.empty() && history_.back().rv > cursor; };
      // Waits at most 100 ms, so a cancelled context is noticed even when nobody signals changed_.
      // An early or spurious wake is harmless, as the search below then finds no events.
      if (!pending()) changed_.wait_for(lock, std::chrono::milliseconds(100));
      for (auto it = std::upper_bound(history_.begin(), history_.end(), cursor,
                                      [](std::int64_t rv, const Event& e) { return rv < e.rv; });
           it != history_.end(); ++it) {
        // Advances past events of other resources too. Otherwise they would stay pending and the
        // loop would spin without waiting.
        cursor = it->rv;
        // Events are copied because a write may reallocate or trim history_ once the lock is
        // released.
        if (it->resource == key && filter->matches(it->object)) batch.push_back(*it);
      }
    }
    for (const auto& e : batch) {
      if (!handler(e.type, e.object)) return {};
    }
    // Checked after delivery, so changes already collected still reach the handler before the
    // watch ends.
    if (ctx.cancelled() || ctx.expired()) return {};
    if (std::chrono::steady_clock::now() >= until) return {};
  }
}

// Turns a stored CRD into discovery entries. Parsing needs no lock, since crd is the caller's own
// copy; mu_ is taken only to swap the result in, so the caller must not hold it.
void Store::crd_changed(const json::Value& crd, bool removed) {
  std::string crd_name = text(crd, {"metadata", "name"});
  std::vector<APIGroupResources> groups;
  if (!removed) {
    std::string group = text(crd, {"spec", "group"});
    // Anything other than "Cluster", including a missing scope, counts as namespaced.
    bool namespaced = text(crd, {"spec", "scope"}) != "Cluster";
    const json::Value* names = kube::nested_field(crd, {"spec", "names"});
    auto name_text = [&](std::string_view k) { return names ? text(*names, {k}) : ""; };
    auto name_list = [&](std::string_view k) {
      std::vector<std::string> out;
      const json::Value* v = names ? names->find(k) : nullptr;
      if (v && v->is_array()) {
        for (const auto& e : v->as_array()) {
          if (e.is_string()) out.push_back(e.as_string());
        }
      }
      return out;
    };
    APIGroupResources g{.name = group};
    const json::Value* versions = kube::nested_field(crd, {"spec", "versions"});
    if (versions && versions->is_array()) {
      for (const json::Value& v : versions->as_array()) {
        const json::Value* served = v.find("served");
        // Only an explicit false hides a version; a missing served field counts as served.
        if (served && served->is_bool() && !served->as_bool()) continue;
        std::string version = text(v, {"name"});
        std::vector<std::string> subs;
        // Presence is enough: an empty object under subresources.status turns the subresource on.
        if (kube::nested_field(v, {"subresources", "status"})) subs.push_back("status");
        if (kube::nested_field(v, {"subresources", "scale"})) subs.push_back("scale");
        APIResource res = make_resource(group, version, name_text("plural"), name_text("singular"),
                                   name_text("kind"), namespaced, name_list("shortNames"), subs);
        res.categories = name_list("categories");
        g.versions.push_back({version, {std::move(res)}});
      }
    }
    std::stable_sort(g.versions.begin(), g.versions.end(), [](const auto& a, const auto& b) {
      return version_before(a.version, b.version);
    });
    groups.push_back(std::move(g));
  }
  std::lock_guard lock(mu_);
  if (removed) {
    crd_resources_.erase(crd_name);
  } else {
    // Replaces the CRD's whole entry, so versions or names dropped in an update vanish from
    // discovery.
    crd_resources_[crd_name] = std::move(groups);
  }
}

}  // namespace velmora::kubeclient
