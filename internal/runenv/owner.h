#pragma once

// The owner of one run of the tool: the deadline every context of the run
// derives from, the handling of interrupt and termination signals, the label
// put on everything the run makes outside the process, and the list of what
// must be undone on every way out.
//
// Signals: while an owner watches them, the first SIGINT or SIGTERM cancels the
// run's context; the command winds down, the clean-up list runs, and the run
// ends with 128 + the signal number (130, 143). A run that has not come back
// within the grace period is cleaned up and ended by the owner itself. A second
// signal ends the process at once, after a line on standard error that says
// what the run leaves behind.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"

namespace velmora::term {
class SignalWatch;
}

namespace velmora::runenv {

// The label every container and network of a run carries, with the run's ID
// as its value.
inline constexpr const char* kRunLabel = "io.velmora.run";

// How long a clean-up step may take once the run is over.
inline constexpr std::chrono::seconds kCleanupTimeout{30};

// How long a run may take to come back after the first signal.
inline constexpr std::chrono::seconds kSignalGrace{20};

struct OwnerOptions {
  // Empty: a new random one.
  std::string run_id;
  // Whether SIGINT and SIGTERM go to this owner (the tool's own run) or keep
  // their effect (tests that make several owners).
  bool watch_signals = false;
  // Where the second signal's last words go; null: nowhere.
  std::ostream* report = nullptr;
  std::string app_name = "velmora";
  // How long the run may take to come back after the first signal.
  std::chrono::milliseconds grace = kSignalGrace;
};

class Owner {
 public:
  using StepId = std::uint64_t;

  explicit Owner(OwnerOptions options = {});
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // The run's context: its deadline, when one was set, and the stop token
  // the first signal (or cancel()) requests.
  Ctx ctx() const;
  // The context of a clean-up step: not ended by the run's interrupt or
  // deadline (what it undoes may be there because of them), bounded by
  // kCleanupTimeout from now. The owner's own clean-up list runs with it.
  Ctx cleanup_ctx() const;
  // The run's context with a deadline `d` from now, when that is earlier.
  Ctx with_timeout(std::chrono::nanoseconds d) const { return ctx().with_timeout(d); }
  // Sets the run's deadline `d` from now; zero or less: none.
  void set_timeout(std::chrono::nanoseconds d);

  const std::string& run_id() const { return run_id_; }

  // Ends the run's context as the first signal would (without a status).
  void cancel();
  // Ends the run's context on behalf of `signo`, as a signal would.
  void on_signal(int signo);
  // The first signal that came, or 0.
  int signal() const;

  // Puts `undo` on the clean-up list under the description `what` ("container
  // 0123abcd"); it runs at the end of the run, last added first, with a
  // context of its own (kCleanupTimeout), unless done() takes it off first.
  StepId add(std::string what, std::function<void(const Ctx&)> undo);
  // Takes a step off the list: what it undoes is gone already.
  void done(StepId id);
  // Renames a step (a container whose ID became known).
  void describe(StepId id, std::string what);
  // What the list holds, oldest first.
  std::vector<std::string> pending() const;
  // Runs the list, last added first, once: later calls find it empty.
  void clean_up();

  // `result` as it is unless a signal came: then its error, or a new one
  // ("interrupted"/"terminated"), carries 128 + the signal number.
  Result<void> finish(Result<void> result) const;

  // Called by the tool once its command came back, so the grace timer does
  // not end the process under it.
  void returned();

 private:
  struct Step {
    StepId id;
    std::string what;
    std::function<void(const Ctx&)> undo;
  };
  void second_signal(int signo);
  void grace_timer();

  OwnerOptions options_;
  std::string run_id_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int signal_ = 0;
  mutable bool taken_ = false;  // ctx() was called: the command can be cancelled
  bool returned_ = false;
  std::condition_variable_any returned_cv_;
  StepId next_ = 1;
  std::vector<Step> steps_;
  std::mutex cleaning_;  // held while the list runs
  std::unique_ptr<term::SignalWatch> watch_;
  std::thread timer_;
};

// The run ID of `labels`, or empty.
std::string run_of(const std::map<std::string, std::string>& labels);

}  // namespace velmora::runenv
