#pragma once

// A write to a pipe or socket whose reader is gone raises SIGPIPE, which ends
// the process unless the program ignores it; whether it does is the program's
// entry point's choice, never a library's. Library code that writes where a
// peer may hang up holds a QuietPipe for the write: while it lives, a SIGPIPE
// this thread raises stays pending and is taken back when it goes, so the write
// just fails with EPIPE. Per thread; nests; no other thread is affected.

#include <signal.h>

namespace velmora::io {

class QuietPipe {
 public:
  QuietPipe();
  ~QuietPipe();
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;  // pending before: not ours to take back
};

}  // namespace velmora::io
