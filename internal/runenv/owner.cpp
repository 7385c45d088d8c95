#include "internal/runenv/owner.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "platform/fs/scratch.h"
#include "platform/term/signals.h"

namespace velmora::runenv {
namespace {

std::string new_run_id() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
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
    : options_(std::move(options)), run_id_(options_.run_id.empty() ? new_run_id() : options_.run_id) {
  if (options_.watch_signals) {
    watch_ = std::make_unique<term::SignalWatch>([this](int signo) { on_signal(signo); });
    term::set_signals_owned(true);
  }
}

Owner::~Owner() {
  returned();
  if (watch_) term::set_signals_owned(false);
  watch_.reset();
  if (timer_.joinable()) timer_.join();
  clean_up();
}

// The owner is where a run's clean-up lives, so its clean-up context is made
// here: not from the run's, which may be what ended.
Ctx Owner::cleanup_ctx() const {
  const Ctx run = ctx();
  Ctx c = velmora::cleanup_ctx(run);
  c.no_grace = c.no_grace || signal() != 0;
  return c;
}

Ctx Owner::ctx() const {
  std::lock_guard lock(mu_);
  return Ctx{.deadline = deadline_, .stop = stop_.get_token()};
}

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
      console_line_ = term::console_line_shown();
      first = true;
    }
  }
  if (!first) return second_signal(signo);
  stop_.request_stop();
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
  if (returned_cv_.wait_for(lock, options_.grace, [this] { return returned_; })) return;
  lock.unlock();
  end_interrupted();
}

void Owner::second_signal(int signo) {
  std::string line;
  bool console_line = false;
  {
    std::lock_guard lock(mu_);
    for (const Step& s : steps_) {
      if (s.remains == Remains::kLeftBehind) line += (line.empty() ? "" : ", ") + s.what;
    }
    console_line = console_line_;
  }
  if (options_.report) {
    *options_.report << options_.app_name << ": " << signal_word(signo) << " again; "
                     << (line.empty() ? std::string("nothing left behind") : "left behind: " + line) << "\n";
    options_.report->flush();
  }
  fs::remove_scratch();
  term::end_interrupted(signo, console_line);
}

Owner::StepId Owner::add(std::string what, Undo undo, Remains remains) {
  std::lock_guard lock(mu_);
  const StepId id = next_++;
  steps_.push_back({id, std::move(what), std::move(undo), remains});
  return id;
}

void Owner::done(StepId id) {
  std::lock_guard lock(mu_);
  std::erase_if(steps_, [id](const Step& s) { return s.id == id; });
}

void Owner::undo(StepId id) {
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
  if (undone || options_.report == nullptr) return;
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
      step = std::move(steps_.back());
      steps_.pop_back();
    }
    run_step(step, ctx);
  }
}

Owner::StepId Owner::Scope::add(std::string what, Undo undo, Remains remains) {
  const StepId id = owner_.add(std::move(what), std::move(undo), remains);
  steps_.push_back(id);
  return id;
}

void Owner::Scope::keep() {
  for (const StepId id : steps_) owner_.done(id);
  steps_.clear();
}

void Owner::Scope::close() {
  while (!steps_.empty()) {
    const StepId id = steps_.back();
    steps_.pop_back();
    owner_.undo(id);
  }
}

}  // namespace velmora::runenv
