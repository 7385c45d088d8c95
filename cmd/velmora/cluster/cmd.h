/*
 * Declares the parent command whose `top` member is registered as the `top` subcommand.
 */
#pragma once

#include "cmd/velmora/top/top.h"

namespace velmora::cmd::cluster {

struct Cmd {
  top::Cmd top;
  static void describe(cli::Record<Cmd>& r) {
    r.command("top", &Cmd::top)
        .help("Display resource (CPU/memory) usage by Velmora related pods.");
  }
};

}  // namespace velmora::cmd::cluster
