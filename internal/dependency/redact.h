#pragma once

// Keeping credentials written into URLs out of what the tool prints.

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::internal::dependency {

// `text` with the user information ("user@" or "user:password@") of every URL
// in it ("scheme://" followed by an authority) left out.
std::string redact_user_info(std::string_view text);

// `error` when its text holds no user information; otherwise an error of the
// same code whose message is the redacted text (the chain of causes is folded
// into it).
Error redact_error(Error error);

}  // namespace velmora::internal::dependency
