/*
 * Declares the command group that converts, generates and renders Compositions. Cmd holds its
 * subcommands as members and ConvertCmd adds one more level, so `composition convert
 * composition-environment` reaches CompositionEnvironmentCmd through two registered member
 * pointers.
 */
#pragma once

#include "cmd/velmora/composition/convert.h"
#include "cmd/velmora/composition/generate.h"
#include "cmd/velmora/render/vr/cmd.h"

namespace velmora::cmd::composition {

struct ConvertCmd {
  CompositionEnvironmentCmd composition_environment;
  static void describe(cli::Record<ConvertCmd>& r) {
    r.detail(
        "The `convert` commands convert a Composition to use a different version, or to migrate "
        "away from features that are no longer supported.\n\nSupported conversions:\n\n- "
        "`composition-environment`: native Composition environments to function-envelope.\n");
    r.command("composition-environment", &ConvertCmd::composition_environment)
        .help("Convert a Pipeline Composition to use function-envelope.");
  }
};

struct Cmd {
  ConvertCmd convert;
  GenerateCmd generate;
  render::vr::Cmd render;
  static void describe(cli::Record<Cmd>& r) {
    // The beta mark goes on `convert` as a whole, as the nested conversion sets no maturity
    // itself; `render` is registered without one.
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
