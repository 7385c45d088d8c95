#pragma once

// A render command record: the options of one kind of render, which its flags
// bind into, read through the operating system's filesystem, and one render of
// them run under the run's owner with its stream on the context's standard
// output. Each command gives its own help text and flag bindings (describe and
// help, specialized in vr/ and op/).

#include <string>

#include "internal/render/run.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::render {

template <class Options>
struct RenderRecord {
  Options options;

  static void describe(cli::Record<RenderRecord>& r);
  static std::string help();

  Result<void> after_apply() {
    options.fs = fs::new_os_filesystem();
    return {};
  }
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& log,
                   terminal::SpinnerPrinter& printer) {
    return ::velmora::render::run_render(
        env, options, [&](const Ctx& c) { return options.render(c, ctx.out(), log, printer); });
  }
};

}  // namespace velmora::cmd::render
