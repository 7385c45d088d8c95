#pragma once

// `vpkg install` and `vpkg update`: write a Provider, Configuration or
// Function object into the cluster of the current kubeconfig context, through
// internal/vpkg/install.h. Neither reads the package itself.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/runenv/environment.h"
#include "platform/cli/parser.h"
#include "platform/log/logger.h"

namespace velmora::cmd::vpkg {

// The long help of the vpkg group.
extern const char* const kGroupHelp;

struct InstallCmd {
  std::string kind;
  std::string package;
  std::string name;
  std::string runtime_config;
  bool manual_activation = false;
  std::vector<std::string> package_pull_secrets;
  std::int64_t revision_history_limit = 0;
  std::chrono::nanoseconds wait{0};

  static void describe(cli::Record<InstallCmd>& r);
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger);
};

struct UpdateCmd {
  std::string kind;
  std::string package;
  std::string name;

  static void describe(cli::Record<UpdateCmd>& r);
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::vpkg
