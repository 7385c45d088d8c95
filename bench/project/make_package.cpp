// Writes the package file of a made-up project build: the configuration and
// FUNCTIONS functions of two architectures each, every image of two layers of
// LAYER_BYTES pseudo-random bytes. Prints the tags, one a line.
// Usage: make_package OUT REPOSITORY FUNCTIONS LAYER_BYTES

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/project/images.h"
#include "platform/io/io.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/tarball/tarball.h"

namespace {

using namespace velmora;

oci::ImagePtr image_for(const std::string& arch, std::int64_t bytes, std::uint32_t seed) {
  oci::ImagePtr image = oci::fixtures::random_image(bytes, 2, seed);
  auto cfg = oci::config_file(*image);
  cfg->architecture = arch;
  cfg->os = arch.empty() ? "" : "linux";
  return *oci::mutate::config_file(image, *cfg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s OUT REPOSITORY FUNCTIONS LAYER_BYTES\n", argv[0]);
    return 2;
  }
  const std::string repo = argv[2];
  const int functions = std::atoi(argv[3]);
  const std::int64_t bytes = std::atoll(argv[4]);
  std::vector<oci::tarball::TaggedImage> images;
  std::uint32_t seed = 1;
  auto add = [&](const std::string& tag, const std::string& arch) {
    auto ref = oci::Reference::parse(tag);
    auto annotated = internal::project::annotate_image(image_for(arch, bytes, seed++));
    if (!ref || !annotated) std::exit(1);
    images.push_back({*annotated, {*ref}});
    std::printf("%s\n", ref->to_string().c_str());
  };
  add(repo + ":configuration", "");
  for (int f = 0; f < functions; ++f) {
    for (const char* arch : {"amd64", "arm64"}) {
      add(repo + "_fn" + std::to_string(f) + ":" + arch, arch);
    }
  }
  auto out = io::create_output_file(argv[1], 0644);
  if (!out) return 1;
  if (auto r = oci::tarball::write(images, **out); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return (*out)->close() ? 0 : 1;
}
