#pragma once

// Registry credentials for the pulls of the Docker operations: the user's
// Docker configuration (DOCKER_CONFIG, else ~/.docker), its credential stores
// and helpers included, asked for the registry of the image. Helpers run
// through the runner the caller gives (the run's).

#include <string>
#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/proc/proc.h"

namespace velmora::internal::containers {

// The registry host of `image`, which must name its registry and a tag or a
// digest. Fails "cannot parse image reference %q: REASON".
Result<std::string> resolve_registry_from_image(std::string_view image);

// The registry-authentication value for pulling `image`: the credentials the
// configuration holds for its registry (empty ones when it holds none, which
// are sent all the same), as base64 of the Engine API's JSON. Failures: "cannot
// resolve registry for image %q" around resolve_registry_from_image's, "cannot
// load Docker registry auth config", "cannot get auth config for registry %q".
// A credential helper the configuration names runs through `helpers`.
Result<std::string> default_registry_auth(const Ctx& ctx, proc::Runner& helpers,
                                          std::string_view image);

}  // namespace velmora::internal::containers
