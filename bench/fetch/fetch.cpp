// Package fetches for the benchmark (run.sh):
//   fetch_bench push REF N        builds a package of N generated CRDs (~20 KiB
//                                 each) and pushes it to REF (plain HTTP)
//   fetch_bench get REF CACHEDIR  fetches REF through the package client,
//                                 cached in CACHEDIR, and parses it

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/vpkg/client.h"
#include "internal/vpkg/fetcher.h"
#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "pkg/vpkg/scheme.h"
#include "platform/fs/filesystem.h"
#include "platform/http/curl.h"
#include "platform/oci/remote/remote.h"

using namespace velmora;
namespace v = velmora::vpkg;

namespace {

// Generates a package in memory and pushes it, or fetches one by its reference and counts the
// parsed objects. A push turns the generated definitions into files, lets the package builder read
// them through a filtered backend and writes the resulting image to the registry. A get goes
// through the caching client instead, so a push to the same reference has to come before the first
// get. Failures are printed with the step that failed and end with status 1.
int die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "fetch_bench: %s: %s\n", what.c_str(), e.text().c_str());
  return 1;
}

std::string crd(int i) {
  // The number goes into the group, which keeps the definitions distinct although all share one
  // kind: number 7 is named things.g7.example.org, the plural and group form that Kubernetes
  // requires.
  const std::string group = "g" + std::to_string(i) + ".example.org";
  std::string s =
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
      "  name: things." +
      group + "\nspec:\n  group: " + group +
      "\n  names:\n    kind: Thing\n    plural: things\n  scope: Cluster\n  versions:\n"
      "  - name: v1\n    served: true\n    storage: true\n    schema:\n      openAPIV3Schema:\n"
      "        type: object\n        properties:\n";
  // Each field adds about 113 bytes of YAML, so 180 of them bring one definition to about 20 KiB.
  // Changing the count changes the size of the package being measured.
  for (int p = 0; p < 180; ++p) {
    s += "          field" + std::to_string(p) +
         ":\n            type: string\n"
         "            description: A generated field of the benchmark package.\n";
  }
  return s;
}

Result<oci::ImagePtr> build(int n) {
  auto fs = fs::new_memory_filesystem();
  // The directory is made before the files that go into it. The file system is local to this
  // function, so the build has to finish before it returns.
  if (auto r = fs->mkdir_all("/pkg", 0755); !r) return std::unexpected(r.error());
  if (auto r = fs->write_file_atomic(
          "/pkg/velmora.yaml",
          "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: bench\n", 0644);
      !r) {
    return std::unexpected(r.error());
  }
  for (int i = 0; i < n; ++i) {
    if (auto r = fs->write_file_atomic("/pkg/crd" + std::to_string(i) + ".yaml", crd(i), 0644); !r)
      return std::unexpected(r.error());
  }
  // The filters keep the backend to YAML files and pass over directories. With n at 0 the package
  // holds only its metadata file.
  auto pkg = std::make_unique<v::parser::FsBackend>(
      *fs, std::vector<v::parser::BackendOption>{
               v::parser::fs_dir("/pkg"),
               v::parser::fs_filters({v::parser::skip_dirs(), v::parser::skip_not_yaml()})});
  auto ex = std::make_unique<v::parser::FsBackend>(
      *fs, std::vector<v::parser::BackendOption>{v::parser::fs_dir("/pkg/examples")});
  auto parser = v::parser::yaml::new_parser();
  if (!parser) return std::unexpected(parser.error());
  auto built = v::new_package_builder(std::move(pkg), std::move(ex), std::move(*parser), {})->build(Ctx{});
  if (!built) return std::unexpected(built.error());
  // The layers are annotated after the build, so the image that gets pushed is the annotated one.
  return v::annotate_layers(built->image);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fetch_bench push REF N | get REF CACHEDIR\n");
    return 2;
  }
  const std::string mode = argv[1];
  const Ctx ctx = Ctx{}.with_timeout(std::chrono::minutes(10));
  // Parsed for both modes, so a malformed reference is reported before any transport is made. The
  // get mode then passes the original text on to the client.
  auto ref = oci::Reference::parse(argv[2]);
  if (!ref) return die("parsing the reference", ref.error());
  if (mode == "push") {
    auto image = build(std::atoi(argv[3]));
    if (!image) return die("building the package", image.error());
    auto transport = http::new_curl_transport({});
    if (!transport) return die("transport", transport.error());
    if (auto w = oci::remote::write(ctx, *ref, **image, {.transport = transport->get()}); !w)
      return die("pushing", w.error());
    return 0;
  }
  if (mode != "get") return die("mode", Error(Code::kInvalidArgument, mode));
  auto transport = http::new_curl_transport({.tls = oci::remote::registry_tls()});
  if (!transport) return die("transport", transport.error());
  // The keychain holds a plain pointer to this runner. Runner, transport and keychain are declared
  // before the client, so they are destroyed after it.
  auto helpers = proc::new_os_runner();
  auto keychain = oci::remote::docker_keychain({.runner = helpers.get()});
  auto client = internal::vpkg::new_client(
      internal::vpkg::new_remote_fetcher({.keychain = *keychain, .transport = **transport}),
      {.cache_dir = argv[3]});
  if (!client) return die("client", client.error());
  auto pkg = (*client)->get(ctx, argv[2]);
  if (!pkg) return die("get", pkg.error());
  std::printf("%zu objects\n", pkg->get_objects().size());
  return 0;
}
