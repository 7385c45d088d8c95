#pragma once

// Watching for the interrupt and termination signals while something holds the terminal.

#include <functional>
#include <thread>

namespace velmora::term {

// While a SignalWatch lives, SIGINT and SIGTERM lose their default effect: each one
// that arrives is handed to `on_signal` (with the signal number) on a watcher thread
// owned by this object. Watches may overlap; every live watch sees every signal. When
// the last watch ends, the handlers that were installed before the first are restored.
// Construct and destroy on any thread; `on_signal` must not destroy its own watch.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(int signo)> on_signal);
  ~SignalWatch();  // ends the registration, then joins the watcher
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  std::function<void(int)> on_signal_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  int slot_ = -1;
  std::thread watcher_;
};

// Whether the run's owner handles SIGINT and SIGTERM (cancelling the run, then
// cleaning up): watches that would otherwise end the process leave it to the
// owner. Set by the owner for its lifetime.
void set_signals_owned(bool owned);
bool signals_owned();

// The last SIGINT or SIGTERM that came while a watch was live, or 0. It is set in
// the signal handler itself, so a caller about to make a step it cannot take back
// (renaming a file into place) sees the signal before any watch's callback has run.
int signal_arrived();

// While a ConsoleLine lives, a line that is redrawn in place (a spinner, a live view)
// is shown on the terminal. Any thread; they may overlap.
class ConsoleLine {
 public:
  ConsoleLine();
  ~ConsoleLine();
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;
};
// Whether a console line is shown now, or was when the last SIGINT or SIGTERM came
// while a watch was live.
bool console_line_shown();

// How a run interrupted or terminated by `signo` ends, once it has cleaned up: with
// status 130 when a console line was shown (`console_line`), SIGINT and SIGTERM alike;
// otherwise by `signo` itself, with its default effect, so that a parent sees the
// process die of that signal. Writes nothing; buffered output is not flushed.
[[noreturn]] void end_interrupted(int signo, bool console_line);

}  // namespace velmora::term
