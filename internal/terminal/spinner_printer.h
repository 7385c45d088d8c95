#pragma once

// The progress printer: long-running commands show their steps through it,
// animated in a console and as plain lines elsewhere.

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "internal/async/event.h"
#include "internal/terminal/spinner.h"
#include "platform/errors/error.h"

namespace velmora::terminal {

// The progress-output interface injected into long-running commands. Write errors on the
// output are ignored; every wrapper returns the wrapped function's result unchanged and
// adds no error of its own. Calls may come from any thread, one at a time.
class SpinnerPrinter {
 public:
  virtual ~SpinnerPrinter() = default;

  // A progress line over the printer's output, not yet started.
  virtual std::unique_ptr<SuccessSpinner> new_success_spinner(std::string title) = 0;
  // Runs `fn` on a task of its own with a channel (room for 10) that is closed when `fn`
  // returns, and shows one line per distinct event text. Returns once `fn` has returned
  // and every event it sent was shown. Events sent after `fn` returned are dropped.
  virtual Result<void> wrap_async_with_success_spinners(
      const std::function<Result<void>(async::EventChannel)>& fn) = 0;
  // Runs `fn` on the caller's thread as one titled step.
  virtual Result<void> wrap_with_success_spinner(std::string title,
                                                 const std::function<Result<void>()>& fn) = 0;
};

// The printer writing to `output`; it animates when `pretty` is set (start-up sets it when
// standard error is a console) and writes plain lines otherwise. Colours follow the
// terminal behind standard output, detected once, at the first animated step.
std::unique_ptr<SpinnerPrinter> new_spinner_printer(std::ostream& output, bool pretty);

}  // namespace velmora::terminal
