#pragma once

// The function base image that the benchmarks' registries hold.

#include <cstdint>

#include "platform/errors/error.h"
#include "platform/oci/image.h"

namespace velmora::bench {

// An index of one image for amd64 and one for arm64, in Docker media types,
// each with a 4 MiB random layer made from `seed` (amd64) and `seed + 1`
// (arm64): the same seed always gives the same index.
Result<oci::ImageIndexPtr> base_index(std::uint32_t seed);

}  // namespace velmora::bench
