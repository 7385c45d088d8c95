#pragma once

// The distribution's Go toolchain for tests that check generated Go code:
// gofmt over a text, and go commands in a module directory, offline (no
// module proxy, no checksum database, no toolchain download), with the build
// cache, module cache and home under a scratch directory the test owns.

#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/proc/proc.h"

namespace velmora::test {

// Whether `go` and `gofmt` are installed.
bool have_go();

// gofmt's output for `source`; a syntax error fails with gofmt's message.
Result<std::string> gofmt(const std::string& source);

// Runs `go args...` in `dir` with every cache under `scratch`; a failure
// carries the command's standard error in its text.
Result<proc::Output> go(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& scratch);

}  // namespace velmora::test
