#pragma once

// Rules for flags that name files, checked once the command line is parsed so that a
// value from the line, an environment variable or a default is judged alike; a miss is
// a usage error reported as "--<flag>: <reason>".

#include "platform/cli/model.h"

namespace velmora::cli {

enum class PathKind { kFile, kDirectory };

struct ExistingOptions {
  // A default that names nothing is taken as it is; a given value must still exist.
  bool default_may_be_missing = false;
};

// The value of `flag`, or each element of a list, has a leading "~/" expanded and is made
// absolute, and must name an existing entry of `kind` ("-" excepted): 'path "P" does not
// exist', '"P" exists but is not a directory' or '"P" exists but is a directory'.
void require_existing(Flag& flag, PathKind kind, ExistingOptions options = {});
// The same for a positional argument that takes one path.
void require_existing(Positional& arg, PathKind kind);

// The value of `flag` names a file to write: when given, it must not be empty.
void require_output_path(Flag& flag);

}  // namespace velmora::cli
