#pragma once

// The image-config rules of a project file, held in memory.

#include <memory>
#include <vector>

#include "apis/pkg/v1beta1/image_config.h"
#include "pkg/vpkg/imageconfig.h"
#include "platform/errors/error.h"

namespace velmora::internal::vpkg {

// A store over exactly `configs`, listed by name in ascending byte order.
// Fails with kInvalidArgument when an ImageConfig has no name or two share
// one: a rule that silently replaced another could drop a verification.
Result<std::unique_ptr<::velmora::vpkg::ConfigStore>> new_static_image_config_store(
    const std::vector<apis::pkg::v1beta1::ImageConfig>& configs);

}  // namespace velmora::internal::vpkg
