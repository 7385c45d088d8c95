/*
 * Blocks SIGPIPE for the calling thread while a QuietPipe lives, and on destruction consumes one
 * that arose meanwhile before restoring the old mask.
 */
#include "platform/io/sigpipe.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace velmora::io {
namespace {

sigset_t only_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

QuietPipe::QuietPipe() {
  const sigset_t pipe = only_sigpipe();
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  was_pending_ = sigpipe_pending();
}

QuietPipe::~QuietPipe() {
  if (!was_pending_ && sigpipe_pending()) {
    const sigset_t pipe = only_sigpipe();
    // A zero timeout polls without waiting; the signal must go before the mask is restored, or it
    // would be delivered.
    const timespec now{};
    while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace velmora::io
