#pragma once

// The image configurations the function builder tests give a project.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apis/pkg/v1beta1/image_config.h"
#include "internal/vpkg/imageconfig.h"

namespace velmora::internal::project::functions {

// An ImageConfig `name` that rewrites the prefix `from` of an image to `to`.
inline apis::pkg::v1beta1::ImageConfig rewrite_config(std::string name, std::string from,
                                                      std::string to) {
  apis::pkg::v1beta1::ImageConfig c;
  c.metadata.name = std::move(name);
  c.spec.match_images = kube::List<apis::pkg::v1beta1::ImageMatch>{{.prefix = std::move(from)}};
  c.spec.rewrite_image = apis::pkg::v1beta1::ImageRewrite{.prefix = std::move(to)};
  return c;
}

// The store of `configs`, as a project session makes it for the builders.
inline std::shared_ptr<const ::velmora::vpkg::ConfigStore> store_of(
    const std::vector<apis::pkg::v1beta1::ImageConfig>& configs) {
  auto store = internal::vpkg::new_static_image_config_store(configs);
  EXPECT_TRUE(store) << store.error().text();
  if (!store) return nullptr;
  return std::move(*store);
}

}  // namespace velmora::internal::project::functions
