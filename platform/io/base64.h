#pragma once

// Standard base64 (RFC 4648, with padding), as kubeconfig files, Secret data,
// Docker configurations and registry credentials use it.

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::io {

std::string base64_encode(std::string_view data);
// Fails with kInvalidArgument on a character outside the alphabet or bad padding.
// Line breaks and blanks are skipped.
Result<std::string> base64_decode(std::string_view text);

}  // namespace velmora::io
