#pragma once

// A command whose behaviour is not part of this build yet: it parses like any
// other command and fails when run, naming itself.

#include "platform/cli/parser.h"

namespace velmora::cmd {

struct PendingCmd {
  static void describe(cli::Record<PendingCmd>& r) { r.run(&PendingCmd::run); }
  Result<void> run(cli::Context& ctx);
};

}  // namespace velmora::cmd
