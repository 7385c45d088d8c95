/*
 * Declares the option records for adding, updating and cleaning project dependencies, and the
 * parent that groups them. The parser fills a record's fields as its describe function lays down
 * and then calls run, which takes the services it needs as parameters. The records therefore hold
 * plain option values and own no resources.
 */
#pragma once

// The `dependency` commands: thin records over internal/dependency.

#include <string>

#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/cli/parser.h"
#include "platform/log/logger.h"

namespace velmora::cmd::dependency {

struct AddCmd {
  std::string package;
  // The same default is registered in describe, and it is repeated in the other two records;
  // change them together.
  std::string project_file = "velmora-project.yaml";
  std::string cache_dir;
  bool api_only = false;
  std::string git_ref;
  std::string git_path;

  static void describe(cli::Record<AddCmd>& r);
  Result<void> run(runenv::Environment& env, log::Logger& logger,
                   terminal::SpinnerPrinter& printer);
};

struct UpdateCacheCmd {
  std::string project_file = "velmora-project.yaml";
  std::string cache_dir;
  std::string git_token;
  // Matches the default registered for --git-username, so a token alone is enough when the server
  // expects this name.
  std::string git_username = "x-access-token";

  static void describe(cli::Record<UpdateCacheCmd>& r);
  Result<void> run(runenv::Environment& env, log::Logger& logger,
                   terminal::SpinnerPrinter& printer);
};

struct CleanCacheCmd {
  std::string project_file = "velmora-project.yaml";
  std::string cache_dir;
  // While false, cleaning removes the cached packages as well as the generated schemas.
  bool keep_packages = false;

  static void describe(cli::Record<CleanCacheCmd>& r);
  Result<void> run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger);
};

struct Cmd {
  AddCmd add;
  UpdateCacheCmd update_cache;
  CleanCacheCmd clean_cache;
  static void describe(cli::Record<Cmd>& r) {
    r.command("add", &Cmd::add)
        .help("Add a dependency to the current project.")
        .tag("novale", "Google.WordList[\"k8s\"],Google.Units,gitlab.Units");
    r.command("update-cache", &Cmd::update_cache)
        .help("Update the dependency cache for the current project.");
    r.command("clean-cache", &Cmd::clean_cache).help("Clean the dependency cache.");
  }
};

}  // namespace velmora::cmd::dependency
