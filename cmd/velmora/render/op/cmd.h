#pragma once

// `operation render`: the command record of an operation render, its help
// text and the bindings of its flags into the render's options.

#include <string>

#include "cmd/velmora/render/record.h"
#include "internal/render/operation.h"
#include "platform/cli/parser.h"

namespace velmora::cmd::render {

namespace op {
using Cmd = RenderRecord<::velmora::render::OperationRender>;
}  // namespace op

template <>
void op::Cmd::describe(cli::Record<op::Cmd>& r);
template <>
std::string op::Cmd::help();

}  // namespace velmora::cmd::render
