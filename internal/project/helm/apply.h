#pragma once

// Putting a rendered chart into a cluster: its CRDs first (created when
// missing, as chart tools do, and waited for until the server serves their
// kinds), then every manifest by server-side apply in install order, marked as
// the release's; and the wait until what was applied is ready.

#include <chrono>
#include <string>
#include <vector>

#include "internal/project/helm/chart.h"
#include "internal/project/helm/engine.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/client.h"

namespace velmora::project::helm {

inline constexpr std::string_view kFieldManager = "velmora-cli";

// Creates each CRD of the chart's crds/ directory that does not exist yet and
// waits until the server maps every kind they define. Fails naming the file.
Result<void> install_crds(const Ctx& ctx, kubeclient::Client& client, const Chart& chart);

// Applies the manifests in their order. A namespaced object without a
// namespace gets `ns`; every object gets the release's ownership label and
// annotations. Returns the objects as applied.
Result<std::vector<kube::Unstructured>> apply_manifests(const Ctx& ctx, kubeclient::Client& client,
                                                        const std::vector<Manifest>& manifests,
                                                        const std::string& release,
                                                        const std::string& ns);

// Whether an object as the server reports it is ready: Deployments, stateful
// sets and daemon sets rolled out with their replicas available, pods Ready,
// persistent volume claims Bound, LoadBalancer services with an address,
// jobs complete; other kinds are ready once they exist.
bool is_ready(const kube::Unstructured& object);

// Reads the objects again every `interval` until all are ready; fails with
// "timed out waiting for the condition" naming what was not ready when the
// context ends.
Result<void> wait_ready(const Ctx& ctx, kubeclient::Client& client,
                        const std::vector<kube::Unstructured>& objects,
                        std::chrono::milliseconds interval = std::chrono::seconds(2));

}  // namespace velmora::project::helm
