#pragma once

// Base64 of the byte fields of API records (bytes.h) and of kubeconfig data:
// the standard one of platform/io.

#include "platform/io/base64.h"

namespace velmora::kube {

using io::base64_decode;
using io::base64_encode;

}  // namespace velmora::kube
