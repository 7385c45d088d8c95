/*
 * Checks the console queries against real descriptors: pseudo-terminals from openpty stand for a
 * terminal, pipes and string streams for everything else. The result therefore does not depend on
 * where the tests themselves are run.
 */
#include "platform/term/console.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "test/tempdir/env.h"

namespace velmora::term {
namespace {

TEST(Console, StandardStreamsMapToTheirDescriptors) {
  std::ostringstream other;
  EXPECT_EQ(console_fd(std::cout), 1);
  EXPECT_EQ(console_fd(std::cerr), 2);
  EXPECT_EQ(console_fd(std::clog), 2);
  EXPECT_EQ(console_fd(other), -1);
  EXPECT_FALSE(is_console(other));
  EXPECT_EQ(console_width(other), 0);
}

TEST(Console, PipeIsNoConsoleAndHasNoWidth) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(is_console(fds[1]));
  EXPECT_EQ(console_width(fds[1]), 0);
  EXPECT_FALSE(is_console(-1));
  close(fds[0]);
  close(fds[1]);
}

TEST(Console, TerminalReportsItsWindowWidth) {
  int master = -1, slave = -1;
  winsize ws{};
  // The window size is handed to openpty, so the width read back must be this value and not some
  // default.
  ws.ws_col = 77;
  ws.ws_row = 20;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  EXPECT_TRUE(is_console(slave));
  EXPECT_EQ(console_width(slave), 77);
  close(master);
  close(slave);
}

// A terminal that cannot move the cursor (TERM=dumb) gets no redrawn lines; neither
// does a descriptor that is no terminal, whatever TERM says.
TEST(Console, OnlyATerminalThatMovesTheCursorCanRedraw) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Case {
    std::optional<std::string> term;
    int fd;
    bool want;
  };
  // On a terminal only "dumb" rules out redrawing; an unset and an empty TERM both allow it. On
  // the pipe a capable TERM changes nothing.
  const Case cases[] = {
      {"xterm-256color", slave, true}, {std::nullopt, slave, true},       {"", slave, true},
      {"dumb", slave, false},          {"xterm-256color", fds[1], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term.value_or("(unset)") + (c.fd == slave ? " on a terminal" : " on a pipe"));
    // Set anew for each case and gone at the end of the turn; can_redraw reads TERM on every call,
    // so it sees the change at once.
    test::ScopedEnv term("TERM", c.term);
    EXPECT_EQ(can_redraw(c.fd), c.want);
  }
  for (int fd : {master, slave, fds[0], fds[1]}) close(fd);
}

}  // namespace
}  // namespace velmora::term
