#pragma once

// The reader without its block-style scanner: every document read by the
// full grammar. The fuzzer holds the two paths to the same answers.

#include <string_view>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::yaml::internal {

// parse() of `yaml`, read by the full grammar only.
Result<json::Value> parse_full_grammar(std::string_view yaml);

}  // namespace velmora::yaml::internal
