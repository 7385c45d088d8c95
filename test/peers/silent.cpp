/*
 * Runs a server that accepts connections, discards whatever arrives and sends nothing back. The
 * two factories open a listening socket and hand it to the private constructor, which starts one
 * thread that polls the listener and the held connections together. That thread and connections()
 * share the list of held descriptors under a mutex. The destructor stops and joins the thread
 * before it closes the descriptors the thread polls.
 */
#include "test/peers/silent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::test::peers {

struct SilentPeer::State {
  int fd = -1;
  std::atomic<bool> stopping{false};
  // Guards held, which the thread changes while a test may be calling connections().
  mutable std::mutex mu;
  // One entry per accepted connection in order of arrival, set to -1 once the client is gone.
  // Entries are not removed, so the count and the indexes stay stable.
  std::vector<int> held;
  std::thread accepting;
};

namespace {

Error os_failure(const std::string& what) {
  return Error(Code::kInternal, what + ": " + std::strerror(errno));
}

}  // namespace

SilentPeer::SilentPeer(int fd, std::string host, std::string path)
    : host_(std::move(host)), path_(std::move(path)), state_(std::make_unique<State>()) {
  state_->fd = fd;
  State* s = state_.get();
  s->accepting = std::thread([s] {
    std::vector<pollfd> fds;
    char buf[4096];
    while (!s->stopping) {
      // Rebuilt each round with the listener at index 0, so fds[i] belongs to held[i - 1]. poll
      // ignores the entries that are -1.
      fds.assign(1, {s->fd, POLLIN, 0});
      {
        std::lock_guard lock(s->mu);
        for (int c : s->held) fds.push_back({c, POLLIN, 0});
      }
      // The 50 ms limit bounds how long the destructor waits for the thread to notice stopping.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = ::accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::lock_guard lock(s->mu);
          s->held.push_back(c);
        }
      }
      // What a client sends is read and dropped, so that its writes never
      // block; the connection stays open and unanswered until the client
      // closes it.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (::read(fds[i].fd, buf, sizeof buf) > 0) continue;
        std::lock_guard lock(s->mu);
        ::close(s->held[i - 1]);
        s->held[i - 1] = -1;  // counted all the same
      }
    }
  });
}

SilentPeer::~SilentPeer() {
  state_->stopping = true;
  state_->accepting.join();
  ::close(state_->fd);
  for (int c : state_->held) {
    if (c >= 0) ::close(c);
  }
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::size_t SilentPeer::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->held.size();
}

Result<std::unique_ptr<SilentPeer>> SilentPeer::tcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_failure("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Built before close, which may overwrite errno.
    Error e = os_failure("listening on 127.0.0.1");
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return std::unique_ptr<SilentPeer>(new SilentPeer(fd, host, ""));
}

Result<std::unique_ptr<SilentPeer>> SilentPeer::unix_socket(std::string path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs a final zero byte, which the zeroed addr supplies: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) {
    return fail(Code::kInvalidArgument, "socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_failure("socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    Error e = os_failure("listening on " + path);
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  return std::unique_ptr<SilentPeer>(new SilentPeer(fd, "unix://" + path, path));
}

}  // namespace velmora::test::peers
