// The schemas of a configuration package for the benchmark (run.sh):
//   validate_bench push HOST N M   pushes N provider packages of M generated
//                                  CRDs each to HOST/bench/provider-I:v1.0.0
//                                  and a configuration that depends on all of
//                                  them to HOST/bench/configuration:v1.0.0
//   validate_bench gather REF DIR  gathers the schemas of the configuration
//                                  REF and its dependencies, cached in DIR,
//                                  as resource validation does

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/validate/manager.h"
#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/parser/stream.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "platform/http/curl.h"
#include "platform/oci/remote/remote.h"

using namespace velmora;
namespace v = velmora::vpkg;

namespace {

// Returns 1 so that a failing step can report and leave in one return statement; main hands the
// value on as the exit status.
int die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "validate_bench: %s: %s\n", what.c_str(), e.text().c_str());
  return 1;
}

// A CRD of one version whose spec holds `fields` string fields under a few
// nested objects, about 20 KiB of YAML.
std::string crd(int provider, int n) {
  // Group and plural carry the two numbers, so no two CRDs of a run share a name: provider 1,
  // number 3 gives things3.p1.example.org. Kubernetes requires the name of a CRD to be its plural,
  // a dot and its group.
  const std::string group = "p" + std::to_string(provider) + ".example.org";
  const std::string plural = "things" + std::to_string(n);
  std::string s = "---\napiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
                  "metadata:\n  name: " + plural + "." + group + "\nspec:\n  group: " + group +
                  "\n  names:\n    kind: Thing" + std::to_string(n) + "\n    plural: " + plural +
                  "\n  scope: Cluster\n  versions:\n  - name: v1beta1\n    served: true\n"
                  "    storage: true\n    schema:\n      openAPIV3Schema:\n        type: object\n"
                  "        properties:\n          spec:\n            type: object\n"
                  "            properties:\n";
  // Six blocks of 30 fields make 180 string fields. The leading spaces are the structure: a block
  // stands at 14, below the spec's properties key at 12, and its fields stand at 18, below the
  // block's own properties key at 16. A change to one indent has to move everything nested under
  // it.
  for (int group_n = 0; group_n < 6; ++group_n) {
    s += "              block" + std::to_string(group_n) +
         ":\n                type: object\n                properties:\n";
    for (int f = 0; f < 30; ++f) {
      s += "                  field" + std::to_string(f) +
           ":\n                    type: string\n"
           "                    description: A generated field of the benchmark provider.\n";
    }
  }
  return s;
}

// Turns one YAML stream, held in memory, into a package image ready to be written. The parser is
// made anew on each call because the builder takes it over by move.
Result<oci::ImagePtr> package(const std::string& stream) {
  auto parser = v::parser::yaml::new_parser();
  if (!parser) return std::unexpected(parser.error());
  auto built = v::new_package_builder(std::make_unique<v::parser::EchoBackend>(stream),
                              std::make_unique<v::parser::EchoBackend>(""), std::move(*parser), {})
                   ->build(Ctx{});
  if (!built) return std::unexpected(built.error());
  // The result of annotate_layers is what gets pushed, not the image as built.
  return v::annotate_layers(built->image);
}

// Pushes the providers one by one and collects the configuration's dependency list in the same
// loop. The first failure ends the run, and packages pushed before it stay in the registry.
int push(const Ctx& ctx, const std::string& host, int providers, int crds) {
  // Owned here for the whole run: each write borrows it as a raw pointer, so it must outlive every
  // call of put.
  auto transport = http::new_curl_transport({});
  if (!transport) return die("transport", transport.error());
  // Returns the error instead of printing it, so the caller can say which package failed.
  auto put = [&](const std::string& repo, const std::string& stream) -> Result<void> {
    auto image = package(stream);
    if (!image) return std::unexpected(image.error());
    auto ref = oci::Reference::parse(host + "/bench/" + repo + ":v1.0.0");
    if (!ref) return std::unexpected(ref.error());
    return oci::remote::write(ctx, *ref, **image, {.transport = transport->get()});
  };
  std::string deps;
  for (int p = 0; p < providers; ++p) {
    const std::string name = "provider-" + std::to_string(p);
    std::string stream = "---\napiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n"
                         "  name: " + name + "\n";
    // Each CRD begins with its own "---", so plain appending gives a valid stream of M + 1
    // documents: the package metadata, then the CRDs numbered 0 to M - 1.
    for (int n = 0; n < crds; ++n) stream += crd(p, n);
    if (auto r = put(name, stream); !r) return die("pushing " + name, r.error());
    // The two leading spaces put the entry under dependsOn. The constraint needs its quotes, since
    // a bare ">" would start a folded block in YAML; the tag v1.0.0 that put gives every package
    // satisfies it.
    deps += "  - provider: " + host + "/bench/" + name + "\n    version: '>=v1.0.0'\n";
  }
  const std::string configuration =
      "---\napiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n"
      "  name: configuration\nspec:\n  dependsOn:\n" + deps;
  if (auto r = put("configuration", configuration); !r) return die("pushing configuration", r.error());
  return 0;
}

// Loads the schemas the way validation would for a Configuration resource, which is built here in
// memory instead of being read from a file. The extensions have to be prepared before
// cache_and_load. What the manager writes is held in out and reaches standard error, with the CRD
// count, only when both steps succeed.
int gather(const Ctx& ctx, const std::string& ref, const std::string& dir) {
  auto fs = fs::new_os_filesystem();
  std::string out;
  io::StringWriter writer(out);
  auto m = internal::validate::new_manager(dir, *fs, writer);
  json::Object o{{"apiVersion", "pkg.velmora.io/v1"},
                 {"kind", "Configuration"},
                 {"metadata", json::Object{{"name", "bench"}}},
                 {"spec", json::Object{{"package", ref}}}};
  if (auto r = m->prep_extensions({*kube::Unstructured::from_value(std::move(o))}); !r) {
    return die("extensions", r.error());
  }
  if (auto r = m->cache_and_load(ctx, false); !r) return die("gathering", r.error());
  std::fprintf(stderr, "%s%zu CRDs\n", out.c_str(), m->crds().size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // One deadline for the whole command: all pushes together, or the whole gathering, share these
  // ten minutes.
  const Ctx ctx = Ctx{}.with_timeout(std::chrono::minutes(10));
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "push" && argc == 5) return push(ctx, argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "gather" && argc == 4) return gather(ctx, argv[2], argv[3]);
  std::fprintf(stderr, "usage: validate_bench push HOST N M | gather REF DIR\n");
  return 2;
}
