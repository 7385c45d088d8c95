#pragma once

#include "cmd/velmora/pending.h"

namespace velmora::cmd::version {

struct Cmd {
  bool client = false;
  static void describe(cli::Record<Cmd>& r) {
    r.flag("client", &Cmd::client).help("If true, shows client version only (no server required).");
    r.run(&Cmd::run);
  }
  Result<void> run(cli::Context& ctx) { return PendingCmd{}.run(ctx); }
};

}  // namespace velmora::cmd::version
