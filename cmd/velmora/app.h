#pragma once

// One invocation of the tool, from the raw arguments to the exit status.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::cmd {

inline constexpr const char* kAppName = "velmora";

// The status of a run whose standard output lost its reader (a closed pipe): 128 +
// SIGPIPE, as a program killed by SIGPIPE ends; nothing is reported.
inline constexpr int kClosedOutputStatus = 141;

// Runs the command the arguments (without the program name) select and returns
// the process's exit status: 0, 1, 80, a failed child process's own status, or
// kClosedOutputStatus. A run interrupted by a signal ends inside, as its owner
// says. SIGPIPE must be ignored, so that lost output is a failed write.
// `guard` is the program the run starts as its guard (the tool's entry point
// gives its own binary; see runenv/guard.h); empty: none.
int run_app(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::string& guard = {});

// Whether a run of this process reached a command's own work (run_app sets it
// just before the command runs): a run that ended before (help, a usage error,
// a completion answer, a configuration that did not load) changed nothing
// outside its output.
bool work_began();

// The configuration path named on the command line, found before any parsing:
// the first word that begins with "--config" decides ("--config=PATH", or the
// next word). Empty when there is none; "flag --config requires a value" when
// the value is missing.
Result<std::string> config_flag(const std::vector<std::string>& args);

// The error report: "<app>: error: " and the message, every further line of the
// message indented to the width of that prefix, trailing line breaks dropped.
std::string format_report(std::string_view app, std::string_view message);

}  // namespace velmora::cmd
