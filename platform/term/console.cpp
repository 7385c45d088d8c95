/*
 * Tells whether output goes to a terminal, whether it can redraw lines, and how large its window
 * is. The stream overloads find the descriptor with console_fd and hand it on; -1 passes through
 * as no terminal and ends as false or 0.
 */
#include "platform/term/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace velmora::term {

int console_fd(const std::ostream& stream) {
  // Streams are compared by address, so another stream that shares std::cout's buffer still gives
  // -1.
  if (&stream == &std::cout) return STDOUT_FILENO;
  if (&stream == &std::cerr || &stream == &std::clog) return STDERR_FILENO;
  return -1;
}

bool is_console(int fd) { return fd >= 0 && ::isatty(fd) == 1; }
bool is_console(const std::ostream& stream) { return is_console(console_fd(stream)); }

bool can_redraw(int fd) {
  const char* term = std::getenv("TERM");
  // An unset or empty TERM does not rule out redrawing.
  return is_console(fd) && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}
bool can_redraw(const std::ostream& stream) { return can_redraw(console_fd(stream)); }

namespace {

// The window size of the terminal behind `fd`; zeros when there is none.
winsize window_of(int fd) {
  winsize ws{};
  if (!is_console(fd) || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return ws;
}

}  // namespace

int console_width(int fd) { return window_of(fd).ws_col; }
int console_width(const std::ostream& stream) { return console_width(console_fd(stream)); }

int console_height(int fd) { return window_of(fd).ws_row; }
int console_height(const std::ostream& stream) { return console_height(console_fd(stream)); }

}  // namespace velmora::term
