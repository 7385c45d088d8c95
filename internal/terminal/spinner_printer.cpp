/*
 * Shows the steps of a running function either as animated spinners or as plain lines, chosen by
 * pretty_. A single step runs on the caller's thread. For several steps run_async runs the
 * function on a second thread that sends events through a channel, while the caller's thread
 * receives them and updates the display until the channel closes. The function's result or
 * exception then reaches the caller.
 */
#include "internal/terminal/spinner_printer.h"

#include <unistd.h>

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora::terminal {
namespace {

using async::Event;
using async::EventChannel;
using async::kEventStatusFailure;
using async::kEventStatusStarted;
using async::kEventStatusSuccess;

// Runs `fn` on a task of its own over a fresh channel, hands the channel to `consume` on
// the caller's thread, and returns `fn`'s result once both are done. The channel is closed when
// `fn` returns, which ends `consume`.
Result<void> run_async(const std::function<Result<void>(EventChannel)>& fn,
                       const std::function<void(const EventChannel&)>& consume) {
  EventChannel events(async::kEventChannelCapacity);
  std::optional<Result<void>> result;
  std::exception_ptr thrown;
  std::thread task([&] {
    try {
      result.emplace(fn(events));
    } catch (...) {
      // An exception that left the thread's function would end the process, so it is carried over
      // and rethrown on the caller's thread after the join.
      thrown = std::current_exception();
    }
    // Reached after a throw as well; without it consume would go on waiting for events.
    events.close();
  });
  consume(events);
  task.join();
  if (thrown) std::rethrow_exception(thrown);
  // result is empty only when fn threw, and that case has already left on the line above.
  return std::move(*result);
}

class DefaultSpinnerPrinter : public SpinnerPrinter {
 public:
  DefaultSpinnerPrinter(std::ostream& out, bool pretty) : pretty_(pretty), out_(out) {}

  std::unique_ptr<SuccessSpinner> new_success_spinner(std::string title) override {
    return std::make_unique<SuccessSpinner>(out_, std::move(title), renderer());
  }

  Result<void> wrap_async_with_success_spinners(
      const std::function<Result<void>(EventChannel)>& fn) override {
    return pretty_ ? async_console(fn) : async_plain(fn);
  }

  Result<void> wrap_with_success_spinner(std::string title,
                                         const std::function<Result<void>()>& fn) override {
    if (pretty_) {
      SuccessSpinner spinner(out_, std::move(title), renderer());
      spinner.start();
      // If fn throws, the spinner's destructor ends the loop and no mark is drawn.
      Result<void> r = fn();
      if (r) {
        spinner.success();
      } else {
        spinner.fail();
      }
      return r;
    }
    write(title + "...\n");
    Result<void> r = fn();
    write(std::string(r ? kSuccessMark : kFailureMark) + " " + title + "\n");
    return r;
  }

 private:
  Result<void> async_console(const std::function<Result<void>(EventChannel)>& fn) {
    MultiSpinner lines(out_, renderer());
    lines.start();
    Result<void> r = run_async(fn, [&](const EventChannel& events) {
      while (std::optional<Event> e = events.receive()) {
        if (e->status == kEventStatusStarted) {
          lines.add(e->text);
        } else if (e->status == kEventStatusSuccess) {
          // A text that was never started has no line, so its result shows nothing here, whereas
          // async_plain writes a mark for it.
          lines.success(e->text);
        } else if (e->status == kEventStatusFailure) {
          lines.fail(e->text);
        }
      }
    });
    lines.stop();
    return r;
  }

  Result<void> async_plain(const std::function<Result<void>(EventChannel)>& fn) {
    return run_async(fn, [&](const EventChannel& events) {
      struct Written {
        bool start = false;
        std::optional<async::EventStatus> last;
      };
      std::map<std::string, Written> written;
      while (std::optional<Event> e = events.receive()) {
        Written& w = written[e->text];
        if (e->status == kEventStatusStarted) {
          // Leaves last as it was: after start, failure, start, success the second start prints
          // nothing, yet success differs from the last failure and is written.
          if (w.start) continue;
          write(e->text + "...\n");
          w.start = true;
        } else if (e->status == kEventStatusFailure || e->status == kEventStatusSuccess) {
          if (w.last == e->status) continue;
          const bool ok = e->status == kEventStatusSuccess;
          write(std::string(ok ? kSuccessMark : kFailureMark) + " " + e->text + "\n");
        } else {
          continue;
        }
        w.last = e->status;
      }
    });
  }

  void write(const std::string& line) {
    out_ << line;
    out_.flush();
    // A stream left in a failed state would skip the later writes as well.
    out_.clear();  // write errors are ignored
  }

  // The colours follow standard output, as the style library's default renderer does.
  term::Renderer renderer() {
    std::call_once(detected_, [this] { renderer_ = term::Renderer::for_fd(STDOUT_FILENO); });
    return *renderer_;
  }

  bool pretty_;
  std::ostream& out_;
  std::once_flag detected_;
  std::optional<term::Renderer> renderer_;
};

}  // namespace

std::unique_ptr<SpinnerPrinter> new_spinner_printer(std::ostream& output, bool pretty) {
  return std::make_unique<DefaultSpinnerPrinter>(output, pretty);
}

}  // namespace velmora::terminal
