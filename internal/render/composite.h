#pragma once

// A composite render: one composite resource (VR) rendered locally through a
// Composition's function pipeline and the core engine, printed as a YAML
// stream: the VR, its composed resources sorted by resource name, and on
// request the functions' results and the pipeline context.

#include <ostream>
#include <string>

#include "internal/render/options.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/log/logger.h"

namespace velmora::render {

struct CompositeRender : RenderOptions {
  std::string composite_resource;
  std::string composition;
  bool include_full_vr = false;
  std::string observed_resources;
  std::string extra_resources;
  std::string vrd;

  // The render itself, under `ctx`, writing to `out`.
  Result<void> render(const Ctx& ctx, std::ostream& out, log::Logger& log,
                      terminal::SpinnerPrinter& printer);
};

}  // namespace velmora::render
