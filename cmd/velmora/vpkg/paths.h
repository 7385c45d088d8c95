#pragma once

// Path filters of the vpkg commands.

#include <string>

#include "pkg/vpkg/parser/stream.h"

namespace velmora::cmd::vpkg {

// A filter that skips `root` and every path below it, by whole path
// components: a sibling such as "<root>-old" is kept.
velmora::vpkg::parser::FilterFn skip_below(std::string root);

}  // namespace velmora::cmd::vpkg
