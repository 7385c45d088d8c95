// Function builds, timed by run.sh:
//   functions layer DIR
//     packs DIR as the KCL builder packs a function (prefix "/src", owners
//     2000, time 0), compresses it into a layer and prints the layer's digest;
//   functions project REGISTRY LANG JOBS DIR...
//     builds every function directory (KCL or Go, per LANG) for amd64 and
//     arm64 with at most JOBS builds at once, as the project build runs them,
//     against a base pushed to REGISTRY (once) through an image-config rewrite.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/base/base_index.h"
#include "internal/filesystem/filesystem.h"
#include "internal/project/functions/functions.h"
#include "platform/fs/base_path.h"
#include "platform/http/curl.h"
#include "platform/oci/layer.h"
#include "platform/oci/remote/remote.h"

using namespace velmora;
namespace functions = internal::project::functions;

namespace {

int layer(const std::string& dir) {
  fs::BasePathFileSystem tree{dir};
  auto archive = internal::filesystem::fs_to_tar(
      tree, "/src",
      {.symlink_base_path = dir, .uid_override = 2000, .gid_override = 2000, .mtime_override = 0});
  if (!archive) {
    std::fprintf(stderr, "layer: %s\n", archive.error().text().c_str());
    return 1;
  }
  auto writer = oci::new_layer_writer();
  if (!writer->write(*archive)) return 1;
  auto built = writer->finish();
  if (!built) return 1;
  std::printf("%s\n", (*built)->digest().value().to_string().c_str());
  return 0;
}

// A base index for amd64 and arm64 under `ref`, unless the registry has it.
Result<void> push_base(const oci::Reference& ref, const oci::remote::Options& options) {
  if (oci::remote::head(Ctx{}, ref, options)) return {};
  auto index = bench::base_index(1);
  if (!index) return std::unexpected(std::move(index).error());
  return oci::remote::write_index(Ctx{}, ref, **index, options);
}

int project(const std::string& registry, const std::string& lang, int jobs,
            const std::vector<std::string>& dirs) {
  auto transport = http::new_curl_transport({});
  if (!transport) return 1;
  auto keychain = oci::remote::static_keychain({});
  const oci::remote::Options options{.transport = transport->get(), .keychain = keychain.get()};
  const std::string repository = lang == "go" ? "/bench/static:1" : "/bench/marlin:v0.12.1";
  auto base = oci::Reference::parse(registry + repository);
  if (!base) return 1;
  if (auto r = push_base(*base, options); !r) {
    std::fprintf(stderr, "base: %s\n", r.error().text().c_str());
    return 1;
  }
  auto runner = proc::new_os_runner();
  auto docker = velmora::docker::new_client();
  if (!docker) return 1;
  functions::Environment env{
      .transport = **transport,
      .keychain = *keychain,
      .runner = *runner,
      .docker = [&docker]() -> Result<velmora::docker::Client*> { return docker->get(); },
      .images = functions::default_images("bench.velmora.test")};
  env.images.go_base = registry + "/bench/static:1";
  env.images.kcl_base = registry + "/bench/marlin:v0.12.1";
  if (const char* cache = std::getenv("GOCACHE")) env.go_env["GOCACHE"] = cache;
  auto identifier = functions::new_identifier(std::move(env));

  std::mutex mu;
  std::size_t next = 0;
  int status = 0;
  std::vector<std::jthread> workers;
  for (int w = 0; w < std::max(jobs, 1); ++w) {
    workers.emplace_back([&] {
      while (true) {
        std::size_t i;
        {
          std::lock_guard lock(mu);
          if (next == dirs.size()) return;
          i = next++;
        }
        fs::BasePathFileSystem project_fs{fs::dir(fs::dir(dirs[i]))};
        const std::string path = "functions/" + dirs[i].substr(dirs[i].rfind('/') + 1);
        fs::BasePathFileSystem fn{dirs[i]};
        auto builder = identifier->identify(fn, {});
        auto built = builder ? (*builder)->build(Ctx{}, {.project_fs = &project_fs,
                                                         .function_path = path,
                                                         .schemas_path = "schemas",
                                                         .architectures = {"amd64", "arm64"},
                                                         .os_base_path = dirs[i]})
                             : Result<std::vector<oci::ImagePtr>>(
                                   std::unexpected(std::move(builder).error()));
        // The project build hands the images on by digest: compute them.
        if (built) {
          for (const auto& image : *built) (void)oci::manifest_digest(*image);
        }
        std::lock_guard lock(mu);
        if (!built) {
          std::fprintf(stderr, "%s: %s\n", dirs[i].c_str(), built.error().text().c_str());
          status = 1;
        }
      }
    });
  }
  workers.clear();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "layer") return layer(args[1]);
  if (args.size() >= 5 && args[0] == "project") {
    return project(args[1], args[2], std::atoi(args[3].c_str()),
                   std::vector<std::string>(args.begin() + 4, args.end()));
  }
  std::fprintf(stderr,
               "usage: functions layer DIR | functions project REGISTRY kcl|go JOBS DIR...\n");
  return 2;
}
