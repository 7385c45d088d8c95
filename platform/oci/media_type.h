/*
 * Names the media types as string constants, in a Docker and an OCI spelling for each kind, and
 * groups the two spellings of manifests and of indexes in is_image and is_index, by which callers
 * decide how to parse a blob.
 */
#pragma once

// The media types of image manifests, indexes, configurations and layers.

#include <string_view>

namespace velmora::oci::media_type {

inline constexpr std::string_view kDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kDockerConfig = "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view kDockerLayer =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr std::string_view kDockerUncompressedLayer =
    "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOciIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kOciConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view kOciLayer = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view kOciUncompressedLayer = "application/vnd.oci.image.layer.v1.tar";

// Compares the whole string, case included: a type with a parameter such as "; charset=utf-8"
// after it, or an empty one, is neither an index nor an image.
inline bool is_index(std::string_view m) { return m == kOciIndex || m == kDockerManifestList; }
inline bool is_image(std::string_view m) { return m == kOciManifest || m == kDockerManifest; }

}  // namespace velmora::oci::media_type
