#pragma once

// The spinner display models: SuccessSpinner, one animated line that ends
// with a check mark or a cross, and MultiSpinner, a block of such lines, one per step.
// Both are terminal UI models; `start` runs them on a terminal loop of their own.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/term/program.h"
#include "platform/term/spinner.h"
#include "platform/term/style.h"

namespace velmora::terminal {

inline constexpr std::array<std::string_view, 8> kSpinnerFrames = {
    "⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
inline constexpr std::chrono::milliseconds kTickInterval{100};
inline constexpr std::string_view kSuccessMark = "✓";
inline constexpr std::string_view kFailureMark = "✗";
inline constexpr std::string_view kInfoSign = "ℹ️";  // U+2139 U+FE0F

// The brand colour: frames and marks are drawn in it.
term::AdaptiveColor brand_color();
term::Style brand_style(const term::Renderer& renderer);

// The tick message: the time at which the tick fired.
struct TickMsg {
  std::chrono::system_clock::time_point time;
};

// One progress line. Thread-safe: the terminal loop calls init, update and view while
// the caller's thread calls the others; every field is guarded by one lock.
class SuccessSpinner : public term::Model {
 public:
  // Not started; `renderer` decides the colour of frames and marks.
  SuccessSpinner(std::ostream& out, std::string title, term::Renderer renderer);
  // A spinner still running is stopped (without its final line), so its loop never
  // outlives it.
  ~SuccessSpinner() override;
  SuccessSpinner(const SuccessSpinner&) = delete;
  SuccessSpinner& operator=(const SuccessSpinner&) = delete;

  term::Command init() override;
  term::Command update(const term::Msg& msg) override;
  std::string view() override;

  std::string title() const;
  void update_text(std::string title);
  // Appends a line under the title: the information sign, a blank and the text.
  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    add_log_line(fmt::format(format, std::forward<Args>(args)...));
  }
  // Record the result; a started spinner then stops: its last state is drawn, its loop
  // ends and its view and a line break are written to the output.
  void success();
  void fail();
  // Runs the line on a terminal loop of its own (with the signal handling of
  // run_program_with_signal_handler) and returns at once. At most once.
  void start();

 private:
  void finish(bool ok);
  void stop(bool write_final_line);
  void add_log_line(std::string text);

  std::ostream& out_;
  term::Style brand_;
  mutable std::mutex mu_;  // guards the fields below
  std::string title_;
  std::optional<bool> success_;
  term::Spinner spinner_;
  std::vector<std::string> log_;
  std::unique_ptr<term::Program> program_;
  bool stopped_ = false;
  std::thread loop_;
};

// A block of progress lines, one per step, drawn by one terminal loop. Thread-safe; its
// lock is always taken before the lock of any of its lines.
class MultiSpinner : public term::Model {
 public:
  MultiSpinner(std::ostream& out, term::Renderer renderer);
  ~MultiSpinner() override;  // stops a running block
  MultiSpinner(const MultiSpinner&) = delete;
  MultiSpinner& operator=(const MultiSpinner&) = delete;

  term::Command init() override;
  term::Command update(const term::Msg& msg) override;
  // Each line's view in order, joined with line breaks, followed by one line break.
  std::string view() override;

  // Adds a running line for `title`; nothing when a line with exactly that title exists.
  void add(std::string title);
  // Marks the first line with exactly that title; nothing when there is none.
  void success(std::string_view title);
  void fail(std::string_view title);
  void start();
  // Draws the last state, ends the loop and leaves the block on the output.
  void stop();

 private:
  SuccessSpinner* find(std::string_view title);

  std::ostream& out_;
  term::Renderer renderer_;
  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::unique_ptr<SuccessSpinner>> spinners_;
  std::unique_ptr<term::Program> program_;
  bool stopped_ = false;
  std::thread loop_;
};

// Runs `program` to its end while watching for the interrupt and termination signals,
// with a console line shown (term::ConsoleLine): on one, the terminal is released; the
// run's owner, when it handles the signals, ends the run after its clean-up, and
// otherwise the process exits at once with status 130. Once the program has ended, the
// signals have their previous effect again.
void run_program_with_signal_handler(term::Program& program);

}  // namespace velmora::terminal
