#pragma once

// The tool's package client: the caching client of pkg/vpkg over a fetcher,
// with an on-disk cache, the package schemes and the project's image-config
// rules, and a signature validator that refuses what it cannot verify.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apis/pkg/v1beta1/image_config.h"
#include "pkg/vpkg/client.h"
#include "pkg/vpkg/signature/validator.h"
#include "platform/errors/error.h"
#include "platform/log/logger.h"

namespace velmora::internal::vpkg {

struct ClientOptions {
  // Empty: nothing is cached.
  std::string cache_dir;
  std::vector<apis::pkg::v1beta1::ImageConfig> image_configs;
  // Gets a debug line when a package could not be cached; null: none.
  std::shared_ptr<log::Logger> logger;
};
using ClientOption = std::function<void(ClientOptions&)>;

// The cache in `dir`, on the operating system's filesystem.
ClientOption with_cache_dir(std::string dir);
ClientOption with_image_configs(std::vector<apis::pkg::v1beta1::ImageConfig> configs);
ClientOption with_logger(std::shared_ptr<log::Logger> logger);

// Creates the cache directory (mode 0755, with its parents): failure "cannot
// create vpkg cache directory <dir>"; fails also with "cannot build package
// meta scheme", "cannot build package object scheme" and on image configs that
// new_static_image_config_store refuses.
Result<std::unique_ptr<::velmora::vpkg::Client>> new_client(
    std::shared_ptr<const ::velmora::vpkg::Fetcher> fetcher,
    const std::vector<ClientOption>& options = {});

// The validator new_client installs. No verification provider can be checked
// in this build, so it fails every image with an error naming the image and
// the provider: a package whose ImageConfig asks for verification is refused,
// never passed unverified.
std::unique_ptr<::velmora::vpkg::signature::Validator> new_unavailable_validator();

}  // namespace velmora::internal::vpkg
