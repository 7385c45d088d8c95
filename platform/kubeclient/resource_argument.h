#pragma once

// Resource arguments of the command line: "pods", "deployments.apps",
// "deployments.v1.apps", "Deployment", "Deployment.apps", "Deployment.v1.apps",
// and short names when the mapper expands them.

#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kubeclient/mapper.h"

namespace velmora::kubeclient {

// The REST mapping the argument names: read as a resource first, then as a
// kind. Fails with "the server doesn't have a resource type %q" (the text
// before the first ".") when nothing matches; other mapper errors (a failed
// discovery) come back unchanged.
Result<RESTMapping> mapping_for(const Ctx& ctx, RESTMapper& mapper, std::string_view arg);

}  // namespace velmora::kubeclient
