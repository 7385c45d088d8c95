#pragma once

// A small terminal UI event loop. A model receives messages, updates its state and
// renders a view; the program redraws the view in place on its output whenever it
// changes. The program reads no input (input.h delivers keys) and leaves the terminal's
// input mode and the process's signals alone; it hides the cursor while it runs and shows
// it again at the end.

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::term {

// Any value; models test for the message types they know with std::any_cast.
using Msg = std::any;

// The message that ends the program.
struct QuitMsg {};

// What a model asks the loop to do after init or update: nothing, quit, or deliver a
// message after a delay (the loop's own timer; no thread is started for it).
class Command {
 public:
  using Make = std::function<Msg(std::chrono::system_clock::time_point fired)>;

  Command() = default;  // nothing
  static Command quit();
  // After `delay`, the loop calls `make` with the time the timer fired and updates the
  // model with the message it returns.
  static Command tick(std::chrono::steady_clock::duration delay, Make make);

  bool empty() const { return kind_ == Kind::kNone; }

 private:
  friend class Program;
  enum class Kind { kNone, kQuit, kTick };
  Kind kind_ = Kind::kNone;
  std::chrono::steady_clock::duration delay_{};
  Make make_;
};

// A terminal UI model. The loop calls all three on its own thread; a model whose state
// other threads change guards it itself.
class Model {
 public:
  virtual ~Model() = default;
  virtual Command init() = 0;
  virtual Command update(const Msg& msg) = 0;
  virtual std::string view() = 0;
};

struct ProgramOptions {
  std::ostream* output = nullptr;  // required: where the view is drawn
  // The width of the output in columns, asked before each redraw; lines are cut to it so
  // that none wraps. Absent or 0: lines are not cut.
  std::function<int()> width = {};
  // The height of the output in lines, asked before each redraw: a taller view shows
  // only its last lines, so that the redraw can still reach the first one it drew.
  // Absent or 0: no limit.
  std::function<int()> height = {};
  // Draws the view the program ends with whole, lines longer than the width and lines
  // above the height included (they wrap and scroll), so that the last thing shown, such
  // as an error, can be read in full.
  bool whole_last_view = false;
};

// One run of a model. Thread-safe: `run` on one thread, the others from any thread.
class Program {
 public:
  Program(Model& model, ProgramOptions options);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the loop on the calling thread until a QuitMsg or a quit command; draws the
  // last view, erases the line the cursor is on, shows the cursor and returns. A
  // program runs at most once; a second call returns at once.
  void run();
  // Hands `msg` to the loop and waits until the loop has taken it or the program ended.
  // Sending before `run` started waits for it to start.
  void send(Msg msg);
  void quit() { send(QuitMsg{}); }
  // Blocks until `run` has returned. Waits for a run that has not started yet.
  void wait();
  // Gives the terminal back from any thread: erases the line the cursor is on and shows
  // the cursor; the loop draws nothing afterwards. Bounded: it does not wait for a
  // redraw in progress longer than a moment.
  void release_terminal();

 private:
  enum class State { kNew, kRunning, kFinished };
  struct Timer {
    std::chrono::steady_clock::time_point due;
    Command::Make make;
  };
  // Schedules a command; false when it asks to quit.
  bool carry_out(Command cmd);
  // Redraws the view when it changed; `last` draws it whole when asked to.
  void render(bool last = false);
  void write(const std::string& bytes);

  Model& model_;
  ProgramOptions options_;

  std::mutex mu_;  // guards the fields up to `cv_`
  std::condition_variable cv_;
  State state_ = State::kNew;
  std::deque<Msg> inbox_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;

  std::vector<Timer> timers_;  // loop thread only
  std::string last_view_;
  int lines_drawn_ = 0;
  bool last_was_cut_ = false;

  std::mutex out_mu_;  // guards writes to the output and `released_`
  bool released_ = false;
};

}  // namespace velmora::term
