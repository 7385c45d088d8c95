#pragma once

// The ready-made package parser over fresh metadata and object schemes.

#include <memory>

#include "pkg/vpkg/parser/parser.h"
#include "platform/errors/error.h"

namespace velmora::vpkg::parser::yaml {

// Fails with "failed to build meta scheme for package parser" or "failed to
// build object scheme for package parser" (without the cause).
Result<std::unique_ptr<Parser>> new_parser();

}  // namespace velmora::vpkg::parser::yaml
