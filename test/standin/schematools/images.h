#pragma once

// Stand-ins of the public tool images, made in a Docker daemon under the
// images' own references (so that nothing is pulled): the KCL tool image
// holds a shell, find and the stand-in `kcl`; the Python model generator
// image has the stand-in generator as its entry point. Both are busybox
// trees with the statically linked stand-ins.

#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"

namespace velmora::test::standin {

// Imports both images into the daemon of `client`.
Result<void> import_standin_images(const Ctx& ctx, docker::Client& client);

}  // namespace velmora::test::standin
