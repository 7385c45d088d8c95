#pragma once

// A render under the run's owner, with the clients of the run environment.

#include <functional>

#include "internal/render/options.h"
#include "internal/render/runtime.h"
#include "internal/runenv/environment.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"

namespace velmora::render {

// The clients of a render, from the run environment; its Docker clients are
// made when the render first asks for them.
Clients clients_of(runenv::Environment& env);

// A render under the run's owner: the timeout becomes the run's deadline, the
// clients come from `env` (and make the default engine factory when none is
// set), and `render` runs under the run's context, which the owner's first
// signal cancels.
Result<void> run_render(runenv::Environment& env, RenderOptions& options,
                        const std::function<Result<void>(const Ctx&)>& render);

}  // namespace velmora::render
