#pragma once

// `resource trace`: a composite resource, claim or managed resource with
// everything it is made of, or a package with its revisions, runtime
// configuration and dependencies, printed as a tree (or in another format),
// or kept up to date on the terminal with --watch. Reads the cluster, never
// writes to it.

#include "internal/runenv/environment.h"
#include "internal/trace/trace.h"
#include "platform/cli/parser.h"
#include "platform/errors/error.h"
#include "platform/log/logger.h"

namespace velmora::cmd::trace {

// The flags are the trace module's options.
struct Cmd : ::velmora::internal::trace::Options {
  static void describe(cli::Record<Cmd>& r);
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::trace
