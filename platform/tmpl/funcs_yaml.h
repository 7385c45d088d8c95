#pragma once

// Template functions that write YAML, kept apart from the core engine so that
// only their users depend on the YAML emitter (target platform_tmpl_yaml):
//
//   toYAML V   the block-style YAML of V as yaml::emit writes it, with its one
//              trailing line break removed; an encoding failure is
//              "toYAML: <cause>".

#include "platform/tmpl/template.h"

namespace velmora::tmpl {

FuncMap yaml_funcs();

// The functions the package batch templates use: text_funcs() and yaml_funcs().
FuncMap batch_funcs();

}  // namespace velmora::tmpl
