#pragma once

#include "platform/io/base64.h"

namespace velmora::kubeclient {

using io::base64_decode;
using io::base64_encode;

}  // namespace velmora::kubeclient
