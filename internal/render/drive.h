#pragma once

// The one driver of both kinds of render: the order of a render's steps
// (inputs, functions, runtimes and engine, request, output) and the end of
// what it started.

#include <ostream>

#include "internal/render/kind.h"
#include "internal/render/options.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/log/logger.h"

namespace velmora::render {

// One render of `kind`, in this order: the inputs before the functions, the
// functions (load_functions) with the annotation overrides applied ("cannot
// apply function annotation overrides"), the inputs after them, the engine,
// context function and runtimes (prepare), the request ("cannot build render
// request"), the engine's render, the captured context, then the printed
// stream. What was started is ended on every way out, by the run's clean-up
// (the owner of options.clients.env; a render without a run environment, as
// tests run it, has an owner of its own).
Result<void> drive(const Ctx& ctx, const RenderOptions& options, RenderKind& kind,
                   std::ostream& out, log::Logger& log, terminal::SpinnerPrinter& printer);

}  // namespace velmora::render
