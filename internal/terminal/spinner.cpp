/*
 * Draws progress lines that animate on a background thread until they are stopped. start creates a
 * terminal program over the model and runs it on loop_; there init schedules a tick, update
 * advances the frame and schedules the next tick, and view builds the text. Callers change the
 * title, log or result under mu_, and a later draw shows the change. Stopping marks the object as
 * stopped under the lock, then releases it before waiting for the loop, which needs the same lock
 * to draw.
 */
#include "internal/terminal/spinner.h"

#include "platform/fs/scratch.h"
#include "platform/term/console.h"
#include "platform/term/signals.h"

namespace velmora::terminal {
namespace {

// Yields one tick after kTickInterval, not a repeating timer; the animation goes on because update
// returns this command again for a tick it receives.
term::Command next_tick() {
  return term::Command::tick(kTickInterval, [](std::chrono::system_clock::time_point t) {
    return term::Msg(TickMsg{t});
  });
}

std::unique_ptr<term::Program> new_program(term::Model& model, std::ostream& out) {
  return std::make_unique<term::Program>(
      model,
      term::ProgramOptions{.output = &out, .width = [&out] { return term::console_width(out); }});
}

// Stopping: the final state is drawn, the loop
// ends and gives the terminal back, and the loop's thread is gone.
void end_program(term::Program& program, std::thread& loop) {
  // The extra tick ahead of the quit gives the model an update after the result was recorded,
  // without waiting up to 100 ms for the next regular one.
  program.send(TickMsg{std::chrono::system_clock::now()});
  program.quit();
  program.wait();
  if (loop.joinable()) loop.join();
}

}  // namespace

term::AdaptiveColor brand_color() { return {.light = "#183D54", .dark = "#35D0BA"}; }

term::Style brand_style(const term::Renderer& renderer) {
  return term::Style(renderer).foreground(brand_color());
}

void run_program_with_signal_handler(term::Program& program) {
  const term::ConsoleLine shown;
  term::SignalWatch watch([&program](int signo) {
    program.release_terminal();
    // The run's owner cancels the run and ends it after its clean-up.
    if (term::signals_owned()) return;
    fs::remove_scratch();  // what the exit below would leave behind
    term::end_interrupted(signo, true);  // at once: clean-up on other threads does not run
  });
  program.run();
}

SuccessSpinner::SuccessSpinner(std::ostream& out, std::string title, term::Renderer renderer)
    : out_(out),
      brand_(brand_style(renderer)),
      title_(std::move(title)),
      spinner_{.frames = {kSpinnerFrames.begin(), kSpinnerFrames.end()},
               .interval = kTickInterval,
               .style = brand_,
               .frame = 0} {}

SuccessSpinner::~SuccessSpinner() { stop(false); }

term::Command SuccessSpinner::init() { return next_tick(); }

term::Command SuccessSpinner::update(const term::Msg& msg) {
  // Other messages return no command; scheduling a tick for them would start a second chain and
  // speed up the animation.
  if (msg.type() != typeid(TickMsg)) return {};
  std::lock_guard lock(mu_);
  spinner_.advance();
  return next_tick();
}

std::string SuccessSpinner::view() {
  std::lock_guard lock(mu_);
  std::string glyph = spinner_.view();
  // A recorded result replaces the animated frame, so ticks that still arrive no longer change the
  // glyph.
  if (success_) glyph = brand_.render(*success_ ? kSuccessMark : kFailureMark);
  std::string v = glyph + " " + title_;
  // With title Build, result true and two log lines, the text is "✓ Build", then each log line on
  // its own line, then a final line break; without a log there is no line break at all.
  if (log_.empty()) return v;
  v += "\n";
  for (std::size_t i = 0; i < log_.size(); ++i) {
    if (i > 0) v += "\n";
    v += log_[i];
  }
  return v + "\n";
}

std::string SuccessSpinner::title() const {
  std::lock_guard lock(mu_);
  return title_;
}

void SuccessSpinner::update_text(std::string title) {
  std::lock_guard lock(mu_);
  title_ = std::move(title);
}

void SuccessSpinner::add_log_line(std::string text) {
  std::lock_guard lock(mu_);
  log_.push_back(std::string(kInfoSign) + " " + text);
}

void SuccessSpinner::success() { finish(true); }
void SuccessSpinner::fail() { finish(false); }

void SuccessSpinner::finish(bool ok) {
  {
    std::lock_guard lock(mu_);
    success_ = ok;
  }
  stop(true);
}

void SuccessSpinner::start() {
  std::lock_guard lock(mu_);
  // program_ is kept after a stop, so a spinner that has ended cannot be started again.
  if (program_) return;
  program_ = new_program(*this, out_);
  loop_ = std::thread([p = program_.get()] { run_program_with_signal_handler(*p); });
}

void SuccessSpinner::stop(bool write_final_line) {
  term::Program* program = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!program_ || stopped_) return;
    stopped_ = true;
    program = program_.get();
  }
  // mu_ must be free here: the loop's thread takes it in update and view, and waiting for that
  // thread with it held would deadlock.
  end_program(*program, loop_);
  if (write_final_line) {
    out_ << view() << "\n";
    out_.flush();
  }
}

MultiSpinner::MultiSpinner(std::ostream& out, term::Renderer renderer)
    : out_(out), renderer_(renderer) {}

MultiSpinner::~MultiSpinner() { stop(); }

term::Command MultiSpinner::init() { return next_tick(); }

term::Command MultiSpinner::update(const term::Msg& msg) {
  if (msg.type() != typeid(TickMsg)) return {};
  std::lock_guard lock(mu_);
  // The commands the lines return are dropped; the single tick returned below drives the whole
  // block.
  for (auto& s : spinners_) s->update(msg);
  return next_tick();
}

std::string MultiSpinner::view() {
  std::lock_guard lock(mu_);
  std::string v;
  for (std::size_t i = 0; i < spinners_.size(); ++i) {
    if (i > 0) v += "\n";
    v += spinners_[i]->view();
  }
  return v + "\n";
}

// The caller must hold mu_, which is not recursive; title() takes the line's own lock, so the
// order is block, then line.
SuccessSpinner* MultiSpinner::find(std::string_view title) {
  for (auto& s : spinners_) {
    if (s->title() == title) return s.get();
  }
  return nullptr;
}

void MultiSpinner::add(std::string title) {
  std::lock_guard lock(mu_);
  if (find(title)) return;
  spinners_.push_back(std::make_unique<SuccessSpinner>(out_, std::move(title), renderer_));
}

// The lines are never started themselves, so marking one only records its result.
void MultiSpinner::success(std::string_view title) {
  std::lock_guard lock(mu_);
  if (SuccessSpinner* s = find(title)) s->success();
}

void MultiSpinner::fail(std::string_view title) {
  std::lock_guard lock(mu_);
  if (SuccessSpinner* s = find(title)) s->fail();
}

void MultiSpinner::start() {
  std::lock_guard lock(mu_);
  if (program_) return;
  program_ = new_program(*this, out_);
  loop_ = std::thread([p = program_.get()] { run_program_with_signal_handler(*p); });
}

void MultiSpinner::stop() {
  term::Program* program = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!program_ || stopped_) return;
    stopped_ = true;
    program = program_.get();
  }
  end_program(*program, loop_);
}

}  // namespace velmora::terminal
