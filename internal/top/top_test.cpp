// cluster top without a cluster: which pods are the product's, the usage sums
// over the in-memory client, and the table and summary bytes.

#include <gtest/gtest.h>

#include "internal/top/top.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/memory.h"
#include "test/standin/kinds/control_plane.h"

namespace velmora::internal::top {
namespace {

// `labels_json` is pasted in as it stands, so it must be the text of a whole JSON value, and its
// keys reach the parser in the order the test wrote them. The name is not escaped either.
kube::Unstructured pod(const std::string& name, const std::string& labels_json) {
  auto v = json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + name +
                       R"(","namespace":"ns","labels":)" + labels_json + "}}");
  EXPECT_TRUE(v) << v.error().text();
  return *kube::Unstructured::from_value(std::move(*v));
}

// For literals known to parse: the result is dereferenced without a check.
kube::Quantity q(std::string_view text) { return *kube::Quantity::parse(text); }

// Two pairs of cases hold the same labels in swapped order. With the revision label the answer
// stays "provider" both ways, since that label decides nothing; with the part-of label the first
// one wins, giving "velmora" or "provider". This relies on the parsed object keeping the written
// order instead of sorting its keys.
TEST(GetVelmoraPods, ALabelDecidesInTheOrderTheLabelsCome) {
  struct Case {
    std::string labels;
    std::string want;  // the type, or empty when the pod is not the product's
  };
  const Case cases[] = {
      {R"({"pkg.velmora.io/provider":"provider-nop"})", "provider"},
      {R"({"pkg.velmora.io/revision":"r-1","pkg.velmora.io/provider":"p"})", "provider"},
      {R"({"pkg.velmora.io/provider":"p","pkg.velmora.io/revision":"r-1"})", "provider"},
      {R"({"pkg.velmora.io/revision":"r-1"})", ""},
      {R"({"pkg.velmora.io/function":"f"})", "function"},
      {R"({"pkg.velmora.io/a/b":"x"})", "a/b"},  // the text after the first "/"
      {R"({"app.kubernetes.io/part-of":"velmora"})", "velmora"},
      {R"({"app.kubernetes.io/part-of":"other"})", ""},
      {R"({"app.kubernetes.io/part-of":"velmora","pkg.velmora.io/provider":"p"})", "velmora"},
      {R"({"pkg.velmora.io/provider":"p","app.kubernetes.io/part-of":"velmora"})", "provider"},
      {R"({"app":"velmora"})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    auto rows = get_velmora_pods({pod("p1", c.labels)});
    if (c.want.empty()) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].pod_type, c.want);
    EXPECT_EQ(rows[0].pod_name, "p1");
    EXPECT_EQ(rows[0].pod_namespace, "ns");
  }
  // A pod with no labels field at all takes a different path from the `{}` case above: the lookup
  // itself finds nothing, whereas an empty object is walked without a match.
  auto none = get_velmora_pods({*kube::Unstructured::from_value(
      *json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"bare"}})"))});
  EXPECT_TRUE(none.empty());
}

// Gives each test its own seeded store and a client over it, so a test may remove objects without
// affecting the others.
class FetchTopMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seeded = standin::kinds::seed_control_plane(store_, "velmora-system", "2.3.0", 2);
    ASSERT_TRUE(seeded) << seeded.error().text();
  }
  kubeclient::Store store_{kubeclient::builtin_resources()};
  // Must stay declared after store_: members are initialised in declaration order, and the client
  // is built from the store.
  std::unique_ptr<kubeclient::Client> kube_ = kubeclient::new_store_client(store_);
  std::shared_ptr<log::Logger> logger_ = log::new_nop_logger();
};

// The names are compared as a list, which checks in one step both which pods were picked and how
// they are sorted: by type first, then by name within a type.
TEST_F(FetchTopMetrics, SumsTheContainersOfEachPodInTypeAndNameOrder) {
  auto rows = fetch_top_metrics(Ctx{}, *kube_, "velmora-system", *logger_);
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> names;
  for (const TopMetrics& r : *rows) names.push_back(r.pod_type + " " + r.pod_name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "function function-patch-2b3c4d5e6f7a-7c8d9b5f6-m3n8p",
                       "provider provider-nop-0-8a1f2c3d4e5b-6f7c8d9b5-q4r7t",
                       "provider provider-nop-1-8a1f2c3d4e5b-6f7c8d9b5-q4r7t",
                       "velmora velmora-7d9c5b8f6-x2kqp",
                       "velmora velmora-rbac-manager-5c6f4d7b9-9wz4m"}));
  // Index 3 is the first "velmora" row in the order checked above.
  const TopMetrics& core = (*rows)[3];
  // The sum was built in nano-units, 155,000,000 of them, while the expected quantity comes from
  // text, so the comparison has to hold by value.
  EXPECT_EQ(core.cpu_usage, q("155m"));          // 120m + 35m
  // In bytes, 1048576 + 524288 = 1572864.
  EXPECT_EQ(core.memory_usage, q("1572864"));    // 1Mi + 512Ki
  // A namespace without matching pods gives an empty list, not an error.
  EXPECT_TRUE(fetch_top_metrics(Ctx{}, *kube_, "default", *logger_)->empty());
}

TEST_F(FetchTopMetrics, APodWithoutMetricsFailsTheWhole) {
  auto metrics = store_.resource({"metrics.k8s.io", "v1beta1", "pods"});
  // Removes the pod's metrics and leaves the pod itself, so the row is still built. The list then
  // lacks the name, and the read by name that follows gives the "not found" at the end of the
  // expected text.
  ASSERT_TRUE(store_.remove(*metrics, "velmora-system", "velmora-7d9c5b8f6-x2kqp"));
  auto rows = fetch_top_metrics(Ctx{}, *kube_, "velmora-system", *logger_);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(),
            "error adding metrics to pod, check if metrics-server is running or wait until metrics "
            "are available for the pod: pods.metrics.k8s.io \"velmora-7d9c5b8f6-x2kqp\" not "
            "found");
}

// The store's client, except that listing pod metrics is refused, as a
// cluster's access rules may refuse it while allowing reads by name.
class NoMetricsList final : public kubeclient::Client {
 public:
  // Keeps a reference, so the wrapped client must outlive this one.
  explicit NoMetricsList(kubeclient::Client& next) : next_(next) {}
  Result<kube::Unstructured> get(const Ctx& c, const kube::GroupVersionKind& g,
                                 const kubeclient::ObjectKey& k) override {
    return next_.get(c, g, k);
  }
  Result<kubeclient::UnstructuredList> list(const Ctx& c, const kube::GroupVersionKind& g,
                                            const kubeclient::ListOptions& o) override {
    // Refuses by group, so the list of the pods themselves still goes through; if that failed as
    // well, the fetch would stop at "could not fetch pods" and not reach the fallback.
    if (g.group == "metrics.k8s.io") return fail(Code::kPermissionDenied, "forbidden");
    return next_.list(c, g, o);
  }
  Result<kube::Unstructured> create(const Ctx& c, const kube::Unstructured& o,
                                    const kubeclient::WriteOptions& w) override {
    return next_.create(c, o, w);
  }
  Result<kube::Unstructured> update(const Ctx& c, const kube::Unstructured& o,
                                    const kubeclient::WriteOptions& w) override {
    return next_.update(c, o, w);
  }
  Result<kube::Unstructured> patch(const Ctx& c, const kube::GroupVersionKind& g,
                                   const kubeclient::ObjectKey& k, const kubeclient::Patch& p,
                                   const kubeclient::WriteOptions& w) override {
    return next_.patch(c, g, k, p, w);
  }
  Result<kube::Unstructured> apply(const Ctx& c, const kube::Unstructured& o,
                                   const kubeclient::ApplyOptions& a) override {
    return next_.apply(c, o, a);
  }
  Result<void> remove(const Ctx& c, const kube::GroupVersionKind& g, const kubeclient::ObjectKey& k,
                      const kubeclient::DeleteOptions& d) override {
    return next_.remove(c, g, k, d);
  }
  Result<void> remove_all_of(const Ctx& c, const kube::GroupVersionKind& g,
                             const kubeclient::ListOptions& o) override {
    return next_.remove_all_of(c, g, o);
  }
  Result<std::string> watch(const Ctx& c, const kube::GroupVersionKind& g,
                            const kubeclient::ListOptions& o,
                            const kubeclient::WatchHandler& h) override {
    return next_.watch(c, g, o, h);
  }
  // Hands out the wrapped client's own mapper, so the mapping that fetch_top_metrics adds is also
  // there when get() is passed on.
  kubeclient::RESTMapper& rest_mapper() override { return next_.rest_mapper(); }
  kubeclient::Discovery& discovery() override { return next_.discovery(); }

 private:
  kubeclient::Client& next_;
};

// The refusal must not surface: all five rows come back through reads by name, with the same 155m
// for the core pod that the list gave.
TEST_F(FetchTopMetrics, APodMetricsListRefusedFallsBackToEachPodByName) {
  NoMetricsList refusing(*kube_);
  auto rows = fetch_top_metrics(Ctx{}, refusing, "velmora-system", *logger_);
  ASSERT_TRUE(rows) << rows.error().text();
  // Fatal on a mismatch, because the lines below index into the rows.
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[3].cpu_usage, q("155m"));
  EXPECT_EQ((*rows)[1].memory_usage, q("64Mi"));
}

// The values are picked for rounding: a fraction of a MiB, a tenth of a millicore, a single byte.
// The last two rows are deliberately not in name order, as "v" would sort first; the printers must
// keep the order they are given.
std::vector<TopMetrics> sample_rows() {
  return {{"provider", "provider-nop-abc", "velmora-system", q("155m"), q("1.5Mi")},
          {"velmora", "velmora-7d9c5b8f6-x2kqp", "velmora-system", q("0.0001"), q("1")},
          {"velmora", "v", "velmora-system", q("2"), q("1Gi")}};
}

TEST(PrintPods, TableAndSummaryBytes) {
  std::string table;
  io::StringWriter t(table);
  ASSERT_TRUE(print_pods_table(t, sample_rows()));
  // 155m stays 155m; 1.5Mi drops to 1Mi; 100µ of a core rounds up to 1m; one byte is 0Mi.
  EXPECT_EQ(table,
            "TYPE       NAMESPACE        NAME                      CPU(cores)   MEMORY\n"
            "provider   velmora-system   provider-nop-abc          155m         1Mi\n"
            "velmora    velmora-system   velmora-7d9c5b8f6-x2kqp   1m           0Mi\n"
            "velmora    velmora-system   v                         2000m        1024Mi\n");

  std::string summary;
  io::StringWriter s(summary);
  // The totals come from the exact values: 155m + 0.1m + 2000m = 2155.1m, rounded up to 2156m, and
  // 1.5Mi + 1 byte + 1024Mi, cut down to 1025Mi.
  print_pods_summary(s, sample_rows());
  EXPECT_EQ(summary,
            "Nr of Velmora pods: 3\n"
            "Provider: 1\n"
            "Velmora: 2\n"
            "Memory: 1025Mi\n"
            "CPU(cores): 2156m\n");

  std::string empty;
  io::StringWriter e(empty);
  // Without rows there are no type lines, and the totals print as zero with their units.
  print_pods_summary(e, {});
  EXPECT_EQ(empty, "Nr of Velmora pods: 0\nMemory: 0Mi\nCPU(cores): 0m\n");
}

}  // namespace
}  // namespace velmora::internal::top
