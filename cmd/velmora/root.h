#pragma once

// The root command record: every command group of the tool, in the order help
// and the command reference list them, and the application-wide flags.

#include <string>

#include "cmd/velmora/cluster/cmd.h"
#include "cmd/velmora/completion/cmd.h"
#include "cmd/velmora/composition/cmd.h"
#include "cmd/velmora/config/cmd.h"
#include "cmd/velmora/dependency/cmd.h"
#include "cmd/velmora/docs/cmd.h"
#include "cmd/velmora/function/cmd.h"
#include "cmd/velmora/operation/cmd.h"
#include "cmd/velmora/project/cmd.h"
#include "cmd/velmora/render/vr/cmd.h"
#include "cmd/velmora/resource/cmd.h"
#include "cmd/velmora/version/cmd.h"
#include "cmd/velmora/vpkg/cmd.h"
#include "cmd/velmora/vrd/cmd.h"
#include "platform/cli/parser.h"

namespace velmora::cmd {

struct Cli {
  cluster::Cmd cluster;
  composition::Cmd composition;
  config::Cmd config;
  dependency::Cmd dependency;
  function::Cmd function;
  operation::Cmd operation;
  project::Cmd project;
  resource::Cmd resource;
  version::Cmd version;
  vpkg::Cmd vpkg;
  vrd::Cmd vrd;
  render::vr::Cmd render;
  docs::Cmd generate_docs;
  std::string config_path;
  bool verbose = false;
  completion::Cmd completions;

  static void describe(cli::Record<Cli>& r);
};

// "A command line tool ..." and the issue-tracker line.
std::string app_description();

}  // namespace velmora::cmd
