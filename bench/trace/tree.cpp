// Loads the tree of one claim from a cluster and prints it, as a trace does:
//   trace_bench_tree KUBECONFIG NAMESPACE CLAIM CONCURRENCY OUTPUT [QPS BURST]
// The claim is an example.org/v1alpha1 Network (test/standin/kinds). Without
// QPS and BURST the client sets itself no request budget.

#include <iostream>
#include <string>

#include "internal/resource/vrm/vrm.h"
#include "internal/trace/printer/printer.h"
#include "platform/fs/filesystem.h"
#include "platform/kubeclient/connect.h"

int main(int argc, char** argv) {
  using namespace velmora;
  namespace resource = ::velmora::internal::resource;
  if (argc != 6 && argc != 8) {
    std::cerr << "usage: trace_bench_tree KUBECONFIG NAMESPACE CLAIM CONCURRENCY OUTPUT [QPS BURST]\n";
    return 2;
  }
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, {.precedence = {argv[1]}}, {});
  if (!config) {
    std::cerr << config.error().text() << "\n";
    return 1;
  }
  // By default no client-side rate limit: this measures loading and printing,
  // not the request budget a command grants itself; with one, what it costs.
  config->rest.qps = argc == 8 ? std::stof(argv[6]) : -1;
  if (argc == 8) config->rest.burst = std::stoi(argv[7]);
  auto kube = kubeclient::new_client(config->rest);
  if (!kube) {
    std::cerr << kube.error().text() << "\n";
    return 1;
  }
  auto printer = internal::trace::printer::new_printer(argv[5]);
  if (!printer) {
    std::cerr << printer.error().text() << "\n";
    return 1;
  }
  resource::Client wrapped(**kube);
  resource::Resource root = resource::get_resource(
      Ctx{}, wrapped,
      {.kind = "Network", .namespace_ = argv[2], .name = argv[3], .api_version = "example.org/v1alpha1"});
  if (root.error) {
    std::cerr << root.error->text() << "\n";
    return 1;
  }
  auto client = resource::vrm::new_client(**kube, {resource::vrm::with_concurrency(std::stoi(argv[4]))});
  auto tree = client->get_resource_tree(Ctx{}, std::move(root));
  std::string out;
  io::StringWriter w(out);
  if (auto r = (*printer)->print(w, *tree); !r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  std::cout << out;
  return 0;
}
