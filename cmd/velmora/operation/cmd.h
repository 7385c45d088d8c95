/*
 * Makes `render` available below its parent by binding that name to a nested record.
 */
#pragma once

#include "cmd/velmora/render/op/cmd.h"

namespace velmora::cmd::operation {

struct Cmd {
  render::op::Cmd render;
  static void describe(cli::Record<Cmd>& r) {
    r.command("render", &Cmd::render).help("Render an Operation.");
  }
};

}  // namespace velmora::cmd::operation
