/*
 * Runs programs on a string stream and compares the exact bytes they write. Counter drives itself
 * with timers and shows what timed commands do; Lines changes only when a test sends it a new
 * view, which keeps the expected output exact. Most tests run the loop on a second thread and send
 * from the test's own, joining the loop before they compare the output.
 */
#include "platform/term/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace velmora::term {
namespace {

using namespace std::chrono_literals;

struct Tick {};

// Counts ticks every 5 ms and quits itself after `stop_after` of them; an int message
// sets the label.
class Counter : public Model {
 public:
  explicit Counter(int stop_after) : stop_after_(stop_after) {}
  Command init() override { return next(); }
  Command update(const Msg& msg) override {
    if (msg.type() == typeid(Tick)) {
      // The quitting tick is counted too, so the final view shows it.
      if (++ticks_ == stop_after_) return Command::quit();
      return next();
    }
    if (const int* v = std::any_cast<int>(&msg)) label_ = "got " + std::to_string(*v);
    return {};
  }
  std::string view() override { return label_ + " " + std::to_string(ticks_); }
  int ticks() const { return ticks_; }

 private:
  // Each timer fires once, so update() asks for the next one after every tick that does not quit.
  static Command next() {
    return Command::tick(5ms, [](auto) { return Msg(Tick{}); });
  }
  int stop_after_;
  // Atomic, so that ticks() can be read from outside the loop's thread.
  std::atomic<int> ticks_{0};
  std::string label_ = "n";
};

// One drawing comes from init and one from each of the three ticks. The third tick quits, yet its
// view is still drawn, because the loop redraws after each update. The closing render finds
// nothing changed and adds nothing.
TEST(Program, RedrawsInPlaceUntilTheModelQuits) {
  std::ostringstream out;
  Counter model(3);
  Program program(model, {.output = &out});
  program.run();
  EXPECT_EQ(model.ticks(), 3);
  EXPECT_EQ(out.str(),
            "\x1b[?25l"
            "\r\x1b[Jn 0"
            "\r\x1b[Jn 1"
            "\r\x1b[Jn 2"
            "\r\x1b[Jn 3"
            "\r\x1b[2K\x1b[?25h");
  program.run();  // at most once
  program.send(7);  // after the end: returns at once
  program.wait();
}

TEST(Program, SentMessagesReachTheModelAndQuitEndsIt) {
  std::ostringstream out;
  // A million ticks of 5 ms take well over an hour, so it is quit() that ends this run.
  Counter model(1000000);
  Program program(model, {.output = &out});
  std::thread loop([&] { program.run(); });
  program.send(7);  // may be sent before the loop starts
  // The quit message is queued behind the 7 and taken only after the view with "got 7" has been
  // drawn.
  program.quit();
  program.wait();
  loop.join();
  EXPECT_NE(out.str().find("got 7"), std::string::npos);
  EXPECT_TRUE(out.str().ends_with("\r\x1b[2K\x1b[?25h"));
}

// Shows the last string sent to it. The initial view counts as three lines, because it ends with a
// line break.
class Lines : public Model {
 public:
  Command init() override { return {}; }
  Command update(const Msg& msg) override {
    if (const std::string* v = std::any_cast<std::string>(&msg)) view_ = *v;
    return {};
  }
  std::string view() override { return view_; }

 private:
  std::string view_ = "a\nb\n";
};

// The loop draws the initial view before it looks at the inbox, so both drawings appear however
// early the message is sent. The bold sequence takes no columns: three letters remain, and the
// text's own reset, cut away with "def", is replaced by one from the cut.
TEST(Program, MovesUpOverEarlierLinesAndCutsToTheWidth) {
  std::ostringstream out;
  Lines model;
  Program program(model, {.output = &out, .width = [] { return 3; }});
  std::thread loop([&] { program.run(); });
  program.send(std::string("\x1b[1mabcdef\x1b[0m\nxy"));
  program.quit();
  loop.join();
  EXPECT_EQ(out.str(),
            "\x1b[?25l"
            "\r\x1b[Ja\r\nb\r\n"
            "\x1b[2A\r\x1b[J\x1b[1mabc\x1b[0m\r\nxy"
            "\r\x1b[2K\x1b[?25h");
}

TEST(Program, AViewTallerThanTheOutputShowsItsLastLines) {
  std::ostringstream out;
  Lines model;
  Program program(model, {.output = &out, .height = [] { return 3; }});
  std::thread loop([&] { program.run(); });
  program.send(std::string("1\n2\n3\n4\n"));
  program.quit();
  loop.join();
  // "a\nb\n" fits (three lines, the last empty); "1..4\n" is five and loses two.
  EXPECT_EQ(out.str(),
            "\x1b[?25l"
            "\r\x1b[Ja\r\nb\r\n"
            "\x1b[2A\r\x1b[J3\r\n4\r\n"
            "\r\x1b[2K\x1b[?25h");
}

// Quitting changes nothing in the view, but the last drawing had been cut, so it is drawn again
// without limits. The move up is still one line, since it depends on the two lines that were on
// the screen and not on the three now written.
TEST(Program, TheLastViewCanBeDrawnWhole) {
  std::ostringstream out;
  Lines model;
  Program program(model, {.output = &out,
                          .width = [] { return 3; },
                          .height = [] { return 2; },
                          .whole_last_view = true});
  std::thread loop([&] { program.run(); });
  program.send(std::string("abcdef\nxy\nz"));
  program.quit();
  loop.join();
  EXPECT_EQ(out.str(),
            "\x1b[?25l"
            "\r\x1b[Jb\r\n"                  // "a\nb\n": its last two lines
            "\x1b[1A\r\x1b[Jxy\r\nz"           // the new view, cut to fit
            "\x1b[1A\r\x1b[Jabcdef\r\nxy\r\nz"  // drawn whole at the end
            "\r\x1b[2K\x1b[?25h");
}

TEST(Program, ReleasedTerminalGetsNoMoreOutput) {
  std::ostringstream out;
  Counter model(1000000);
  Program program(model, {.output = &out});
  std::thread loop([&] { program.run(); });
  program.send(1);
  program.release_terminal();
  const std::string at_release = out.str();
  EXPECT_TRUE(at_release.ends_with("\r\x1b[2K\x1b[?25h"));
  // Time for several ticks, each of which changes the view and would draw it.
  std::this_thread::sleep_for(30ms);
  program.quit();
  loop.join();
  // The end of run() adds nothing either: its own erase and show-cursor bytes are dropped after
  // the release.
  EXPECT_EQ(out.str(), at_release);
}

}  // namespace
}  // namespace velmora::term
