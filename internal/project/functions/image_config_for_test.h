#pragma once

// The image configurations the function builder tests give a project.

#include <string>
#include <utility>

#include "apis/pkg/v1beta1/image_config.h"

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

}  // namespace velmora::internal::project::functions
