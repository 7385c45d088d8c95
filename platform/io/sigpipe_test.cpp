#include "platform/io/sigpipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmora::io {
namespace {

// Writes to a pipe whose reader is gone, with SIGPIPE at its default effect, and
// exits 0 when the write failed with EPIPE.
void write_to_closed_pipe(bool quiet) {
  ::signal(SIGPIPE, SIG_DFL);
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(2);
  ::close(fds[0]);
  ssize_t n = 0;
  int err = 0;
  if (quiet) {
    const QuietPipe q;
    n = ::write(fds[1], "x", 1);
    err = errno;
  } else {
    n = ::write(fds[1], "x", 1);
    err = errno;
  }
  // The signal, had it stayed pending, would be delivered by now.
  std::_Exit(n < 0 && err == EPIPE ? 0 : 3);
}

TEST(QuietPipeDeathTest, AWriteToAGoneReaderFailsInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_to_closed_pipe(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(write_to_closed_pipe(false), ::testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace velmora::io
