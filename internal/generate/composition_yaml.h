#pragma once

// The YAML form both generate commands write Compositions in.

#include <string>

#include "apis/apiextensions/v1/composition.h"
#include "platform/errors/error.h"

namespace velmora::internal::generate {

// The record's JSON form without `status` and `metadata.creationTimestamp`,
// as YAML with sorted keys. Fails as the YAML emitter does.
Result<std::string> marshal_composition(const apis::apiextensions::v1::Composition& composition);

}  // namespace velmora::internal::generate
