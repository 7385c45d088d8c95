#include "platform/term/console.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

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
  ws.ws_col = 77;
  ws.ws_row = 20;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  EXPECT_TRUE(is_console(slave));
  EXPECT_EQ(console_width(slave), 77);
  close(master);
  close(slave);
}

}  // namespace
}  // namespace velmora::term
