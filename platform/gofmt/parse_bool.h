#pragma once

// Go's strconv.ParseBool.

#include <string_view>

#include "platform/errors/error.h"

namespace velmora::gofmt {

// True for "1", "t", "T", "TRUE", "true", "True"; false for "0", "f", "F",
// "FALSE", "false", "False". Anything else fails with kInvalidArgument and the
// message `strconv.ParseBool: parsing "yes": invalid syntax` (the input as %q).
Result<bool> parse_bool(std::string_view s);

}  // namespace velmora::gofmt
