// The schema sources and the container runner as one command each, for
// run.sh to time beside the tools a user would reach for instead.
//   sources_bench serve ROOT         serve the bare repositories of ROOT over git http-backend
//                                    (basic credentials alice/s3cret), print the base URL, and
//                                    stay until killed
//   sources_bench git URL REF PATH [USER PASSWORD]
//                                    clone through the git source, print the file count
//   sources_bench url URL            download through the URL source, print the size
//   sources_bench run IMAGE DIR      copy DIR through the runner and back, print the file count
//   sources_bench prepare ROOTFS     write the root tree of the runner's image

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/manager/source.h"
#include "internal/schemas/runner/container.h"
#include "internal/vpkg/imageconfig.h"
#include "platform/fs/base_path.h"
#include "platform/http/curl.h"
#include "test/images/images.h"
#include "test/peers/git.h"

namespace {

using namespace velmora;
namespace manager = internal::schemas::manager;

int failed(const Error& e) {
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 1;
}

int count_files(const fs::FileSystem& fs) {
  int n = 0;
  (void)internal::filesystem::walk(
      fs, ".", [&](const std::string&, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err) return std::unexpected(*err);
        if (!info->is_dir) ++n;
        return {};
      });
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    auto server = test::peers::GitServer::start({.root = argv[2]});
    if (!server) return failed(server.error());
    std::string url = (*server)->http_url("");
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    // Until SIGTERM or SIGINT, then stop the servers on the way out.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
  }
  if (mode == "git" && (argc == 5 || argc == 7)) {
    auto auth = std::make_shared<internal::git::HTTPSAuthProvider>(argc == 7 ? argv[5] : "",
                                                                   argc == 7 ? argv[6] : "");
    auto source = manager::new_git_source({.repository = argv[2], .ref = argv[3], .path = argv[4]},
                                          std::make_shared<internal::git::DefaultCloner>(),
                                          std::move(auth), "crd");
    auto docs = source->resources(Ctx{});
    if (!docs) return failed(docs.error());
    std::printf("%d\n", count_files(**docs));
    return 0;
  }
  if (mode == "url" && argc == 3) {
    auto transport = http::new_curl_transport({});
    if (!transport) return failed(transport.error());
    auto source = manager::new_http_source({.url = argv[2]}, "crd", std::move(*transport));
    auto docs = source->resources(Ctx{});
    if (!docs) return failed(docs.error());
    auto names = (*docs)->read_dir(".");
    if (!names || names->empty()) return 1;
    std::printf("%zu\n", (*docs)->read_file(names->front()).value_or("").size());
    return 0;
  }
  if (mode == "run" && argc == 4) {
    fs::BasePathFileSystem dir(argv[3]);
    auto input = fs::new_memory_filesystem();
    if (auto ok = internal::filesystem::copy_files_between_fs(dir, *input); !ok) {
      return failed(ok.error());
    }
    auto client = velmora::docker::new_client();
    if (!client) return failed(client.error());
    auto helpers = proc::new_os_runner();
    auto images = internal::vpkg::new_static_image_config_store({});
    if (!images) return failed(images.error());
    internal::schemas::runner::RealSchemaRunner runner(
        std::move(*images),
        [&client]() -> Result<velmora::docker::Client*> { return client->get(); }, *helpers);
    auto ok = runner.generate(Ctx{}, *input, "workdir", "", argv[2], {"true"});
    if (!ok) return failed(ok.error());
    std::printf("%d\n", count_files(*input));
    return 0;
  }
  if (mode == "prepare" && argc == 3) {
    auto spec = test::images::busybox();
    auto tree = test::images::rootfs(spec);
    if (!tree) return failed(tree.error());
    std::ofstream(argv[2], std::ios::binary) << *tree;
    return 0;
  }
  std::fprintf(stderr, "usage: sources_bench serve ROOT | git URL REF PATH [USER PASSWORD] | url URL | run IMAGE DIR | prepare ROOTFS\n");
  return 2;
}
