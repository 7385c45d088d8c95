#pragma once

// The fixed names and marks of package images and files, and the naming
// operations the package commands, client and cache share. None of them fails
// except find_vpkg_in_dir.

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/oci/reference.h"

namespace velmora::vpkg {

// The default package registry: the host of the core image, of the
// velmora-contrib functions the tool names (the readiness function, the
// builders' bases) and of a package reference the package client is given
// without one. An ImageConfig that rewrites this prefix moves all of them.
inline constexpr std::string_view kDefaultRegistry = "vpkg.velmora.io";

inline constexpr std::string_view kAnnotationKey = "io.velmora.vpkg";
inline constexpr std::string_view kPackageAnnotation = "base";
inline constexpr std::string_view kExamplesAnnotation = "tarnwick";
inline constexpr std::string_view kStreamFile = "package.yaml";
inline constexpr std::string_view kExamplesFile = ".tw/examples.yaml";
inline constexpr int kStreamFileMode = 0644;
inline constexpr std::string_view kVpkgExtension = ".vpkg";
inline constexpr std::string_view kVpkgMatchPattern = "*.vpkg";

// "io.velmora.vpkg:" and the digest text.
std::string label(std::string_view digest);

// A DNS label of at most 63 characters made from the first 63 bytes of `text`:
// a-z and 0-9 kept, '-', '.', '/', ':' become '-' (not at positions 0 and 62
// nor as the last byte), everything else dropped, then '-' trimmed at both ends.
// May be empty.
std::string to_dns_label(std::string_view text);

// to_dns_label of the first 50 bytes of `name`, '-' and the first 12 of `hash`.
std::string friendly_id(std::string_view name, std::string_view hash);

// replace_ext of `dir` and `name` joined and cleaned.
std::string build_path(std::string_view dir, std::string_view name, std::string_view ext);
// `path` without the extension of its last element (from its last '.'), then `ext`.
std::string replace_ext(std::string_view path, std::string_view ext);

// The reference's text as parsed, without its ":tag" or "@digest" ending.
std::string parse_package_source_from_reference(const oci::Reference& ref);

// The base name of the one entry of `dir` matching "*.vpkg" (directories
// count). Fails with "directory contains multiple compiled velmora packages" or
// "directory does not contain a compiled velmora package" (kNotFound), or with
// the listing's error.
Result<std::string> find_vpkg_in_dir(const fs::FileSystem& fs, const std::string& dir);

}  // namespace velmora::vpkg
