#pragma once

// The standard base64 of platform/io, under the names the client's code uses.

#include "platform/io/base64.h"

namespace velmora::kubeclient {

using io::base64_decode;
using io::base64_encode;

}  // namespace velmora::kubeclient
