#pragma once

// Standard base64 (RFC 4648, with padding), as kubeconfig files, Secret data,
// Docker configurations and registry credentials use it.

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::io {

std::string base64_encode(std::string_view data);
// Fails with kInvalidArgument on a character outside the alphabet or bad padding.
// The bytes of `skipped` are passed over wherever they stand: by default line
// breaks and blanks; Go's decoder skips line breaks only ("\r\n").
Result<std::string> base64_decode(std::string_view text, std::string_view skipped = "\n\r \t");

}  // namespace velmora::io
