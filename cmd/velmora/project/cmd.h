/*
 * Gathers the project subcommands as nested records, so that the flags and arguments parsed for
 * one of them are stored in its own member.
 */
#pragma once

#include "cmd/velmora/project/build.h"
#include "cmd/velmora/project/init.h"
#include "cmd/velmora/project/push.h"
#include "cmd/velmora/project/run.h"

namespace velmora::cmd::project {

struct Cmd {
  InitCmd init;
  BuildCmd build;
  PushCmd push;
  RunCmd run;
  // No include is named after this command; its type arrives through the headers above.
  StopCmd stop;
  static void describe(cli::Record<Cmd>& r) {
    r.command("init", &Cmd::init).help("Initialize a new project.");
    r.command("build", &Cmd::build).help("Build a project into Velmora packages.");
    r.command("push", &Cmd::push).help("Push a built project to an OCI registry.");
    r.command("run", &Cmd::run)
        .help("Build and run a project in a local dev control plane.")
        .tag("novale", "Google.WordList[\"admin\"]");
    r.command("stop", &Cmd::stop).help("Tear down a local dev control plane.");
  }
};

}  // namespace velmora::cmd::project
