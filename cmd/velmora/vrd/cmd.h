/*
 * Groups the VRD conversion and generation commands under one parent, binding each subcommand name
 * to the member that receives its arguments.
 */
#pragma once

#include "cmd/velmora/vrd/convert.h"
#include "cmd/velmora/vrd/generate.h"

namespace velmora::cmd::vrd {

struct Cmd {
  ConvertCmd convert;
  GenerateCmd generate;
  static void describe(cli::Record<Cmd>& r) {
    r.command("convert", &Cmd::convert).help("Convert an VRD to a Kubernetes CRD.");
    r.command("generate", &Cmd::generate)
        .help("Generate an VRD from a Composite Resource (VR) or SimpleSchema definition.");
  }
};

}  // namespace velmora::cmd::vrd
