#include "internal/terminal/interactive.h"

#include "platform/term/input.h"
#include "platform/term/signals.h"

namespace velmora::terminal {

void run_interactive_program(term::Program& program, int input_fd) {
  term::RawMode raw(input_fd);
  const term::ConsoleLine shown;
  term::SignalWatch watch([&](int signo) {
    raw.restore();
    program.release_terminal();
    // The run's owner ends the run after its clean-up: the program ends now, so
    // that the command comes back to it.
    if (term::signals_owned()) return program.quit();
    term::end_interrupted(signo, true);  // at once: clean-up on other threads does not run
  });
  term::KeyReader keys(input_fd, [&](const term::KeyMsg& key) { program.send(key); });
  program.run();
  keys.stop();
  raw.restore();
}

}  // namespace velmora::terminal
