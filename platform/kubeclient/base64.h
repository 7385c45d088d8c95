#pragma once

// Base64 lives with the object model (platform/kube/base64.h), whose byte
// fields use it; the client's code keeps its names.

#include "platform/kube/base64.h"

namespace velmora::kubeclient {

using kube::base64_decode;
using kube::base64_encode;

}  // namespace velmora::kubeclient
