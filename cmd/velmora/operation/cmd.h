#pragma once

#include "cmd/velmora/pending.h"

namespace velmora::cmd::operation {

struct Cmd {
  PendingCmd render;
  static void describe(cli::Record<Cmd>& r) {
    r.command("render", &Cmd::render).help("Render an Operation.");
  }
};

}  // namespace velmora::cmd::operation
