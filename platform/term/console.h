#pragma once

// Console detection and console width, per stream.

#include <iosfwd>

namespace velmora::term {

// The file descriptor behind one of the process's standard streams: 1 for std::cout,
// 2 for std::cerr and std::clog, -1 for any other stream (string streams, files).
int console_fd(const std::ostream& stream);

// Whether the descriptor refers to a terminal. False for -1.
bool is_console(int fd);
bool is_console(const std::ostream& stream);

// Whether lines can be redrawn in place there: a terminal whose TERM is not "dumb" (such
// a terminal prints what it is sent and cannot move the cursor).
bool can_redraw(int fd);
bool can_redraw(const std::ostream& stream);

// The number of visible columns of the terminal window behind the descriptor, or 0
// when it is not a console (or the window size is unknown).
int console_width(int fd);
int console_width(const std::ostream& stream);
// The number of lines of that window, or 0 in the same cases.
int console_height(int fd);
int console_height(const std::ostream& stream);

}  // namespace velmora::term
