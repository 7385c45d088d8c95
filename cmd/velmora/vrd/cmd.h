#pragma once

#include "cmd/velmora/pending.h"

namespace velmora::cmd::vrd {

struct Cmd {
  PendingCmd convert, generate;
  static void describe(cli::Record<Cmd>& r) {
    r.command("convert", &Cmd::convert).help("Convert an VRD to a Kubernetes CRD.");
    r.command("generate", &Cmd::generate)
        .help("Generate an VRD from a Composite Resource (VR) or SimpleSchema definition.");
  }
};

}  // namespace velmora::cmd::vrd
