#pragma once

// Signature checks of package images, asked for by the verification settings
// of an ImageConfig.

#include <string>
#include <vector>

#include "apis/pkg/v1beta1/image_config.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/oci/reference.h"

namespace velmora::vpkg::signature {

class Validator {
 public:
  virtual ~Validator() = default;
  // Succeeds only when a check of the image at `ref` (a digest reference)
  // against `config` really ran and the image passed it. Thread-safe.
  virtual Result<void> validate(const Ctx& ctx, const oci::Reference& ref,
                                const apis::pkg::v1beta1::ImageVerification& config,
                                const std::vector<std::string>& pull_secrets) const = 0;
};

}  // namespace velmora::vpkg::signature
