/*
 * Keeps a run's undo steps on a list and works through it when the run ends by destruction, by
 * end_interrupted() or by an overrun grace period; a second signal skips the list and only names
 * what is on it. The first signal requests the stop token that the run's contexts carry, and a
 * timer thread then waits for returned(). Three mutexes divide the state: mu_ for the list,
 * deadline and signal, cleaning_ for running steps, guard_mu_ for the guard. Steps run with
 * cleaning_ held but mu_ free, so they may use the list themselves.
 */
#include "internal/runenv/owner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "platform/fs/scratch.h"
#include "platform/term/signals.h"

namespace velmora::runenv {
namespace {

std::string new_run_id() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // 16 values per digit make 4 bits, so the 12 digits carry 48 bits.
  for (int i = 0; i < 12; ++i) id += kHex[random() % 16];
  return id;
}

const char* signal_word(int signo) { return signo == SIGTERM ? "terminated" : "interrupted"; }

}  // namespace

std::string run_of(const std::map<std::string, std::string>& labels) {
  auto it = labels.find(kRunLabel);
  return it == labels.end() ? std::string() : it->second;
}

Owner::Owner(OwnerOptions options)
    : options_(std::move(options)),
      run_id_(options_.run_id.empty() ? new_run_id() : options_.run_id) {
  if (options_.watch_signals) {
    watch_ = std::make_unique<term::SignalWatch>([this](int signo) { on_signal(signo); });
    term::set_signals_owned(true);
  }
  if (!options_.guard.empty()) {
    scratch_watch_ = std::make_unique<fs::ScratchWatch>(
        fs::ScratchWatch{.made = [this](const std::string& path) { guard_path(path, true); },
                         .gone = [this](const std::string& path) { guard_path(path, false); }});
    fs::watch_scratch_dirs(scratch_watch_.get());
  }
}

// The order matters. returned() comes first so that a waiting grace timer gives up instead of
// ending the process, and the watch goes before the join because on_signal() is what starts
// timer_. The scratch watch outlasts clean_up(), so directories removed by steps are still
// reported to the guard, which is released last.
Owner::~Owner() {
  returned();
  if (watch_) term::set_signals_owned(false);
  watch_.reset();
  if (timer_.joinable()) timer_.join();
  clean_up();
  if (scratch_watch_) fs::watch_scratch_dirs(nullptr);
  release_guard();
}

// The owner is where a run's clean-up lives, so its clean-up context is made
// here: not from the run's, which may be what ended.
Ctx Owner::cleanup_ctx() const {
  const Ctx run = ctx();
  Ctx c = velmora::cleanup_ctx(run);
  // signal() also sees a signal the handler took before the watch passed it on, when the run's
  // stop token is not requested yet. Both ctx() and signal() lock mu_, so the caller must not hold
  // it.
  c.no_grace = c.no_grace || signal() != 0;
  return c;
}

Ctx Owner::ctx() const {
  std::lock_guard lock(mu_);
  return Ctx{.deadline = deadline_, .stop = stop_.get_token()};
}

// Contexts are handed out by value, so a new deadline reaches only those taken after this call.
void Owner::set_timeout(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  if (d.count() <= 0) {
    deadline_.reset();
  } else {
    deadline_ = std::chrono::steady_clock::now() + d;
  }
}

void Owner::cancel() { stop_.request_stop(); }

void Owner::on_signal(int signo) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (signal_ == 0) {
      signal_ = signo;
      // Recorded together with the signal, because the command may take its console line down
      // while it winds down, before the run ends.
      console_line_ = term::console_line_shown();
      first = true;
    }
  }
  if (!first) return second_signal(signo);
  stop_.request_stop();
  // Reached for the first signal only, so timer_ is never assigned while it holds a running
  // thread, which would terminate the process.
  if (options_.watch_signals) timer_ = std::thread([this] { grace_timer(); });
}

int Owner::signal() const {
  std::lock_guard lock(mu_);
  if (signal_ == 0 && options_.watch_signals) return term::signal_arrived();
  return signal_;
}

void Owner::end_interrupted() {
  int signo = 0;
  bool console_line = false;
  {
    std::lock_guard lock(mu_);
    signo = signal_;
    console_line = console_line_;
  }
  if (signo == 0 && options_.watch_signals) {
    // Taken by the handler, not passed on by the watch yet.
    signo = term::signal_arrived();
    console_line = term::console_line_shown();
  }
  clean_up();
  fs::remove_scratch();
  release_guard();
  term::end_interrupted(signo == 0 ? SIGINT : signo, console_line);
}

void Owner::returned() {
  {
    std::lock_guard lock(mu_);
    returned_ = true;
  }
  returned_cv_.notify_all();
}

// A run that does not come back after the first signal is cleaned up and
// ended from here.
void Owner::grace_timer() {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting too, so a returned() that came before this thread got
  // here is not missed.
  if (returned_cv_.wait_for(lock, options_.grace, [this] { return returned_; })) return;
  // end_interrupted() locks mu_ again, so it must be free by now.
  lock.unlock();
  end_interrupted();
}

// Takes mu_ but not cleaning_, so a clean-up step that hangs cannot delay the exit.
void Owner::second_signal(int signo) {
  std::string removed, left;
  bool console_line = false;
  const bool swept = guard_docker_.load();
  {
    std::lock_guard lock(mu_);
    for (const Step& s : steps_) {
      if (s.remains == Remains::kNothing) continue;
      // With the guard covering Docker, a labelled "container gen" and a left-behind "file kept"
      // give "removing after exit: container gen; left behind: file kept"; without it, both are
      // listed as left behind.
      std::string& to = s.remains == Remains::kLabelled && swept ? removed : left;
      to += (to.empty() ? "" : ", ") + s.what;
    }
    console_line = console_line_;
  }
  if (options_.report) {
    std::string line;
    if (!removed.empty()) line = "removing after exit: " + removed;
    if (!left.empty()) line += (line.empty() ? "" : "; ") + ("left behind: " + left);
    *options_.report << options_.app_name << ": " << signal_word(signo) << " again; "
                     << (line.empty() ? std::string("nothing left behind") : line) << "\n";
    options_.report->flush();
  }
  fs::remove_scratch();
  term::end_interrupted(signo, console_line);
}

Owner::StepId Owner::add(std::string what, Undo undo, Remains remains) {
  std::lock_guard lock(mu_);
  // IDs only count up and are not reused, so a Scope holding the ID of a step that is already gone
  // cannot hit a newer one.
  const StepId id = next_++;
  steps_.push_back({id, std::move(what), std::move(undo), remains});
  return id;
}

void Owner::done(StepId id) {
  std::lock_guard lock(mu_);
  std::erase_if(steps_, [id](const Step& s) { return s.id == id; });
}

void Owner::undo(StepId id) {
  // Taken before the lookup: if clean_up() is running this very step, the call waits for it to
  // finish and then finds nothing to do. A step must not call undo() or clean_up() itself, as
  // cleaning_ is not recursive.
  std::lock_guard running(cleaning_);
  Step step;
  {
    std::lock_guard lock(mu_);
    auto it =
        std::find_if(steps_.begin(), steps_.end(), [id](const Step& s) { return s.id == id; });
    if (it == steps_.end()) return;
    step = std::move(*it);
    steps_.erase(it);
  }
  run_step(step, cleanup_ctx());
}

void Owner::describe(StepId id, std::string what) {
  std::lock_guard lock(mu_);
  for (Step& s : steps_) {
    if (s.id == id) s.what = std::move(what);
  }
}

std::vector<std::string> Owner::pending() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Step& s : steps_) out.push_back(s.what);
  return out;
}

void Owner::run_step(Step& step, const Ctx& ctx) {
  auto undone = step.undo(ctx);
  if (undone) return;
  {
    std::lock_guard lock(mu_);
    // Set even when there is no report stream, and never cleared: one failed step keeps
    // release_guard() from telling the guard that all is done.
    cleanup_failed_ = true;
  }
  if (options_.report == nullptr) return;
  *options_.report << options_.app_name << ": cannot remove " << step.what << ": "
                   << undone.error().text() << "\n";
  options_.report->flush();
}

void Owner::clean_up() {
  std::lock_guard running(cleaning_);
  // One clean-up context for the whole list: a daemon that stopped answering
  // holds the run's end for kCleanupTimeout at most, however many steps wait.
  const Ctx ctx = cleanup_ctx();
  for (;;) {
    Step step;
    {
      std::lock_guard lock(mu_);
      if (steps_.empty()) return;
      // Each step is taken off before it runs, so it runs once even if it fails, and the list is
      // read afresh each time round, so steps added meanwhile run as well.
      step = std::move(steps_.back());
      steps_.pop_back();
    }
    run_step(step, ctx);
  }
}

bool Owner::tell_guard(const std::string& record) {
  std::lock_guard lock(guard_mu_);
  if (!guard_ && !guard_tried_ && !options_.guard.empty()) {
    // One attempt: a guard that cannot start leaves only the kill-outright
    // case uncovered.
    guard_tried_ = true;
    if (auto g = start_guard(options_.guard, run_id_)) guard_.emplace(std::move(*g));
  }
  if (!guard_) return false;
  guard_->say(record);
  return true;
}

bool Owner::guarded() const {
  std::lock_guard lock(guard_mu_);
  return guard_.has_value();
}

bool Owner::guard_docker() {
  if (guard_docker_.load()) return true;
  const bool told = tell_guard("docker");
  // Set only once the guard has been told, since second_signal() relies on it to promise a removal
  // after exit.
  if (told) guard_docker_.store(true);
  return told;
}

void Owner::guard_group(int pgid, bool started) {
  if (started) {
    tell_guard("group " + std::to_string(pgid));
    return;
  }
  // Goes to the guard directly, not through tell_guard(), so that the end of a group never starts
  // a guard that has nothing to cover.
  std::lock_guard lock(guard_mu_);
  if (guard_) guard_->say("ungroup " + std::to_string(pgid));
}

void Owner::guard_path(const std::string& path, bool made) {
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec || absolute.find('\0') != std::string::npos) return;
  if (made) {
    tell_guard("path " + absolute);
    return;
  }
  std::lock_guard lock(guard_mu_);
  if (guard_) guard_->say("unpath " + absolute);
}

void Owner::release_guard() {
  bool failed = false;
  {
    std::lock_guard lock(mu_);
    failed = cleanup_failed_;
  }
  std::lock_guard lock(guard_mu_);
  if (!guard_) return;
  // What a step could not remove, the guard tries again.
  if (!failed) guard_->done();
  // guard_tried_ stays set, so a record sent after this does not start a second guard.
  guard_.reset();
}

Owner::StepId Owner::Scope::add(std::string what, Undo undo, Remains remains) {
  const StepId id = owner_.add(std::move(what), std::move(undo), remains);
  steps_.push_back(id);
  return id;
}

void Owner::Scope::keep() {
  // done() ignores IDs already off the list, so keeping is harmless after the run's clean-up took
  // the steps.
  for (const StepId id : steps_) owner_.done(id);
  steps_.clear();
}

void Owner::Scope::close() {
  while (!steps_.empty()) {
    const StepId id = steps_.back();
    // Dropped before the undo, so a repeated close(), such as the destructor's, does not come back
    // to it.
    steps_.pop_back();
    owner_.undo(id);
  }
}

}  // namespace velmora::runenv
