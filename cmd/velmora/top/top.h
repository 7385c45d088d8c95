#pragma once

// `cluster top`: the CPU and memory the product's pods in one namespace use,
// from the cluster's metrics API, as a table and optionally a summary.

#include <string>

#include "internal/runenv/environment.h"
#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/log/logger.h"

namespace velmora::cmd::top {

struct Cmd {
  bool summary = false;
  std::string namespace_ = "velmora-system";

  static void describe(cli::Record<Cmd>& r);
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::top
