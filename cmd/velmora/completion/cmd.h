#pragma once

#include "cmd/velmora/pending.h"

namespace velmora::cmd::completion {

// Prints the shell set-up script for completion of this tool's command lines.
struct Cmd {
  bool uninstall = false;
  static void describe(cli::Record<Cmd>& r) {
    r.flag("uninstall", &Cmd::uninstall);
    r.run(&Cmd::run);
  }
  Result<void> run(cli::Context& ctx) { return PendingCmd{}.run(ctx); }
};

}  // namespace velmora::cmd::completion
