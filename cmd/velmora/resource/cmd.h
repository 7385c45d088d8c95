#pragma once

#include "cmd/velmora/pending.h"
#include "cmd/velmora/trace/cmd.h"

namespace velmora::cmd::resource {

struct Cmd {
  trace::Cmd trace;
  PendingCmd validate;
  static void describe(cli::Record<Cmd>& r) {
    r.command("trace", &Cmd::trace).help("Trace a Velmora resource for troubleshooting.");
    r.command("validate", &Cmd::validate).help("Validate Velmora resources.");
  }
};

}  // namespace velmora::cmd::resource
