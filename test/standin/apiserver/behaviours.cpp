/*
 * Imitates the controllers of a cluster on top of a plain object store. written() receives stored
 * objects and, depending on what a test has enabled, either reconciles a package configuration at
 * once or schedules a Deployment's status. Delayed work goes through later() into a queue ordered
 * by due time, which loop() runs on a thread of its own. Settings, injections and the queue share
 * one mutex, which is released before the store is used or an action runs. The store must outlive
 * the object, because queued actions write to it.
 */
#include "test/standin/apiserver/behaviours.h"

#include <cstdio>

#include "platform/json/encode.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/status.h"
#include "test/standin/kinds/kinds.h"

namespace velmora::standin {
namespace {

using kubeclient::APIResource;

// A missing field and one that is not a string both give "", so callers need only one check.
std::string text(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* f = kube::nested_field(v, path);
  return f && f->is_string() ? f->as_string() : "";
}

// The repository and the tag (or digest) of a package reference.
std::pair<std::string, std::string> split_reference(const std::string& ref) {
  // A digest is looked for first, because it contains a colon itself. Otherwise a colon counts as
  // the start of a tag only after the last slash: "localhost:5000/acme/app" has no tag, while
  // "localhost:5000/acme/app:v1" splits into "localhost:5000/acme/app" and "v1".
  auto at = ref.find('@');
  if (at != std::string::npos) return {ref.substr(0, at), ref.substr(at + 1)};
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }
  return {ref, ""};
}

// Mixes in each byte with an xor and a multiplication that wraps at 64 bits, then keeps the low 48
// bits as exactly 12 hex digits, padded with zeros. The result depends on the text alone, so the
// same package gets the same revision name in every run.
std::string short_hash(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(h & 0xffffffffffffull));
  return buf;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The transition time is fixed, so the output does not vary from run to run.
json::Value condition(const std::string& type, bool ok) {
  return json::Object{{"type", type},
                      {"status", ok ? "True" : "False"},
                      {"reason", ok ? "HealthyPackageRevision" : "UnhealthyPackageRevision"},
                      {"lastTransitionTime", "2024-01-01T00:00:00Z"}};
}

}  // namespace

std::vector<kubeclient::APIGroupResources> standin_resources() {
  auto all = kubeclient::builtin_resources();
  auto resource = [](std::string group, std::string plural, std::string kind, bool namespaced) {
    // Dropping the last letter is enough for the plurals used below, such as "statefulsets"; one
    // like "policies" would come out wrong.
    std::string singular = plural.substr(0, plural.size() - 1);
    return APIResource{.name = plural, .singular_name = singular, .group = group, .version = "v1",
                       .kind = kind, .namespaced = namespaced,
                       .verbs = {"create", "delete", "deletecollection", "get", "list", "patch",
                                 "update", "watch"},
                       .subresources = {"status"}};
  };
  // Joins a group that is already listed, in its first version, and otherwise starts a new group
  // with v1. Adding a group twice would split its resources over two entries.
  auto add = [&](const std::string& group, APIResource r) {
    for (auto& g : all) {
      if (g.name == group) {
        g.versions[0].resources.push_back(std::move(r));
        return;
      }
    }
    all.push_back({group, {{"v1", {std::move(r)}}}});
  };
  const std::string rbac = "rbac.authorization.k8s.io";
  add("apps", resource("apps", "statefulsets", "StatefulSet", true));
  add("apps", resource("apps", "daemonsets", "DaemonSet", true));
  add("batch", resource("batch", "jobs", "Job", true));
  add(rbac, resource(rbac, "clusterroles", "ClusterRole", false));
  add(rbac, resource(rbac, "clusterrolebindings", "ClusterRoleBinding", false));
  add(rbac, resource(rbac, "roles", "Role", true));
  add(rbac, resource(rbac, "rolebindings", "RoleBinding", true));
  return all;
}

Behaviours::Behaviours(kubeclient::Store& store)
    : store_(store), thread_([this](std::stop_token stop) { loop(stop); }) {}

// Members are destroyed in reverse order and thread_ is declared last, so its join finishes before
// the queue, the condition variable and the mutex go. Actions still queued are dropped.
Behaviours::~Behaviours() {
  thread_.request_stop();
  wake_.notify_all();
}

void Behaviours::inject(Injection injection) {
  std::lock_guard lock(mu_);
  injections_.push_back(std::move(injection));
}

std::optional<std::pair<int, std::string>> Behaviours::injected(const std::string& verb,
                                                                const std::string& resource) {
  std::lock_guard lock(mu_);
  for (auto& i : injections_) {
    // The first entry that matches and is not used up wins. With times = 2 an entry answers two
    // requests, then stays in the list at 0 and is passed over, so a later entry can match.
    if (i.verb != verb || (!i.resource.empty() && i.resource != resource) || i.times == 0) continue;
    // A negative count is left alone and so does not run out.
    if (i.times > 0) --i.times;
    return std::pair{i.code, *json::encode(kubeclient::make_status(i.code, i.reason, i.message))};
  }
  return std::nullopt;
}

void Behaviours::enable_package_manager(PackageManager pm) {
  (void)kinds::install_crds(store_);
  // Taken only after the kinds are installed: reconcile_configuration looks them up in the store
  // and must not run before they exist.
  std::lock_guard lock(mu_);
  package_manager_ = std::move(pm);
}

void Behaviours::enable_workloads(std::chrono::milliseconds ready_after) {
  std::lock_guard lock(mu_);
  workloads_ = ready_after;
}

void Behaviours::later(std::chrono::milliseconds after, std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    // A multimap, since two actions may fall due at the same instant.
    pending_.emplace(std::chrono::steady_clock::now() + after, std::move(action));
  }
  wake_.notify_all();
}

void Behaviours::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (pending_.empty()) {
      wake_.wait(lock, stop, [&] { return !pending_.empty(); });
      continue;
    }
    auto first = pending_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, stop, first->first, [] { return false; });
      continue;
    }
    // Moved out and erased while the lock is held, then run without it. An action that called
    // later() would otherwise deadlock on mu_, and other threads would wait for as long as it ran.
    auto action = std::move(first->second);
    pending_.erase(first);
    lock.unlock();
    action();
    lock.lock();
  }
}

void Behaviours::written(const APIResource& r, const json::Value& object) {
  std::optional<std::chrono::milliseconds> workloads;
  bool pm;
  {
    // Copies the settings and lets go of the lock, because both reconcile_configuration and
    // later() take mu_ again.
    std::lock_guard lock(mu_);
    workloads = workloads_;
    pm = package_manager_.has_value();
  }
  if (pm && r.group == "pkg.velmora.io" && r.name == "configurations") {
    reconcile_configuration(object);
  }
  if (workloads && r.group == "apps" && r.name == "deployments") {
    std::string ns = text(object, {"metadata", "namespace"});
    std::string name = text(object, {"metadata", "name"});
    // Captures by value, because the action runs after this call has returned. It reads the
    // Deployment afresh, so one deleted meanwhile is skipped and a changed replica count is the
    // one reported.
    later(*workloads, [this, r, ns, name] {
      auto now = store_.get(r, ns, name);
      if (!now) return;
      // An absent count means 1, as in Kubernetes. With spec.replicas at 3, all four counts below
      // become 3.
      std::int64_t replicas = 1;
      if (const auto* n = kube::nested_field(*now, {"spec", "replicas"}); n && n->is_int()) {
        replicas = n->as_int();
      }
      const auto* gen = kube::nested_field(*now, {"metadata", "generation"});
      json::Value status = json::Object{
          {"observedGeneration", gen ? *gen : json::Value(1)},
          {"replicas", replicas},
          {"updatedReplicas", replicas},
          {"readyReplicas", replicas},
          {"availableReplicas", replicas},
          {"conditions", json::Array{json::Object{{"type", "Available"}, {"status", "True"}}}}};
      (void)store_.patch(r, ns, name,
                         {.type = kubeclient::PatchType::kMerge,
                          .data = *json::encode(json::Object{{"status", std::move(status)}})},
                         "status");
    });
  }
}

// Requires that the package manager is enabled, which written() checks before calling, as the
// optional is dereferenced unchecked. The steps are the configuration's own revision, then one per
// dependency, then the merge of all entries into the lock.
void Behaviours::reconcile_configuration(const json::Value& configuration) {
  PackageManager pm;
  {
    std::lock_guard lock(mu_);
    pm = *package_manager_;
  }
  auto res = [&](const char* plural, const char* version = "v1") {
    return *store_.resource({"pkg.velmora.io", version, plural});
  };
  std::string name = text(configuration, {"metadata", "name"});
  std::string package = text(configuration, {"spec", "package"});
  if (name.empty() || package.empty()) return;
  auto [source, version] = split_reference(package);
  bool healthy_now = pm.healthy_after.count() == 0;

  // A revision of a package: created unhealthy unless revisions are healthy at once.
  auto ensure_revision = [&](const APIResource& r, const std::string& rev, const std::string& image,
                             const std::string& owner) {
    // An existing revision is left as it is, so applying the same package again does not turn it
    // unhealthy.
    if (store_.get(r, "", rev)) return;
    json::Value obj = json::Object{
        {"apiVersion", r.group + "/" + r.version},
        {"kind", r.kind},
        {"metadata", json::Object{{"name", rev}, {"labels", json::Object{{"pkg.velmora.io/package", owner}}}}},
        {"spec", json::Object{{"image", image}, {"desiredState", "Active"}, {"revision", 1}}}};
    (void)store_.create(r, "", obj);
    // Holds copies of the resource and the name, because the delayed call runs on the loop's
    // thread after this function has returned.
    auto status = [this, r, rev](bool ok) {
      (void)store_.patch(r, "", rev,
                         {.type = kubeclient::PatchType::kMerge,
                          .data = *json::encode(json::Object{
                              {"status", json::Object{{"conditions", json::Array{condition("Healthy", ok)}}}}})},
                         "status");
    };
    status(healthy_now);
    if (!healthy_now) later(pm.healthy_after, [status] { status(true); });
  };

  // The hash covers the whole reference, so moving from tag v1 to v2 gives a new revision, while
  // the same reference finds the old one.
  std::string rev = name + "-" + short_hash(package);
  ensure_revision(res("configurationrevisions"), rev, package, name);
  (void)store_.patch(res("configurations"), "", name,
                     {.type = kubeclient::PatchType::kMerge,
                      .data = *json::encode(json::Object{{"status", json::Object{{"currentRevision", rev}}}})},
                     "status");

  json::Array deps;
  json::Array entries;
  // Indexing adds an empty list for an unknown source, but only to the local copy of the settings.
  for (const auto& d : pm.dependencies[source]) {
    deps.emplace_back(json::Object{{"package", d.package}, {"constraints", d.constraints}, {"type", d.type}});
    // Takes the last path segment in lower case: "reg/acme/Provider-X" gives "provider-x-" and 12
    // hex digits. Without a slash, npos + 1 wraps to 0 and the whole name is used.
    std::string dep_name = lower(d.package.substr(d.package.rfind('/') + 1)) + "-" + short_hash(d.package + d.version);
    entries.emplace_back(json::Object{{"name", dep_name}, {"type", d.type}, {"source", d.package},
                                      {"version", d.version}, {"dependencies", json::Array{}}});
    // A type other than Function or Configuration counts as a provider.
    std::string plural = d.type == "Function" ? "functionrevisions"
                         : d.type == "Configuration" ? "configurationrevisions" : "providerrevisions";
    ensure_revision(res(plural.c_str()), dep_name, d.package + ":" + d.version, dep_name);
  }
  entries.emplace_back(json::Object{{"name", rev}, {"type", "Configuration"}, {"source", source},
                                    {"version", version}, {"dependencies", std::move(deps)}});

  APIResource locks = res("locks", "v1beta1");
  auto lock = store_.get(locks, "", "lock");
  // Moving the value out leaves lock itself engaged, so the test at the end still tells an update
  // from a create.
  json::Value obj = lock ? std::move(*lock)
                         : json::Value(json::Object{{"apiVersion", "pkg.velmora.io/v1beta1"},
                                                    {"kind", "Lock"},
                                                    {"metadata", json::Object{{"name", "lock"}}}});
  json::Array packages;
  if (const auto* p = obj.find("packages"); p && p->is_array()) packages = p->as_array();
  for (auto& e : entries) {
    // Copied before e is moved into the list below.
    std::string n = text(e, {"name"}), s = text(e, {"source"});
    std::erase_if(packages, [&](const json::Value& old) {
      // An entry replaces the one of the same name. A new version of a configuration has a
      // different hash and so a different name, which is why its source is compared too: v2 of a
      // repository pushes out v1, while entries from other sources stay.
      return text(old, {"name"}) == n || (text(e, {"type"}) == "Configuration" && text(old, {"source"}) == s);
    });
    packages.push_back(std::move(e));
  }
  obj.as_object().set("packages", std::move(packages));
  if (lock) (void)store_.update(locks, "", std::move(obj), "");
  else (void)store_.create(locks, "", std::move(obj));
}

}  // namespace velmora::standin
