#pragma once

#include "cmd/velmora/pending.h"

namespace velmora::cmd::function {

struct Cmd {
  PendingCmd generate;
  static void describe(cli::Record<Cmd>& r) {
    r.command("generate", &Cmd::generate).help("Generate a Function for a Composition.");
  }
};

}  // namespace velmora::cmd::function
