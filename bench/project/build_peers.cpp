// The peers of the project build benchmark, set up by build.sh:
//   project_build_bench base REGISTRY
//     pushes the Go-template function base for amd64 and arm64 (4 MB of
//     random layer each) to REGISTRY/velmora-contrib/function-stencil:v0.12.0;
//   project_build_bench images
//     imports the stand-in generator images into the daemon DOCKER_HOST names.
#include <cstdio>
#include <string>

#include "bench/base/base_index.h"
#include "platform/docker/client.h"
#include "platform/http/curl.h"
#include "platform/oci/remote/remote.h"
#include "test/standin/schematools/images.h"

namespace {

using namespace velmora;

int failed(const Error& e) {
  std::fprintf(stderr, "project_build_bench: %s\n", e.text().c_str());
  return 1;
}

int push_base(const std::string& registry) {
  auto transport = http::new_curl_transport({});
  if (!transport) return failed(transport.error());
  auto keychain = oci::remote::static_keychain({});
  const oci::remote::Options options{.transport = transport->get(), .keychain = keychain.get()};
  auto index = bench::base_index(11);
  if (!index) return failed(index.error());
  auto ref = oci::Reference::parse(registry + "/velmora-contrib/function-stencil:v0.12.0");
  if (!ref) return failed(ref.error());
  if (auto r = oci::remote::write_index(Ctx{}, *ref, **index, options); !r) return failed(r.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "base" && argc == 3) return push_base(argv[2]);
  if (mode == "images" && argc == 2) {
    auto client = docker::new_client();
    if (!client) return failed(client.error());
    auto imported = test::standin::import_standin_images(
        Ctx{}.with_timeout(std::chrono::minutes(2)), **client);
    if (!imported) return failed(imported.error());
    return 0;
  }
  std::fprintf(stderr, "usage: project_build_bench base REGISTRY | images\n");
  return 2;
}
