#include "internal/terminal/interactive.h"

#include <cstdlib>

#include "platform/term/input.h"
#include "platform/term/signals.h"

namespace velmora::terminal {

void run_interactive_program(term::Program& program, int input_fd) {
  term::RawMode raw(input_fd);
  term::SignalWatch watch([&](int) {
    raw.restore();
    program.release_terminal();
    std::_Exit(130);  // at once: clean-up on other threads does not run
  });
  term::KeyReader keys(input_fd, [&](const term::KeyMsg& key) { program.send(key); });
  program.run();
  keys.stop();
  raw.restore();
}

}  // namespace velmora::terminal
