/*
 * Fills a store with a fixed control plane: one deployment that carries the version, then a series
 * of pods, each stored twice, as a Pod and as a PodMetrics object of the same name. The four
 * resources are looked up first, then the namespace and the deployment are created, and after that
 * a local helper writes both objects of each pod and records its name. A failure to create the
 * deployment or a pod ends the seeding and is returned; whatever was created before it stays in
 * the store.
 */
#include "test/standin/kinds/control_plane.h"

#include <cstdio>

#include "platform/json/parse.h"

namespace velmora::standin::kinds {
namespace {

// Only pod_metrics reads cpu and memory. Both are Kubernetes quantity strings: 120m is 0.12 of a
// core, and 512Ki is half of 1Mi.
struct Container {
  std::string name, cpu, memory;
};

json::Value labels_of(const std::vector<std::pair<std::string, std::string>>& labels) {
  json::Object o;
  for (const auto& [k, v] : labels) o.set(k, v);
  return o;
}

// The image comes from the container's name, so "core" runs example.org/core:v1 whatever version
// is seeded. The version is found only on the deployment.
json::Value pod(const std::string& name, const json::Value& labels,
                const std::vector<Container>& containers) {
  json::Array specs;
  for (const Container& c : containers) {
    specs.emplace_back(json::Object{{"name", c.name}, {"image", "example.org/" + c.name + ":v1"}});
  }
  return json::Object{{"apiVersion", "v1"},
                      {"kind", "Pod"},
                      {"metadata", json::Object{{"name", name}, {"labels", labels}}},
                      {"spec", json::Object{{"containers", std::move(specs)}}},
                      {"status", json::Object{{"phase", "Running"}}}};
}

// The metrics carry no labels, so a reader that selects pods by label has to match usage to them
// by name. Timestamp and window are constants and don't vary between runs.
json::Value pod_metrics(const std::string& name, const std::vector<Container>& containers) {
  json::Array usage;
  for (const Container& c : containers) {
    usage.emplace_back(json::Object{
        {"name", c.name}, {"usage", json::Object{{"cpu", c.cpu}, {"memory", c.memory}}}});
  }
  return json::Object{{"apiVersion", "metrics.k8s.io/v1beta1"},
                      {"kind", "PodMetrics"},
                      {"metadata", json::Object{{"name", name}}},
                      {"timestamp", "2025-01-01T00:00:00Z"},
                      {"window", "30s"},
                      {"containers", std::move(usage)}};
}

}  // namespace

Result<ControlPlane> seed_control_plane(kubeclient::Store& store, const std::string& ns,
                                        const std::string& version, int providers) {
  auto namespaces = store.resource({"", "v1", "namespaces"});
  auto pods = store.resource({"", "v1", "pods"});
  auto metrics = store.resource({"metrics.k8s.io", "v1beta1", "pods"});
  auto deployments = store.resource({"apps", "v1", "deployments"});
  // Checked before the first create, so a store that lacks one of these resources is left
  // unchanged.
  if (!namespaces || !pods || !metrics || !deployments) {
    return fail(Code::kNotFound, "the store serves no pods, pod metrics or deployments");
  }
  (void)store.create(*namespaces, "", json::Object{{"metadata", json::Object{{"name", ns}}}});

  ControlPlane made{.namespace_ = ns, .version = version};
  // The name is recorded only after both creates succeed, so every entry in made.pods has its
  // metrics too.
  auto add = [&](const std::string& name, const json::Value& labels,
                 const std::vector<Container>& containers) -> Result<void> {
    if (auto r = store.create(*pods, ns, pod(name, labels, containers)); !r) {
      return std::unexpected(std::move(r).error());
    }
    if (auto r = store.create(*metrics, ns, pod_metrics(name, containers)); !r) {
      return std::unexpected(std::move(r).error());
    }
    made.pods.push_back(name);
    return {};
  };

  // The version is pasted into the JSON text as it is, in the label and in the image tag, so it
  // must hold nothing that a JSON string has to escape, such as a quote or a backslash.
  auto core = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"name":"velmora","labels":{"app":"velmora","app.kubernetes.io/version":")" +
                          version + R"("}},
    "spec":{"selector":{"matchLabels":{"app":"velmora"}},
      "template":{"metadata":{"labels":{"app":"velmora"}},
        "spec":{"containers":[{"name":"core","image":"xpkg.velmora.io/velmora/core:)" +
                          version + R"("}]}}}})");
  if (!core) return std::unexpected(std::move(core).error());
  if (auto r = store.create(*deployments, ns, std::move(*core)); !r) {
    return std::unexpected(std::move(r).error());
  }

  // Two containers with different memory units: a correct sum for this pod is 155m of CPU and
  // 1536Ki of memory.
  if (auto r = add("velmora-7d9c5b8f6-x2kqp",
                   labels_of({{"app", "velmora"}, {"app.kubernetes.io/part-of", "velmora"}}),
                   {{"core", "120m", "1Mi"}, {"init-helper", "35m", "512Ki"}});
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = add("velmora-rbac-manager-5c6f4d7b9-9wz4m",
                   labels_of({{"app", "velmora-rbac-manager"}, {"app.kubernetes.io/part-of", "velmora"}}),
                   {{"rbac-manager", "5m", "20Mi"}});
      !r) {
    return std::unexpected(std::move(r).error());
  }
  // With providers at zero or below, no provider pod is made and the other pods are unaffected.
  for (int i = 0; i < providers; ++i) {
    char name[64];
    // The fixed text is 42 characters and a non-negative int adds at most ten digits, so the name
    // fits the buffer without being cut.
    std::snprintf(name, sizeof name, "provider-nop-%d-8a1f2c3d4e5b-6f7c8d9b5-q4r7t", i);
    const std::string revision = "provider-nop-" + std::to_string(i) + "-8a1f2c3d4e5b";
    if (auto r = add(name,
                     labels_of({{"pkg.velmora.io/provider", "provider-nop-" + std::to_string(i)},
                                {"pkg.velmora.io/revision", revision}}),
                     {{"package-runtime", "250m", "64Mi"}});
        !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  if (auto r = add("function-patch-2b3c4d5e6f7a-7c8d9b5f6-m3n8p",
                   labels_of({{"pkg.velmora.io/function", "function-patch"},
                              {"pkg.velmora.io/revision", "function-patch-2b3c4d5e6f7a"}}),
                   {{"package-runtime", "1m", "10Mi"}});
      !r) {
    return std::unexpected(std::move(r).error());
  }
  // Has a revision label but neither a provider nor a function label, so selecting on the revision
  // label alone would wrongly count it.
  if (auto r = add("revision-only-0", labels_of({{"pkg.velmora.io/revision", "orphan-1a2b3c"}}),
                   {{"main", "2m", "2Mi"}});
      !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = add("nginx-0", labels_of({{"app", "nginx"}}), {{"nginx", "3m", "3Mi"}}); !r) {
    return std::unexpected(std::move(r).error());
  }
  return made;
}

}  // namespace velmora::standin::kinds
