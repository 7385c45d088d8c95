#pragma once

// The container runner the tests make over a daemon of their own.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "apis/pkg/v1beta1/image_config.h"
#include "internal/schemas/runner/container.h"
#include "internal/vpkg/imageconfig.h"

namespace velmora::internal::schemas::runner {

// A runner over `docker` (borrowed) whose rewrites come from exactly
// `configs`, which the store must take; null (and a test failure) otherwise.
inline std::unique_ptr<RealSchemaRunner> runner_over(
    ::velmora::docker::Client& docker, proc::Runner& helpers,
    const std::vector<apis::pkg::v1beta1::ImageConfig>& configs = {}) {
  auto store = internal::vpkg::new_static_image_config_store(configs);
  EXPECT_TRUE(store) << store.error().text();
  if (!store) return nullptr;
  return std::make_unique<RealSchemaRunner>(
      std::move(*store), [&docker]() -> Result<::velmora::docker::Client*> { return &docker; },
      helpers);
}

}  // namespace velmora::internal::schemas::runner
