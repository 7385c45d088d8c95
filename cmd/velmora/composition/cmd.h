#pragma once

#include "cmd/velmora/pending.h"

namespace velmora::cmd::composition {

struct ConvertCmd {
  PendingCmd composition_environment;
  static void describe(cli::Record<ConvertCmd>& r) {
    r.command("composition-environment", &ConvertCmd::composition_environment)
        .help("Convert a Pipeline Composition to use function-envelope.");
  }
};

struct Cmd {
  ConvertCmd convert;
  PendingCmd generate;
  PendingCmd render;
  static void describe(cli::Record<Cmd>& r) {
    r.command("convert", &Cmd::convert)
        .help("Convert a Composition to a newer version.")
        .maturity("beta");
    r.command("generate", &Cmd::generate)
        .help("Generate a Composition for a CompositeResourceDefinition (VRD).")
        .maturity("beta");
    r.command("render", &Cmd::render).help("Render a composite resource (VR).");
  }
};

}  // namespace velmora::cmd::composition
