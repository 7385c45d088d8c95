// The peers of the dependency benchmark:
//   dependency_bench serve ROOT   serve the bare repositories of ROOT over git
//                                 http-backend (basic credentials alice:s3cret),
//                                 print the base URL, run until SIGTERM or SIGINT
//   dependency_bench images       import the stand-in generator images into the
//                                 daemon DOCKER_HOST names

#include <pthread.h>
#include <signal.h>
#include <cstdio>
#include <string>

#include "platform/docker/client.h"
#include "test/peers/git.h"
#include "test/standin/schematools/images.h"

namespace {

int failed(const velmora::Error& e) {
  std::fprintf(stderr, "dependency_bench: %s\n", e.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    auto server = test::peers::GitServer::start({.root = argv[2]});
    if (!server) return failed(server.error());
    std::printf("%s\n", (*server)->http_url("").c_str());
    std::fflush(stdout);
    // Blocked only now: the git daemon started above must keep SIGTERM, which
    // the server's destructor stops it with.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  }
  if (mode == "images" && argc == 2) {
    auto client = docker::new_client();
    if (!client) return failed(client.error());
    auto imported = test::standin::import_standin_images(
        Ctx{}.with_timeout(std::chrono::minutes(2)), **client);
    if (!imported) return failed(imported.error());
    return 0;
  }
  std::fprintf(stderr, "usage: dependency_bench serve ROOT | images\n");
  return 2;
}
