#pragma once

// What an installation of the product leaves in its namespace, as a cluster
// serves it: the core deployment and its pods, package runtime pods, pods of
// other software, and the metrics API's usage for every pod. For the commands
// that read pod usage and the installed version, and for their benchmarks.

#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/kubeclient/store.h"

namespace velmora::standin::kinds {

struct ControlPlane {
  std::string namespace_;
  std::string version;              // what the core deployment's version label says
  std::vector<std::string> pods;    // every pod made, in the order made
};

// In namespace `ns` (created when missing):
//   deployment "velmora" (labels app=velmora, app.kubernetes.io/version=`version`,
//   image xpkg.velmora.io/velmora/core:`version`) and its pod, labelled
//   app.kubernetes.io/part-of=velmora, with two containers (120m and 35m of
//   CPU, 1Mi and 512Ki of memory);
//   the rbac manager's pod (part-of=velmora, 5m, 20Mi);
//   `providers` provider pods "provider-nop-<i>-..." (labels
//   pkg.velmora.io/provider and pkg.velmora.io/revision; 250m, 64Mi each);
//   a function pod "function-patch-..." (pkg.velmora.io/function; 1m, 10Mi);
//   a pod labelled only with pkg.velmora.io/revision, and a pod of another
//   application (app=nginx), which are not the product's;
//   PodMetrics of metrics.k8s.io/v1beta1 for every pod.
Result<ControlPlane> seed_control_plane(kubeclient::Store& store, const std::string& ns,
                                        const std::string& version = "2.3.0", int providers = 1);

}  // namespace velmora::standin::kinds
