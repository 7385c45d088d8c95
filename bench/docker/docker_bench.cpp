// The benchmark's side of a container run: `prepare TAR` writes the root tree
// of the busybox test image; `run IMAGE INPUT` runs `cat` in a throw-away
// container of IMAGE with the file INPUT on its standard input and writes what
// came back to standard output, as `docker run --rm -i IMAGE cat < INPUT` does.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/containers/docker.h"
#include "test/images/images.h"

using namespace velmora;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 3) {
    auto tree = test::images::rootfs(test::images::busybox());
    if (!tree) {
      std::cerr << tree.error().text() << "\n";
      return 1;
    }
    std::ofstream(argv[2], std::ios::binary) << *tree;
    return 0;
  }
  if (mode == "run" && argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream input;
    input << in.rdbuf();
    auto client = velmora::docker::new_client();
    if (!client) {
      std::cerr << client.error().text() << "\n";
      return 1;
    }
    auto helpers = proc::new_os_runner();
    auto r =
        internal::containers::run_container(Ctx{}.with_timeout(60s), **client, *helpers, argv[2],
                                            {internal::containers::run_with_stdin(input.str()),
                                             internal::containers::run_with_command({"cat"})});
    if (r.error) {
      std::cerr << r.error->text() << "\n";
      return 1;
    }
    std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    return 0;
  }
  std::cerr << "usage: docker_bench prepare TAR | run IMAGE INPUT\n";
  return 2;
}
