#pragma once

// Checks on the path flags of the vpkg commands.

#include <string>

#include "pkg/vpkg/parser/stream.h"
#include "platform/cli/model.h"

namespace velmora::cmd::vpkg {

enum class PathKind { kFile, kDirectory };

// Wraps the setter of `flag` so that its value, or each element of a list
// value, has a leading "~/" expanded, is made absolute and must name an
// existing entry of `kind`; a miss fails the parse as a command-line error.
void require_existing(cli::Flag& flag, PathKind kind);

// A filter that skips `root` and every path below it, by whole path
// components: a sibling such as "<root>-old" is kept.
velmora::vpkg::parser::FilterFn skip_below(std::string root);

}  // namespace velmora::cmd::vpkg
