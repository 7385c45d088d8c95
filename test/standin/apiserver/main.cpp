// The stand-in API server as a program, for benchmarks and tests that drive
// other programs against it:
//   velmora-standin-apiserver --dir DIR [--config-maps N] [--resource-tree N] [--namespace NS]
//                             [--control-plane N]
// seeds N ConfigMaps and a tree of N objects of the system's example kinds
// (test/standin/kinds) in NS, and an installation of the product with N
// provider pods in velmora-system, writes DIR/kubeconfig (client certificate) and
// DIR/kubeconfig-token, prints "ready PORT" and serves on 127.0.0.1 until its
// standard input closes.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "test/standin/apiserver/server.h"
#include "test/standin/kinds/control_plane.h"
#include "test/standin/kinds/kinds.h"

int main(int argc, char** argv) {
  std::string dir, ns = "default";
  int maps = 0, tree = 0, providers = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--config-maps") maps = std::stoi(argv[i + 1]);
    else if (flag == "--resource-tree") tree = std::stoi(argv[i + 1]);
    else if (flag == "--namespace") ns = argv[i + 1];
    else if (flag == "--control-plane") providers = std::stoi(argv[i + 1]);
  }
  if (dir.empty()) {
    std::cerr << "usage: velmora-standin-apiserver --dir DIR [--config-maps N] [--resource-tree N]"
                 " [--namespace NS]\n";
    return 2;
  }
  auto server = velmora::standin::Server::start();
  if (!server) {
    std::cerr << server.error().text() << "\n";
    return 1;
  }
  if (maps > 0) {
    if (auto r = velmora::standin::seed_config_maps((*server)->store(), ns, maps); !r) {
      std::cerr << r.error().text() << "\n";
      return 1;
    }
  }
  if (tree > 0) {
    if (auto r = velmora::standin::kinds::seed_resource_tree((*server)->store(), ns, tree); !r) {
      std::cerr << r.error().text() << "\n";
      return 1;
    }
  }
  if (providers >= 0) {
    auto r = velmora::standin::kinds::seed_control_plane((*server)->store(), "velmora-system",
                                                         "2.3.0", providers);
    if (!r) {
      std::cerr << r.error().text() << "\n";
      return 1;
    }
  }
  std::ofstream(dir + "/kubeconfig") << (*server)->kubeconfig(velmora::standin::Auth::kCertificate, ns);
  std::ofstream(dir + "/kubeconfig-token") << (*server)->kubeconfig(velmora::standin::Auth::kToken, ns);
  std::cout << "ready " << (*server)->port() << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
