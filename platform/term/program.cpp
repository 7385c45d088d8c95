/*
 * Runs a model's event loop on one thread and draws its view in place on an output stream.
 * Messages come from the inbox that send() fills and from timers that carry_out() stores; run()
 * takes one at a time, passes it to the model, acts on the command it returns and redraws. One
 * mutex guards the state, inbox and timers, and its condition variable wakes both the loop and the
 * senders. Output has a mutex of its own, so another thread can take the terminal back while the
 * loop runs.
 */
#include "platform/term/program.h"

#include <algorithm>
#include <ostream>
#include <thread>
#include <utility>

namespace velmora::term {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLine = "\r\x1b[2K";
constexpr std::string_view kEraseBelow = "\x1b[J";

// Cuts `line` to `width` visible columns, counting one column per code point and none
// for CSI escape sequences.
std::string cut(std::string_view line, int width) {
  std::string out;
  int columns = 0;
  bool styled = false;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      // A CSI sequence ends at its first byte from 0x40 to 0x7e. One that the line cuts off is
      // copied as far as it goes, which is why the end is clamped.
      std::size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      j = std::min(j + 1, line.size());
      out.append(line.substr(i, j - i));
      styled = true;
      i = j;
      continue;
    }
    // Takes the UTF-8 continuation bytes (10xxxxxx) along with their lead byte, so a character is
    // never split.
    std::size_t j = i + 1;
    while (j < line.size() && (static_cast<unsigned char>(line[j]) & 0xc0) == 0x80) ++j;
    // Tested only when another character follows, so a line of exactly `width` columns stays
    // unchanged. The reset replaces the one that may be lost with the rest of the line.
    if (columns == width) {
      if (styled) out += "\x1b[0m";
      return out;
    }
    out.append(line.substr(i, j - i));
    ++columns;
    i = j;
  }
  return out;
}

}  // namespace

Command Command::quit() {
  Command c;
  c.kind_ = Kind::kQuit;
  return c;
}

Command Command::tick(std::chrono::steady_clock::duration delay, Make make) {
  Command c;
  c.kind_ = Kind::kTick;
  c.delay_ = delay;
  c.make_ = std::move(make);
  return c;
}

Program::Program(Model& model, ProgramOptions options)
    : model_(model), options_(std::move(options)) {}

bool Program::carry_out(Command cmd) {
  switch (cmd.kind_) {
    case Command::Kind::kNone:
      return true;
    case Command::Kind::kQuit:
      return false;
    case Command::Kind::kTick: {
      std::lock_guard lock(mu_);
      // The delay counts from here, after the model's update has returned. A timer fires once; a
      // model that wants a steady tick returns a new command each time.
      timers_.push_back({std::chrono::steady_clock::now() + cmd.delay_, std::move(cmd.make_)});
      return true;
    }
  }
  return true;
}

void Program::run() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kNew) return;
    state_ = State::kRunning;
  }
  cv_.notify_all();
  write(std::string(kHideCursor));
  bool running = carry_out(model_.init());
  render();
  while (running) {
    Msg msg;
    Command::Make make;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        // Waiting messages go before due timers, so a timer fires only when the inbox is empty.
        // After each wake-up both are looked at afresh.
        if (!inbox_.empty()) {
          msg = std::move(inbox_.front());
          inbox_.pop_front();
          ++taken_;
          break;
        }
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (next == timers_.end()) {
          cv_.wait(lock);
        } else if (std::chrono::steady_clock::now() >= next->due) {
          make = std::move(next->make);
          timers_.erase(next);
          break;
        } else {
          cv_.wait_until(lock, next->due);
        }
      }
    }
    cv_.notify_all();
    // Called without mu_ held, so a slow `make` does not block other threads from queueing
    // messages.
    if (make) msg = make(std::chrono::system_clock::now());
    if (msg.type() == typeid(QuitMsg)) break;
    running = carry_out(model_.update(msg));
    render();
  }
  render(options_.whole_last_view);
  // This erases the last line of the view, so a view that should stay readable in full ends with a
  // line break.
  write(std::string(kEraseLine) + std::string(kShowCursor));
  {
    std::lock_guard lock(mu_);
    state_ = State::kFinished;
    timers_.clear();
  }
  cv_.notify_all();
}

// Call this from a thread other than the loop's, because it waits for the loop to take the
// message. Messages are numbered as they are queued and taken in the same order: the third one
// gets id 3 and is taken once taken_ reaches 3. It does not wait for the model's update.
void Program::send(Msg msg) {
  std::unique_lock lock(mu_);
  if (state_ == State::kFinished) return;
  inbox_.push_back(std::move(msg));
  const std::uint64_t id = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= id || state_ == State::kFinished; });
}

void Program::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_ == State::kFinished; });
}

void Program::render(bool last) {
  std::string view = model_.view();
  // With no lines drawn yet the view is drawn even if it is empty and so equals the initial
  // last_view_.
  if (lines_drawn_ > 0 && view == last_view_ && !(last && last_was_cut_)) return;
  // `last` comes only with whole_last_view: nothing is cut then.
  const int width = last ? 0 : options_.width ? options_.width() : 0;
  std::string buf;
  // The cursor rests on the last line drawn, so after three lines it goes up two to reach the
  // first.
  if (lines_drawn_ > 1) buf += "\x1b[" + std::to_string(lines_drawn_ - 1) + "A";
  buf += "\r";
  buf += kEraseBelow;
  int lines = 0;
  bool cut_any = false;
  std::string_view rest = view;
  if (const int height = last ? 0 : options_.height ? options_.height() : 0; height > 0) {
    // A trailing line break counts as starting one more, empty line. A view with 10 breaks has 11
    // lines, so a height of 4 drops the first 7.
    const auto total = std::count(rest.begin(), rest.end(), '\n') + 1;
    for (auto drop = total - height; drop > 0; --drop) {
      rest.remove_prefix(rest.find('\n') + 1);
      cut_any = true;
    }
  }
  for (;;) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (width > 0) {
      std::string shown = cut(line, width);
      cut_any |= shown.size() != line.size();
      buf += shown;
    } else {
      buf += line;
    }
    ++lines;
    // No break follows the last line; the cursor stays on it, which the next redraw's move upwards
    // relies on.
    if (nl == std::string_view::npos) break;
    buf += "\r\n";
    rest = rest.substr(nl + 1);
  }
  write(buf);
  lines_drawn_ = lines;
  last_was_cut_ = cut_any;
  last_view_ = std::move(view);
}

void Program::write(const std::string& bytes) {
  std::lock_guard lock(out_mu_);
  // After a release the loop may go on updating the model, but its drawing ends here.
  if (released_) return;
  *options_.output << bytes;
  options_.output->flush();
}

void Program::release_terminal() {
  // A plain mutex tried in a loop rather than a timed one: the loop thread holds it only
  // for one write, and a redraw stuck on a full terminal must not keep us from exiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  bool locked = out_mu_.try_lock();
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    locked = out_mu_.try_lock();
  }
  if (!released_) {
    *options_.output << kEraseLine << kShowCursor;
    options_.output->flush();
    released_ = true;
  }
  // The wait above may have run out, and a mutex may be unlocked only by the thread that holds it.
  if (locked) out_mu_.unlock();
}

}  // namespace velmora::term
