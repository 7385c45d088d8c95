#pragma once

// `project run` and `project stop`: a project built and installed on a local
// development control plane, and that control plane torn down again.

#include <memory>
#include <string>
#include <vector>

#include "internal/project/run/run.h"
#include "internal/project/session/session.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::project {

// The flags are the run module's options and the paths of the resources to apply.
struct RunCmd : ::velmora::internal::project::run::Options {
  std::vector<std::string> init_resources;
  std::vector<std::string> extra_resources;

  // Set by after_apply.
  ::velmora::internal::project::session::OpenedProject opened;
  std::vector<std::string> init_raw;  // JSON, one per YAML document
  std::vector<std::string> extra_raw;

  static void describe(cli::Record<RunCmd>& r);
  Result<void> after_apply();
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                   terminal::SpinnerPrinter& printer);
};

struct StopCmd : ::velmora::internal::project::run::StopOptions {
  static void describe(cli::Record<StopCmd>& r);
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                   terminal::SpinnerPrinter& printer);
};

}  // namespace velmora::cmd::project
