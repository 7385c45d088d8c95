#pragma once

// The owner of one run of the tool: the deadline every context of the run
// derives from, the handling of interrupt and termination signals, the label
// put on everything the run makes outside the process, and the list of what
// must be undone on every way out.
//
// Signals, while an owner watches them (the tool's own run): the first SIGINT
// or SIGTERM always cancels the run, whether or not the command took the run's
// context yet: every context of the run ends, and the command has the grace
// period to come back. The run then ends by end_interrupted(), from the
// command's return or, once the grace period is over, from the owner itself:
// the clean-up list runs, scratch paths go, and the process ends with status
// 130 when a console line was shown as the signal came, otherwise by the same
// signal with its default effect; no error is reported. A second signal ends
// the process at once, after a line on standard error that says what the
// guard removes after the exit and what the run leaves behind.
//
// The guard (guard.h), when the options name its program, starts with the
// first thing it must cover: the first container or network create of the
// run's own Docker client (guard_docker), the first child process group
// (guard_group), the first scratch directory (platform/fs/scratch.h, while
// the owner lives). A run that has cleaned up without a failure tells the
// guard so; otherwise the guard removes what it covers once the process ends.

#include <atomic>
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

#include "internal/runenv/guard.h"
#include "platform/ctx/cleanup.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/scratch.h"

namespace velmora::term {
class SignalWatch;
}

namespace velmora::runenv {

// The label every container and network of a run carries, with the run's ID
// as its value.
inline constexpr const char* kRunLabel = "io.velmora.run";

// How long a run may take to come back after the first signal.
inline constexpr std::chrono::seconds kSignalGrace{2};

struct OwnerOptions {
  // Empty: a new random one.
  std::string run_id;
  // Whether SIGINT and SIGTERM go to this owner (the tool's own run) or keep
  // their effect (tests that make several owners).
  bool watch_signals = false;
  // Where the second signal's last words and the clean-up's failures go;
  // null: nowhere.
  std::ostream* report = nullptr;
  std::string app_name = "velmora";
  // How long the run may take to come back after the first signal.
  std::chrono::milliseconds grace = kSignalGrace;
  // The program started as the run's guard (kOwnBinary for the tool's own
  // run); empty: none, so that what a run covers by it is left behind should
  // the process be killed outright.
  std::string guard;
};

class Owner {
 public:
  using StepId = std::uint64_t;
  // Undoes what a step made; its failure is reported once the list has run.
  using Undo = std::function<Result<void>(const Ctx&)>;
  // What becomes of a step's work should the process end before it runs:
  // nothing (it lives in the process, or another step covers it), it carries
  // the run's label (the guard removes it when it covers the run's Docker
  // daemon, else it is left behind), or it is left behind.
  enum class Remains { kNothing, kLabelled, kLeftBehind };

  explicit Owner(OwnerOptions options = {});
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // The run's context: its deadline, when one was set, and the stop token
  // the first signal (or cancel()) requests.
  Ctx ctx() const;
  // The context of a clean-up step: not ended by the run's interrupt or
  // deadline (what it undoes may be there because of them), bounded by
  // kCleanupTimeout from now, and without a grace period for what it stops
  // once the run was interrupted or ran out of time.
  Ctx cleanup_ctx() const;
  // The run's context with a deadline `d` from now, when that is earlier.
  Ctx with_timeout(std::chrono::nanoseconds d) const { return ctx().with_timeout(d); }
  // Sets the run's deadline `d` from now; zero or less: none.
  void set_timeout(std::chrono::nanoseconds d);

  const std::string& run_id() const { return run_id_; }

  // Ends the run's context as the first signal would (the run is not ended).
  void cancel();
  // The first signal: cancels the run (as the signal watch does with SIGINT or
  // SIGTERM); a later one ends the process at once.
  void on_signal(int signo);
  // The first signal that came, or 0. While the owner watches signals, one
  // that the handler took but the watch has not passed on yet counts too.
  int signal() const;

  // Puts `undo` on the clean-up list under the description `what` ("container
  // 0123abcd"); it runs at the end of the run, last added first, unless done()
  // takes it off first. The whole list runs under one clean-up context
  // (kCleanupTimeout); each step that fails is reported on its own line
  // ("velmora: cannot remove container 0123abcd: ...").
  StepId add(std::string what, Undo undo, Remains remains = Remains::kLeftBehind);
  // Takes a step off the list: what it undoes is gone already.
  void done(StepId id);
  // Runs a step now, under a clean-up context of its own, and takes it off the
  // list; nothing when it is off already. Its failure is reported as the
  // list's are.
  void undo(StepId id);
  // Renames a step (a container whose ID became known).
  void describe(StepId id, std::string what);
  // What the list holds, oldest first.
  std::vector<std::string> pending() const;
  // Runs the list, last added first, once: later calls find it empty.
  void clean_up();

  // The steps of one piece of work, undone when it ends: each goes on the
  // run's list as it is added, and the scope undoes those it still holds when
  // it goes (last added first), unless keep() took them off. Should the run end
  // first, the run's clean-up undoes them. Used by one thread.
  class Scope {
   public:
    explicit Scope(Owner& owner) : owner_(owner) {}
    ~Scope() { close(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    StepId add(std::string what, Undo undo, Remains remains = Remains::kLeftBehind);
    // What the steps undo stays: they come off the run's list.
    void keep();
    // Undoes the steps now, last added first.
    void close();

   private:
    Owner& owner_;
    std::vector<StepId> steps_;
  };

  // Ends a run that a signal() interrupted, after its clean-up: runs the
  // clean-up list, removes the scratch paths and ends the process as
  // term::end_interrupted says (130 when a console line was shown as the
  // signal came, otherwise by the signal itself). Reports nothing else: the
  // user asked for the end.
  [[noreturn]] void end_interrupted();

  // Called by the tool once its command came back, so the grace timer does
  // not end the process under it.
  void returned();

  // Whether the guard runs: it starts with the first thing it must cover.
  bool guarded() const;
  // The guard covers the run's labelled containers and networks from now on
  // (called before the first create of the run's own Docker client). False
  // when no guard runs.
  bool guard_docker();
  // The guard ends the process group `pgid` should the process end before
  // the group did (started), or no longer needs to (ended).
  void guard_group(int pgid, bool started);
  // The guard removes the directory `path` should the process end before it
  // went (made), or no longer needs to (gone).
  void guard_path(const std::string& path, bool made);

 private:
  struct Step {
    StepId id = 0;
    std::string what;
    Undo undo;
    Remains remains = Remains::kLeftBehind;
  };
  void run_step(Step& step, const Ctx& ctx);
  void second_signal(int signo);
  void grace_timer();
  // Tells the guard `record`, starting it first when none runs yet; false
  // when none runs.
  bool tell_guard(const std::string& record);
  // Tells the guard the run has cleaned up, unless a clean-up step failed.
  void release_guard();

  OwnerOptions options_;
  std::string run_id_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int signal_ = 0;
  bool console_line_ = false;  // a console line was shown as the first signal came
  bool returned_ = false;
  std::condition_variable_any returned_cv_;
  StepId next_ = 1;
  std::vector<Step> steps_;
  std::mutex cleaning_;  // held while steps run
  bool cleanup_failed_ = false;
  mutable std::mutex guard_mu_;
  std::optional<Guard> guard_;
  bool guard_tried_ = false;
  std::atomic<bool> guard_docker_{false};
  std::unique_ptr<fs::ScratchWatch> scratch_watch_;
  std::unique_ptr<term::SignalWatch> watch_;
  std::thread timer_;
};

// The run ID of `labels`, or empty.
std::string run_of(const std::map<std::string, std::string>& labels);

}  // namespace velmora::runenv
