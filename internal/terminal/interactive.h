#pragma once

// A terminal program that reads keys: the display of a command that runs until
// the user presses a key or the command ends it.

#include "platform/term/program.h"

namespace velmora::terminal {

// Runs `program` on the calling thread until it ends, handing it every key read
// from `input_fd` as a term::KeyMsg; a terminal there is put in raw mode for the
// run (a key such as ctrl+c arrives as a key, not as a signal). On an interrupt
// or termination signal the terminal is given back and the program ends; the run's
// owner, when it handles the signals, then ends the run after its clean-up, and
// otherwise the process exits at once with status 130. Whichever way the run ends,
// the terminal is left as it was.
void run_interactive_program(term::Program& program, int input_fd);

}  // namespace velmora::terminal
