#pragma once

// Stand-ins of the public tool images, made in a Docker daemon under the
// images' own references (so that nothing is pulled): the KCL tool image
// holds a shell, find and the stand-in `kcl`; the Python model generator
// image has the stand-in generator as its entry point. Both are busybox
// trees with the statically linked stand-ins.

#include <memory>

#include "platform/ctx/ctx.h"
#include "platform/docker/client.h"
#include "platform/errors/error.h"
#include "test/peers/dockerd.h"
#include "test/peers/registry.h"

namespace velmora::test::standin {

// Imports both images into the daemon of `client`.
Result<void> import_standin_images(const Ctx& ctx, docker::Client& client);

// What suites that generate bindings through the tool images run against: a
// Docker daemon of their own holding both images, with this process's Docker
// environment pointed at it, and a registry beside it.
struct GeneratorPeers {
  std::unique_ptr<peers::Dockerd> daemon;
  std::unique_ptr<peers::Registry> registry;
};
Result<GeneratorPeers> start_generator_peers();

}  // namespace velmora::test::standin
