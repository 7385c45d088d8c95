// The node of a stand-in local cluster, as the only program of a test image:
//   velmora-standin-node
// Applies the cluster configuration it was given (/kind/config.yaml: its
// containerd patches become /etc/containerd/config.toml), serves the stand-in
// API server on port 6443 of every interface of the container, with the
// package manager and workloads that report themselves ready, writes the
// administrator's kubeconfig to /etc/kubernetes/admin.conf once it answers,
// and serves until SIGTERM or SIGINT.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/json/value.h"
#include "platform/yaml/reader.h"
#include "test/standin/apiserver/server.h"

namespace {

int fail(const std::string& why) {
  std::cerr << "standin node: " << why << "\n";
  return 1;
}

bool write_whole(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary);
    out << text;
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::ifstream in("/kind/config.yaml");
  if (!in) return fail("no cluster configuration at /kind/config.yaml");
  std::stringstream text;
  text << in.rdbuf();
  auto config = velmora::yaml::parse(text.str());
  if (!config || !config->is_object()) return fail("cluster configuration is not a YAML mapping");
  std::string containerd;
  if (const auto* patches = config->find("containerdConfigPatches"); patches && patches->is_array()) {
    for (const auto& p : patches->as_array()) {
      if (p.is_string()) containerd += p.as_string();
    }
  }
  if (!write_whole("/etc/containerd/config.toml", containerd)) return fail("cannot write containerd configuration");

  auto server = velmora::standin::Server::start({.port = 6443, .all_interfaces = true});
  if (!server) return fail(server.error().text());
  (*server)->enable_workloads(std::chrono::milliseconds(100));
  (*server)->enable_package_manager({});
  auto& store = (*server)->store();
  if (auto ns = store.resource({"", "v1", "namespaces"})) {
    (void)store.create(*ns, "", velmora::json::Object{{"metadata", velmora::json::Object{{"name", "default"}}}});
  }
  if (!write_whole("/etc/kubernetes/admin.conf", (*server)->kubeconfig(velmora::standin::Auth::kCertificate))) {
    return fail("cannot write /etc/kubernetes/admin.conf");
  }
  std::cout << "ready" << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
