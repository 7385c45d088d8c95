#pragma once

// `composition render`: the command record of a composite render, its help
// text and the bindings of its flags into the render's options.

#include <string>

#include "cmd/velmora/render/record.h"
#include "internal/render/composite.h"
#include "platform/cli/parser.h"

namespace velmora::cmd::render {

namespace vr {
using Cmd = RenderRecord<::velmora::render::CompositeRender>;
}  // namespace vr

template <>
void vr::Cmd::describe(cli::Record<vr::Cmd>& r);
template <>
std::string vr::Cmd::help();

}  // namespace velmora::cmd::render
