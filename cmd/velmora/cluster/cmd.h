#pragma once

#include "cmd/velmora/pending.h"

namespace velmora::cmd::cluster {

struct Cmd {
  PendingCmd top;
  static void describe(cli::Record<Cmd>& r) {
    r.command("top", &Cmd::top)
        .help("Display resource (CPU/memory) usage by Velmora related pods.");
  }
};

}  // namespace velmora::cmd::cluster
