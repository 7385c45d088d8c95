/*
 * Installs a chart's objects through the cluster client in three stages that the caller runs in
 * order. Custom kinds are created and waited for first, since the later stage has to look up each
 * object's kind to learn whether it is namespaced. The manifests are then applied one by one, and
 * the objects that come back are what the final wait polls. That wait judges each fresh read with
 * a per-kind readiness test. Both waits last as long as the context does, and a failure leaves
 * earlier changes in the cluster.
 */
#include "internal/project/helm/apply.h"

#include "platform/ctx/sleep.h"
#include "platform/kubeclient/status.h"
#include "platform/yaml/reader.h"

namespace velmora::project::helm {
namespace {

using json::Value;

std::string text_of(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* f = kube::nested_field(v, path);
  return f && f->is_string() ? f->as_string() : "";
}
// A missing or non-numeric field gives dflt. Status counters use 0, so a status not yet filled in
// reads as nothing running, while spec.replicas uses 1, the Kubernetes default.
std::int64_t int_of(const Value& v, std::initializer_list<std::string_view> path,
                    std::int64_t dflt = 0) {
  const Value* f = kube::nested_field(v, path);
  return f && f->is_number() ? static_cast<std::int64_t>(f->as_number()) : dflt;
}

// The first condition of the given type decides. A missing list, a missing type and a status of
// "Unknown" count as false.
bool condition_true(const Value& v, std::string_view type) {
  const Value* conds = kube::nested_field(v, {"status", "conditions"});
  if (!conds || !conds->is_array()) return false;
  for (const auto& c : conds->as_array()) {
    if (text_of(c, {"type"}) == type) return text_of(c, {"status"}) == "True";
  }
  return false;
}

// A rolling update's maxUnavailable as a count of `replicas` (a percentage
// rounds down, as the workload controllers round it).
std::int64_t max_unavailable(const Value& v, std::initializer_list<std::string_view> path,
                             std::int64_t replicas) {
  const Value* f = kube::nested_field(v, path);
  // An unset field means the Kubernetes default of 25%, rounded down: 10 replicas allow 2 to be
  // missing, 3 replicas allow none.
  if (!f) return replicas / 4;
  if (f->is_number()) return static_cast<std::int64_t>(f->as_number());
  if (f->is_string() && f->as_string().ends_with('%')) {
    // stoll stops at the percent sign, so "25%" of 10 replicas is 10 * 25 / 100 = 2.
    return replicas * std::stoll(f->as_string()) / 100;
  }
  return 0;
}

}  // namespace

bool is_ready(const kube::Unstructured& object) {
  const Value& v = object.value();
  const std::string kind = object.get_kind();
  // Until the controller has seen the latest spec, the status counters describe the previous one.
  // Without this test an upgrade could look finished before it began.
  auto observed = [&] {
    return int_of(v, {"status", "observedGeneration"}) >= object.get_generation();
  };
  // Updated replicas must reach the full count, but available ones may fall short by
  // maxUnavailable. With 10 replicas and the default that means 10 updated and 8 available.
  if (kind == "Deployment") {
    std::int64_t replicas = int_of(v, {"spec", "replicas"}, 1);
    return observed() && int_of(v, {"status", "updatedReplicas"}) >= replicas &&
           int_of(v, {"status", "availableReplicas"}) >=
               replicas - max_unavailable(
                              v, {"spec", "strategy", "rollingUpdate", "maxUnavailable"}, replicas);
  }
  // No shortfall is allowed here: with 3 replicas, 3 must be ready and 3 updated.
  if (kind == "StatefulSet") {
    std::int64_t replicas = int_of(v, {"spec", "replicas"}, 1);
    return observed() && int_of(v, {"status", "readyReplicas"}) >= replicas &&
           int_of(v, {"status", "updatedReplicas"}) >= replicas;
  }
  // The target comes from the status, as it depends on how many nodes match. When no node does, it
  // is 0 and the set is ready once its generation has been observed.
  if (kind == "DaemonSet") {
    std::int64_t desired = int_of(v, {"status", "desiredNumberScheduled"});
    return observed() && int_of(v, {"status", "updatedNumberScheduled"}) >= desired &&
           int_of(v, {"status", "numberReady"}) >=
               desired -
                   max_unavailable(v, {"spec", "updateStrategy", "rollingUpdate", "maxUnavailable"},
                                   desired);
  }
  // A pod that ran to its end is no longer Ready, so the Succeeded phase is accepted too.
  if (kind == "Pod")
    return condition_true(v, "Ready") || text_of(v, {"status", "phase"}) == "Succeeded";
  if (kind == "PersistentVolumeClaim") return text_of(v, {"status", "phase"}) == "Bound";
  if (kind == "Job") return condition_true(v, "Complete");
  if (kind == "Service" && text_of(v, {"spec", "type"}) == "LoadBalancer") {
    const Value* ingress = kube::nested_field(v, {"status", "loadBalancer", "ingress"});
    return ingress && ingress->is_array() && !ingress->as_array().empty();
  }
  return true;
}

// Creates the definitions from all files before waiting for the first, so the server can process
// them side by side. One that already exists is left as it is, yet its kind is still waited for.
Result<void> install_crds(const Ctx& ctx, kubeclient::Client& client, const Chart& chart) {
  std::vector<kube::GroupKind> kinds;
  for (const auto& file : chart.crds) {
    auto docs = yaml::parse_stream(file.data);
    if (!docs) return wrap(std::move(docs).error(), "reading CRDs from " + file.name);
    for (auto& doc : *docs) {
      // Empty documents, as between two separators, hold no object.
      if (doc.is_null()) continue;
      auto crd = kube::Unstructured::from_value(std::move(doc));
      if (!crd) return wrap(std::move(crd).error(), "reading CRDs from " + file.name);
      auto made = client.create(ctx, *crd);
      if (!made && !kubeclient::is_already_exists(made.error())) {
        return wrap(std::move(made).error(),
                    "installing CRD " + crd->get_name() + " from " + file.name);
      }
      kinds.push_back({text_of(crd->value(), {"spec", "group"}),
                       text_of(crd->value(), {"spec", "names", "kind"})});
    }
  }
  for (const auto& gk : kinds) {
    while (true) {
      // The mapper is reset before each try so that the lookup doesn't answer from what it learned
      // before the kind was served.
      client.rest_mapper().reset();
      auto m = client.rest_mapper().rest_mapping(ctx, gk);
      if (m) break;
      // Only "no such kind" is worth another try; other errors end the wait at once.
      if (!kubeclient::is_no_match(m.error()))
        return wrap(std::move(m).error(), "waiting for CRD of " + gk.to_string());
      if (!sleep_for(ctx, std::chrono::milliseconds(200))) {
        return fail(Code::kDeadlineExceeded,
                    "timed out waiting for the CRD of " + gk.to_string() + " to be served");
      }
    }
  }
  return {};
}

// Stops at the first failure, and objects applied before it stay in the cluster.
Result<std::vector<kube::Unstructured>> apply_manifests(const Ctx& ctx, kubeclient::Client& client,
                                                        const std::vector<Manifest>& manifests,
                                                        const std::string& release,
                                                        const std::string& ns) {
  std::vector<kube::Unstructured> applied;
  for (const auto& m : manifests) {
    auto object = kube::Unstructured::from_value(m.object);
    if (!object) return wrap(std::move(object).error(), m.source);
    if (object->get_kind().empty() || object->get_api_version().empty()) {
      return fail(Code::kInvalidArgument, m.source + ": a manifest without apiVersion or kind");
    }
    auto namespaced = kubeclient::is_namespaced(ctx, client, object->group_version_kind());
    if (!namespaced)
      return wrap(std::move(namespaced).error(), m.source + ": " + object->get_kind());
    // Cluster-scoped objects must not carry a namespace, so the default goes only to namespaced
    // ones, and a namespace set in the manifest wins.
    if (*namespaced && object->get_namespace().empty()) object->set_namespace(ns);
    // Labels and annotations are read, extended and written back, so the chart's own entries
    // survive; the ownership keys replace existing values.
    auto labels = object->get_labels();
    labels["app.kubernetes.io/managed-by"] = "Helm";
    object->set_labels(labels);
    auto annotations = object->get_annotations();
    annotations["meta.helm.sh/release-name"] = release;
    annotations["meta.helm.sh/release-namespace"] = ns;
    object->set_annotations(annotations);
    // Force takes over fields that another field manager owns instead of failing with a conflict.
    auto r =
        client.apply(ctx, *object, {.field_manager = std::string(kFieldManager), .force = true});
    if (!r) {
      return wrap(std::move(r).error(),
                  "applying " + object->get_kind() + " " +
                      (object->get_namespace().empty() ? "" : object->get_namespace() + "/") +
                      object->get_name());
    }
    applied.push_back(std::move(*r));
  }
  return applied;
}

Result<void> wait_ready(const Ctx& ctx, kubeclient::Client& client,
                        const std::vector<kube::Unstructured>& objects,
                        std::chrono::milliseconds interval) {
  std::vector<const kube::Unstructured*> pending;
  // Holds pointers into the caller's vector, which must stay alive and unchanged during the wait.
  for (const auto& o : objects) pending.push_back(&o);
  while (true) {
    std::vector<const kube::Unstructured*> still;
    for (const auto* o : pending) {
      auto now = client.get(ctx, o->group_version_kind(), {o->get_namespace(), o->get_name()});
      // A read that fails because the context ended is not reported here. The object stays
      // pending, so the timeout message below can name it.
      if (!now && !ctx.expired() && !ctx.cancelled()) {
        return wrap(std::move(now).error(), "waiting for " + o->get_kind() + " " + o->get_name());
      }
      if (!now || !is_ready(*now)) still.push_back(o);
    }
    // An empty list of objects succeeds on the first pass. An object found ready leaves the list
    // and is not read again.
    if (still.empty()) return {};
    pending = std::move(still);
    if (!sleep_for(ctx, interval)) {
      std::string names;
      for (const auto* o : pending)
        names += (names.empty() ? "" : ", ") + o->get_kind() + " " + o->get_name();
      return fail(Code::kDeadlineExceeded,
                  "timed out waiting for the condition: not ready: " + names);
    }
  }
}

}  // namespace velmora::project::helm
