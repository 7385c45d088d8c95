#pragma once

#include "cmd/velmora/pending.h"

namespace velmora::cmd::dependency {

struct Cmd {
  PendingCmd add, update_cache, clean_cache;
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
