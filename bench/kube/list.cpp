// Lists one kind in pages through the cluster client and writes the objects as
// one JSON list, as `kubectl get -o json` does:
//   kube_bench_list KUBECONFIG NAMESPACE PAGE-SIZE

#include <iostream>
#include <string>

#include "platform/fs/filesystem.h"
#include "platform/json/encode.h"
#include "platform/kubeclient/connect.h"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 4) {
    std::cerr << "usage: kube_bench_list KUBECONFIG NAMESPACE PAGE-SIZE\n";
    return 2;
  }
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, {.precedence = {argv[1]}}, {});
  if (!config) {
    std::cerr << config.error().text() << "\n";
    return 1;
  }
  // kubectl's own request rate limits, so both sides are held to the same.
  config->rest.qps = 50;
  config->rest.burst = 300;
  auto client = kubeclient::new_client(config->rest);
  if (!client) {
    std::cerr << client.error().text() << "\n";
    return 1;
  }
  auto list = (*client)->list(Ctx{}.with_timeout(std::chrono::minutes(1)), {"", "v1", "ConfigMap"},
                              {.namespace_ = argv[2], .limit = std::stoll(argv[3])});
  if (!list) {
    std::cerr << list.error().text() << "\n";
    return 1;
  }
  json::Array items;
  items.reserve(list->items.size());
  for (auto& item : list->items) items.push_back(std::move(item.value()));
  json::Value out = json::Object{{"apiVersion", "v1"},
                                 {"items", std::move(items)},
                                 {"kind", "List"},
                                 {"metadata", json::Object{{"resourceVersion", ""}}}};
  auto text = json::encode(out, {.indent = "    "});
  if (!text) {
    std::cerr << text.error().text() << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  return 0;
}
