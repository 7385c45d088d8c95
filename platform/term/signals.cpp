#include "platform/term/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace velmora::term {
namespace {

constexpr int kSlots = 32;
// Write ends of the live watches' pipes, stored as fd + 1 so that zero means empty;
// read by the signal handler, so lock-free atomics only.
std::atomic<int> g_slots[kSlots];
std::atomic<int> g_in_handler{0};
std::atomic<int> g_arrived{0};
std::atomic<int> g_console_lines{0};
std::atomic<bool> g_console_at_signal{false};

std::mutex g_mu;  // guards the registration below; never taken by the handler
int g_watches = 0;
struct sigaction g_old_int, g_old_term;

void relay(int signo) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  g_arrived.store(signo);
  if (g_console_lines.load() > 0) g_console_at_signal.store(true);
  const char byte = static_cast<char>(signo);
  for (auto& slot : g_slots) {
    const int v = slot.load();
    if (v > 0) [[maybe_unused]] auto n = ::write(v - 1, &byte, 1);
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

std::atomic<bool> g_owned{false};

}  // namespace

void set_signals_owned(bool owned) { g_owned.store(owned); }
bool signals_owned() { return g_owned.load(); }
int signal_arrived() { return g_arrived.load(); }

ConsoleLine::ConsoleLine() { g_console_lines.fetch_add(1); }
ConsoleLine::~ConsoleLine() { g_console_lines.fetch_sub(1); }

bool console_line_shown() { return g_console_lines.load() > 0 || g_console_at_signal.load(); }

void end_interrupted(int signo, bool console_line) {
  if (console_line) std::_Exit(130);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Sent to this thread, so that it is delivered before raise() returns.
  ::raise(signo);
  std::_Exit(128 + signo);
}

SignalWatch::SignalWatch(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no watch: signals keep their effect
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  watcher_ = std::thread([this] {
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(read_fd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;  // closed, or the stop marker
      on_signal_(static_cast<unsigned char>(byte));
    }
  });

  std::lock_guard lock(g_mu);
  for (int i = 0; i < kSlots; ++i) {
    int empty = 0;
    if (g_slots[i].compare_exchange_strong(empty, write_fd_ + 1)) {
      slot_ = i;
      break;
    }
  }
  if (g_watches++ == 0) {
    struct sigaction sa {};
    sa.sa_handler = relay;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &g_old_int);
    ::sigaction(SIGTERM, &sa, &g_old_term);
  }
}

SignalWatch::~SignalWatch() {
  if (read_fd_ < 0) return;
  {
    std::lock_guard lock(g_mu);
    if (slot_ >= 0) g_slots[slot_].store(0);
    if (--g_watches == 0) {
      ::sigaction(SIGINT, &g_old_int, nullptr);
      ::sigaction(SIGTERM, &g_old_term, nullptr);
    }
  }
  // A handler that read the slot before it was cleared may still write to our pipe.
  while (g_in_handler.load() != 0) std::this_thread::yield();
  const char stop = 0;
  while (::write(write_fd_, &stop, 1) < 0 && errno == EAGAIN) std::this_thread::yield();
  watcher_.join();
  ::close(write_fd_);
  ::close(read_fd_);
}

}  // namespace velmora::term
