#pragma once

// The CPU and memory the product's pods in one namespace use, from the
// cluster's metrics API, as a table and optionally a summary.

#include <ostream>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/io/io.h"
#include "platform/kube/quantity.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/connect.h"
#include "platform/log/logger.h"

namespace velmora::internal::top {

// One row: a pod of the product and what its containers use together.
struct TopMetrics {
  std::string pod_type;  // "provider", "function", "velmora", ...
  std::string pod_name;
  std::string pod_namespace;
  kube::Quantity cpu_usage;
  kube::Quantity memory_usage;
};

// Connects to the cluster of the kubeconfig's current context (the client made
// by `make_client`) and writes the
// table of the product's pods in `ns` to `out`, after their summary when
// `summary` is set; "No Velmora pods found in the namespace %s\n" when there
// are none. Fails with "failed to get kubeconfig", "could not create the
// clientset for Kubernetes", the errors of fetch_top_metrics, or "error
// creating pods table" around a write error.
Result<void> show_top(const Ctx& ctx, std::ostream& out, const std::string& ns, bool summary,
                      const kubeclient::ClientMaker& make_client, log::Logger& logger);

// The product's pods among `pods`, in their order: a pod belongs when a label
// decides it, its labels taken in order: a key under "pkg.velmora.io/" gives
// the text after the "/" as the type (except "revision", which decides
// nothing), and "app.kubernetes.io/part-of" with the value "velmora" gives the
// type "velmora". Usage is left at zero.
std::vector<TopMetrics> get_velmora_pods(const std::vector<kube::Unstructured>& pods);

// The product's pods in `ns` with the usage the metrics API reports for each
// (from one list of the namespace's pod metrics; a pod missing there is asked
// for by name), sorted by type, then name. An empty list when there are none.
// The metrics API is asked at its fixed place when discovery does not list it
// (the mapping is added to `kube`'s mapper). Fails with
// "could not fetch pods" or "error adding metrics to pod, check if
// metrics-server is running or wait until metrics are available for the pod",
// each around the cause.
Result<std::vector<TopMetrics>> fetch_top_metrics(const Ctx& ctx, kubeclient::Client& kube,
                                                  const std::string& ns, log::Logger& logger);

// The table: TYPE, NAMESPACE, NAME, CPU(cores) (millicores rounded up, "m")
// and MEMORY (whole MiB, "Mi"). Fails with "cannot write header" or "cannot
// write row" around a write error, or with the flush's error.
Result<void> print_pods_table(io::Writer& out, const std::vector<TopMetrics>& rows);

// The number of pods, the number of each type (capitalised, types in byte
// order), and the memory and CPU totals. Write errors are ignored.
void print_pods_summary(io::Writer& out, const std::vector<TopMetrics>& rows);

}  // namespace velmora::internal::top
