/*
 * Builds an image index for benchmarks with two Linux images, amd64 and arm64, each made of one
 * generated layer and a matching config.
 */
#include "bench/base/base_index.h"

#include <string>
#include <vector>

#include "platform/oci/config.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"

namespace velmora::bench {

Result<oci::ImageIndexPtr> base_index(std::uint32_t seed) {
  std::vector<oci::mutate::IndexAddendum> entries;
  for (const std::string arch : {"amd64", "arm64"}) {
    // The architectures get different seeds: with seed 7, amd64 uses 7 and arm64 uses 8. Calls
    // with neighbouring seeds therefore overlap, as seed 8 gives amd64 the value arm64 had before.
    auto layer = oci::fixtures::random_layer(4 << 20, arch == "amd64" ? seed : seed + 1);
    oci::ConfigFile config{.architecture = arch, .os = "linux"};
    // The config has to list the diff ID of the layer the image carries.
    config.rootfs.diff_ids.push_back(layer->diff_id().value());
    auto image = oci::assemble_image(
        {.manifest_media_type = std::string(oci::media_type::kDockerManifest),
         .config_media_type = std::string(oci::media_type::kDockerConfig),
         .raw_config = config.to_string(),
         .layers = {{.layer = layer}}});
    // The platform is repeated in the descriptor, so a reader can choose an image from the index
    // alone.
    entries.push_back({.image = image,
                       .descriptor = {.media_type = std::string(oci::media_type::kDockerManifest),
                                      .platform = oci::Platform{.architecture = arch,
                                                                .os = "linux"}}});
  }
  return oci::mutate::append_manifests(oci::empty_index(), entries);
}

}  // namespace velmora::bench
