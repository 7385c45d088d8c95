// The dev control plane benchmark's helper:
//   devcp_bench prepare
//     imports the stand-in node and registry images into the daemon of
//     DOCKER_HOST;
//   devcp_bench cycle VELMORA PROJECT_FILE REGISTRY_DIR
//     serves the product chart on 127.0.0.1 and runs `VELMORA project run`
//     and `VELMORA project stop` of the project against it, failing when
//     either fails.
#include <iostream>
#include <string>

#include "internal/containers/docker.h"
#include "platform/proc/proc.h"
#include "test/charts/archive.h"
#include "test/images/images.h"
#include "test/peers/chartrepo.h"
#include "test/standin/devcp/devcp.h"

using namespace velmora;

namespace {

int run(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env) {
  auto r = proc::new_os_runner()->run(Ctx{}, {.program = program, .args = args, .env = env});
  if (!r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "prepare") {
    auto client = velmora::docker::new_client();
    if (!client) return std::cerr << client.error().text() << "\n", 1;
    auto r = test::standin::import_dev_control_plane_images(Ctx{}, **client);
    if (!r) return std::cerr << r.error().text() << "\n", 1;
    return 0;
  }
  if (what == "cycle" && argc == 5) {
    auto repo = test::peers::ChartRepo::start();
    if (!repo) return std::cerr << repo.error().text() << "\n", 1;
    (*repo)->put("/stable/velmora-1.0.0.tgz", test::chart_archive("velmora", test::standin::product_chart()));
    (*repo)->put("/stable/index.yaml", test::standin::product_chart_index());
    const std::map<std::string, std::string> env{
        {"VELMORA_DEVCP_NODE_IMAGE", test::standin::kDevNodeImage},
        {"VELMORA_DEVCP_NODE_PRIVILEGED", "false"},
        {"VELMORA_DEVCP_REGISTRY_IMAGE", test::standin::kDevRegistryImage},
        {"VELMORA_DEVCP_HELPER_IMAGE", test::images::kBusybox},
        {"VELMORA_DEVCP_CHART_REPOSITORY", (*repo)->url() + "/stable"},
    };
    if (run(argv[2], {"project", "run", "-f", argv[3], "--registry-dir", argv[4]}, env) != 0) return 1;
    return run(argv[2], {"project", "stop", "-f", argv[3], "--registry-dir", argv[4]}, env);
  }
  std::cerr << "usage: devcp_bench prepare | cycle VELMORA PROJECT_FILE REGISTRY_DIR\n";
  return 2;
}
