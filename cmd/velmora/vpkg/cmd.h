/*
 * Groups the package subcommands: Cmd holds one command object per subcommand, and describe
 * registers each under the name a user types, together with its one-line help.
 */
#pragma once

#include "cmd/velmora/vpkg/batch.h"
#include "cmd/velmora/vpkg/build.h"
#include "cmd/velmora/vpkg/extract.h"
#include "cmd/velmora/vpkg/init.h"
#include "cmd/velmora/vpkg/push.h"
#include "cmd/velmora/vpkg/install.h"

namespace velmora::cmd::vpkg {

struct Cmd {
  // The commands are held by value, so their options live as long as Cmd. A new subcommand needs
  // both a field here and an r.command line in describe, which ties the typed name to the field.
  BatchCmd batch;
  BuildCmd build;
  InitCmd init;
  InstallCmd install;
  PushCmd push;
  UpdateCmd update;
  ExtractCmd extract;
  static void describe(cli::Record<Cmd>& r) {
    r.detail(kGroupHelp);
    r.command("batch", &Cmd::batch).help("Batch build and push a family of provider packages.");
    r.command("build", &Cmd::build).help("Build a new package.");
    r.command("init", &Cmd::init).help("Initialize a new package from a template.");
    r.command("install", &Cmd::install).help("Install a package in a control plane.");
    r.command("push", &Cmd::push).help("Push a package to a registry.");
    r.command("update", &Cmd::update).help("Update a package in a control plane.");
    r.command("extract", &Cmd::extract)
        .help(
            "Extract package contents into a Velmora cache compatible format. Fetches from a "
            "remote registry by default.");
  }
};

}  // namespace velmora::cmd::vpkg
