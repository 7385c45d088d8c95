// The benchmark's side of function runtimes: `prepare TAR FUNCTION` writes the
// root tree of an image holding the static test function; `run N IMAGE`
// starts N Docker runtimes of IMAGE (containers published on 127.0.0.1 at a
// port the daemon picks, their targets read back), prints the targets and
// stops and removes them all, as a render does before and after its engine.

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "internal/render/runtime.h"
#include "test/images/images.h"

using namespace velmora;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 4) {
    test::images::Spec spec{.ref = "unused", .applets = {},
                            .files = {{.path = "bin/function", .host_path = argv[3], .mode = 0755}},
                            .changes = {}};
    auto tree = test::images::rootfs(spec);
    if (!tree) {
      std::cerr << tree.error().text() << "\n";
      return 1;
    }
    std::ofstream(argv[2], std::ios::binary) << *tree;
    return 0;
  }
  if (mode == "run" && argc == 4) {
    std::vector<apis::pkg::v1::Function> functions(std::stoul(argv[2]));
    for (std::size_t i = 0; i < functions.size(); ++i) {
      functions[i].metadata.name = "fn-" + std::to_string(i);
      functions[i].spec.package_spec.package = argv[3];
    }
    auto docker = docker::new_client();
    if (!docker) {
      std::cerr << docker.error().text() << "\n";
      return 1;
    }
    auto log = log::new_nop_logger();
    auto started = render::start_function_runtimes(
        Ctx{}.with_timeout(60s), *log, functions,
        {.docker = docker->get(), .lasting = docker->get()});
    if (!started) {
      std::cerr << started.error().text() << "\n";
      return 1;
    }
    for (const auto& [name, target] : started->addresses()) std::cout << target << "\n";
    if (auto r = started->stop(Ctx{}.with_timeout(30s)); !r) {
      std::cerr << r.error().text() << "\n";
      return 1;
    }
    return 0;
  }
  std::cerr << "usage: runtimes_bench prepare TAR FUNCTION | run N IMAGE\n";
  return 2;
}
