/*
 * Finds the product's pods in one namespace by their labels, adds up what their containers use
 * according to the metrics API, and prints the result. show_top drives it: it loads the
 * kubeconfig, makes a client, has fetch_top_metrics build the rows, and renders them into a string
 * that is written in one go. The rows start with zero usage from get_velmora_pods and are filled
 * in afterwards. Sums are kept as whole nano-units, and rounding happens when a quantity is turned
 * into text.
 */
#include "internal/top/top.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <ostream>

#include "platform/fs/filesystem.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/tabwriter/tabwriter.h"

namespace velmora::internal::top {
namespace {

const kube::GroupVersionKind kPod{"", "v1", "Pod"};
// The kind is PodMetrics but its resource is called "pods", so the mapping is spelled out below
// instead of being derived from the kind.
const kube::GroupVersionKind kPodMetrics{"metrics.k8s.io", "v1beta1", "PodMetrics"};
// The metrics API's place is fixed, as a typed client of it has it: asked
// there even when discovery does not list the group.
const kubeclient::RESTMapping kPodMetricsMapping{
    .resource = {"metrics.k8s.io", "v1beta1", "pods"}, .gvk = kPodMetrics, .namespaced = true};

using Wide = kube::QuantityMantissa;

// A quantity as a signed count of nano-units; every parsed quantity is a whole
// number of them. Saturates far beyond any usage a cluster reports.
struct Nanos {
  // The sign is kept apart from the magnitude, so add() compares magnitudes and subtracts the
  // smaller from the larger.
  bool negative = false;
  Wide magnitude = 0;
};

// Multiplies the mantissa by ten for each step its exponent lies above -9. A mantissa of 155 with
// exponent -3 has a shift of 6 and becomes 155,000,000.
Nanos nanos_of(const kube::Quantity& q) {
  Wide m = q.mantissa();
  const std::int32_t shift = q.exponent() + 9;  // >= 0: quantities keep at most nine decimals
  // The largest magnitude that can take another factor of ten. Above it the loop stops early, so a
  // huge mantissa does not wrap around in the multiplication.
  constexpr Wide kMax = std::numeric_limits<Wide>::max() / 10;
  for (std::int32_t i = 0; i < shift && m <= kMax; ++i) m *= 10;
  return {q.negative(), m};
}

// Adds exactly, without rounding. Equal signs add the magnitudes; otherwise the larger magnitude
// gives the sign, so 5 and -2 nano-units make 3. The result takes the format of `a`, which in the
// calls here is the running total.
kube::Quantity add(const kube::Quantity& a, const kube::Quantity& b) {
  Nanos x = nanos_of(a), y = nanos_of(b);
  Nanos sum;
  if (x.negative == y.negative) {
    sum = {x.negative, x.magnitude + y.magnitude};
  } else if (x.magnitude >= y.magnitude) {
    sum = {x.negative, x.magnitude - y.magnitude};
  } else {
    sum = {y.negative, y.magnitude - x.magnitude};
  }
  // Without the zero test, -1 plus 1 would come out as a negative zero, because on equal
  // magnitudes the sign is taken from `a`.
  return kube::Quantity::from_parts(sum.negative && sum.magnitude != 0, sum.magnitude, -9,
                                    a.format());
}

// The usage of one resource ("cpu", "memory") of a container of a PodMetrics,
// zero when absent.
Result<kube::Quantity> usage_of(const json::Value& container, std::string_view resource) {
  const json::Value* v = kube::nested_field(container, {"usage", resource});
  if (!v) return kube::Quantity{};
  kube::Quantity q;
  // A value that is present but unreadable is an error, not zero: it makes fetch_top_metrics fail
  // as a whole.
  if (auto r = q.read_json(*v); !r) return std::unexpected(std::move(r).error());
  return q;
}

// Part of a millicore counts as a whole one: 0.0001 cores, a tenth of a millicore, prints as 1m,
// so a small usage does not look like none.
std::string cpu_text(const kube::Quantity& q) { return std::to_string(q.milli_value()) + "m"; }
// The integer division drops the part below a whole MiB: 1.5Mi is 1572864 bytes, and 1572864 /
// 1048576 gives 1.
std::string memory_text(const kube::Quantity& q) {
  return std::to_string(q.value() / (1024 * 1024)) + "Mi";
}

// Serves the debug log. It is called before the metrics are added, so the usages logged there are
// still zero.
json::Value rows_json(const std::vector<TopMetrics>& rows) {
  json::Array out;
  for (const TopMetrics& r : rows) {
    out.emplace_back(json::Object{{"PodType", r.pod_type},
                                  {"PodName", r.pod_name},
                                  {"PodNamespace", r.pod_namespace},
                                  {"CPUUsage", r.cpu_usage.to_json()},
                                  {"MemoryUsage", r.memory_usage.to_json()}});
  }
  return out;
}

// Writes `text` to the stream, failing as the stream does.
Result<void> write_out(std::ostream& out, std::string_view text) {
  out << text;
  // Flushed before the check, because a buffered stream may notice a failed write no sooner than
  // that.
  out.flush();
  if (!out) return fail(Code::kUnavailable, "writing to standard output failed");
  return {};
}

}  // namespace

std::vector<TopMetrics> get_velmora_pods(const std::vector<kube::Unstructured>& pods) {
  std::vector<TopMetrics> rows;
  for (const kube::Unstructured& pod : pods) {
    const json::Value* labels = kube::nested_field(pod.value(), {"metadata", "labels"});
    if (!labels || !labels->is_object()) continue;
    // The optional tells "no label decided" apart from an empty type, which a key ending right
    // after the slash would give; such a pod still gets a row.
    std::optional<std::string> type;
    for (const auto& [key, value] : labels->as_object()) {
      if (key.starts_with("pkg.velmora.io/")) {
        std::string candidate = key.substr(key.find('/') + 1);
        // Goes on to the next label, so a later one can still decide. A pod whose sole package
        // label is the revision gets no row.
        if (candidate == "revision") continue;
        type = std::move(candidate);
        break;
      }
      // Here the value matters too, unlike for the package labels above, where the key alone gives
      // the type.
      if (key == "app.kubernetes.io/part-of" && value.is_string() &&
          value.as_string() == "velmora") {
        type = "velmora";
        break;
      }
    }
    if (type) {
      rows.push_back({.pod_type = std::move(*type), .pod_name = pod.get_name(),
                      .pod_namespace = pod.get_namespace()});
    }
  }
  return rows;
}

Result<std::vector<TopMetrics>> fetch_top_metrics(const Ctx& ctx, kubeclient::Client& kube,
                                                  const std::string& ns, log::Logger& logger) {
  auto pods = kube.list(ctx, kPod, {.namespace_ = ns});
  if (!pods) return wrap(std::move(pods).error(), "could not fetch pods");
  std::vector<TopMetrics> rows = get_velmora_pods(pods->items);
  logger.debug("Fetched all Velmora pods", {{"pods", rows_json(rows)}, {"namespace", ns}});
  // Returns before the metrics API is asked, so a namespace without such pods succeeds even where
  // no metrics are served.
  if (rows.empty()) return rows;
  kube.rest_mapper().add_known(kPodMetricsMapping);

  // One list brings the metrics of every pod of the namespace; a pod it lacks is
  // asked for by name, so that what the server says about it is what the user reads.
  // (Asking for each pod by name spends the client's request budget at once: a
  // few dozen pods would wait seconds for it.)
  std::map<std::string, kube::Unstructured> listed;
  // A failed list is not reported: `listed` stays empty and each row below falls back to a read by
  // name, whose error is the one returned.
  if (auto all = kube.list(ctx, kPodMetrics, {.namespace_ = ns})) {
    for (kube::Unstructured& m : all->items) {
      // The name is taken out first, since `m` is moved into the map in the next statement.
      std::string name = m.get_name();
      listed.emplace(std::move(name), std::move(m));
    }
  }
  for (TopMetrics& row : rows) {
    // The lambda gathers the different failures of one row into a single result, so the long
    // message is wrapped around them in one place.
    Result<void> added = [&]() -> Result<void> {
      // A placeholder to start from; both branches below overwrite it before it is read.
      Result<kube::Unstructured> metrics = std::unexpected(Error(Code::kNotFound, ""));
      if (auto it = listed.find(row.pod_name); it != listed.end()) {
        metrics = std::move(it->second);
      } else {
        metrics = kube.get(ctx, kPodMetrics, {row.pod_namespace, row.pod_name});
      }
      if (!metrics) return std::unexpected(std::move(metrics).error());
      const json::Value* containers = kube::nested_field(metrics->value(), {"containers"});
      // Metrics without a container list are no error; the row keeps its zero usage.
      if (!containers || !containers->is_array()) return {};
      for (const json::Value& c : containers->as_array()) {
        auto cpu = usage_of(c, "cpu");
        if (!cpu) return std::unexpected(std::move(cpu).error());
        auto memory = usage_of(c, "memory");
        if (!memory) return std::unexpected(std::move(memory).error());
        row.cpu_usage = add(row.cpu_usage, *cpu);
        row.memory_usage = add(row.memory_usage, *memory);
      }
      return {};
    }();
    // The first row that fails ends the fetch, and no partial rows are returned.
    if (!added) {
      return wrap(std::move(added).error(),
                  "error adding metrics to pod, check if metrics-server is running or wait until "
                  "metrics are available for the pod");
    }
  }
  logger.debug("Added metrics to Velmora pods");
  std::sort(rows.begin(), rows.end(), [](const TopMetrics& a, const TopMetrics& b) {
    if (a.pod_type != b.pod_type) return a.pod_type < b.pod_type;
    return a.pod_name < b.pod_name;
  });
  return rows;
}

// Cells are separated by tabs, and the writer pads each column to its widest cell plus three
// blanks: under "provider" the TYPE column is 8 + 3 = 11 wide. The last cell has no tab after it
// and so gets no padding. Column widths depend on later rows, so text can be held back until
// flush(), whose error is therefore returned. Rows are printed in the order given.
Result<void> print_pods_table(io::Writer& out, const std::vector<TopMetrics>& rows) {
  tabwriter::Writer tw(out, {.min_width = 6, .tab_width = 4, .padding = 3, .pad_char = ' '});
  if (auto r = tw.write("TYPE\tNAMESPACE\tNAME\tCPU(cores)\tMEMORY\n"); !r) {
    return wrap(std::move(r).error(), "cannot write header");
  }
  for (const TopMetrics& row : rows) {
    if (auto r = tw.write(row.pod_type + "\t" + row.pod_namespace + "\t" + row.pod_name + "\t" +
                          cpu_text(row.cpu_usage) + "\t" + memory_text(row.memory_usage) + "\n");
        !r) {
      return wrap(std::move(r).error(), "cannot write row");
    }
  }
  return tw.flush();
}

void print_pods_summary(io::Writer& out, const std::vector<TopMetrics>& rows) {
  std::map<std::string, int> per_type;
  // The totals add the exact usages and are rounded once at the end, so they can differ from the
  // sum of the printed rows: two pods of 1.5Mi show 1Mi each but total 3Mi.
  kube::Quantity cpu, memory;
  for (const TopMetrics& row : rows) {
    ++per_type[row.pod_type];
    cpu = add(cpu, row.cpu_usage);
    memory = add(memory, row.memory_usage);
  }
  std::string text = "Nr of Velmora pods: " + std::to_string(rows.size()) + "\n";
  for (const auto& [type, count] : per_type) {
    std::string title = type;
    // An empty type has no first character to change. The cast to unsigned char is needed because
    // toupper is undefined for negative char values.
    if (!title.empty())
      title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    text += title + ": " + std::to_string(count) + "\n";
  }
  text += "Memory: " + memory_text(memory) + "\n";
  text += "CPU(cores): " + cpu_text(cpu) + "\n";
  (void)out.write(text);
}

Result<void> show_top(const Ctx& run, std::ostream& out, const std::string& namespace_,
                      bool summary, const kubeclient::ClientMaker& make_client, log::Logger& log) {
  auto logger = log.with_values({{"cmd", "top"}});
  logger->debug("Tabwriter header created");
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, kubeclient::default_loading_rules(), {});
  if (!config) return wrap(std::move(config).error(), "failed to get kubeconfig");
  logger->debug("Found kubeconfig");
  // One client reaches every group, the metrics API's included.
  auto kube = make_client(config->rest);
  if (!kube) return wrap(std::move(kube).error(), "could not create the clientset for Kubernetes");
  logger->debug("Created clientset for Kubernetes");
  logger->debug("Created clientset for Metrics");

  auto rows = fetch_top_metrics(run, **kube, namespace_, *logger);
  if (!rows) return std::unexpected(std::move(rows).error());
  // Finding no pods is a normal outcome: the message goes to `out` and the call succeeds.
  if (rows->empty())
    return write_out(out, "No Velmora pods found in the namespace " + namespace_ + "\n");

  // Everything is rendered here first, so an error while building the table leaves `out`
  // untouched.
  std::string text;
  io::StringWriter w(text);
  if (summary) {
    print_pods_summary(w, *rows);
    logger->debug("Printed pods summary");
    // A blank line sets the summary apart from the table that follows.
    text += "\n";
  }
  if (auto r = print_pods_table(w, *rows); !r) {
    return wrap(std::move(r).error(), "error creating pods table");
  }
  if (auto r = write_out(out, text); !r)
    return wrap(std::move(r).error(), "error creating pods table");
  logger->debug("Printed pods as table");
  return {};
}

}  // namespace velmora::internal::top
