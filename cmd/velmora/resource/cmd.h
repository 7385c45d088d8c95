/*
 * Groups the trace and validate commands under one parent, which binds each to a field and has no
 * run hook itself.
 */
#pragma once

#include "cmd/velmora/trace/cmd.h"
#include "cmd/velmora/validate/cmd.h"

namespace velmora::cmd::resource {

struct Cmd {
  trace::Cmd trace;
  validate::Cmd validate;
  static void describe(cli::Record<Cmd>& r) {
    r.command("trace", &Cmd::trace).help("Trace a Velmora resource for troubleshooting.");
    r.command("validate", &Cmd::validate).help("Validate Velmora resources.");
  }
};

}  // namespace velmora::cmd::resource
