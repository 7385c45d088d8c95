#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/docker/internal.h"
#include "platform/docker/stream.h"

namespace velmora::docker::internal {
namespace {

using namespace std::chrono_literals;

// Waits for `events` on `fd` in short slices, so a stop request is seen soon.
Result<void> wait_fd(const Ctx& ctx, int fd, short events, std::string_view what) {
  for (;;) {
    if (ctx.cancelled()) return fail(Code::kCancelled, std::string(what) + ": context canceled");
    auto slice = std::chrono::milliseconds(100);
    if (ctx.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *ctx.deadline - std::chrono::steady_clock::now());
      if (left <= 0ms)
        return fail(Code::kDeadlineExceeded, std::string(what) + ": context deadline exceeded");
      slice = std::min(slice, left);
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) {
      return fail(Code::kUnavailable, std::string(what) + ": " + std::strerror(errno));
    }
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<int> connect_to(const Ctx& ctx, const Endpoint& e) {
  const std::string what = "connecting to the Docker daemon";
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(nullptr, ::freeaddrinfo);
  sockaddr_un un{};
  const sockaddr* addr = nullptr;
  socklen_t addr_len = 0;
  int family = AF_UNIX;
  if (!e.unix_socket.empty()) {
    if (e.unix_socket.size() >= sizeof un.sun_path)
      return fail(Code::kInvalidArgument, what + ": socket path too long");
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, e.unix_socket.data(), e.unix_socket.size());
    addr = reinterpret_cast<const sockaddr*>(&un);
    addr_len = sizeof un;
  } else {
    std::string host = e.host.substr(0, e.host.rfind(':'));
    std::string port = e.host.substr(e.host.rfind(':') + 1);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      return fail(Code::kUnavailable, what + " at " + e.host + ": " + ::gai_strerror(rc));
    }
    addrs.reset(found);
    addr = found->ai_addr;
    addr_len = found->ai_addrlen;
    family = found->ai_family;
  }
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(Code::kInternal, what + ": " + std::strerror(errno));
  if (::connect(fd.get(), addr, addr_len) != 0) {
    if (errno != EINPROGRESS) return fail(Code::kUnavailable, what + ": " + std::strerror(errno));
    auto w = wait_fd(ctx, fd.get(), POLLOUT, what);
    if (!w) return std::unexpected(std::move(w).error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(Code::kUnavailable, what + ": " + std::strerror(err));
  }
  return fd.release();
}

Result<void> send_all(const Ctx& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      auto w = wait_fd(ctx, fd, POLLOUT, "writing to the container");
      if (!w) return w;
      continue;
    }
    return fail(Code::kUnavailable,
                std::string("writing to the container: ") + std::strerror(errno));
  }
  return {};
}

// Reads what is there; 0 at the end of the stream.
Result<std::size_t> recv_some(const Ctx& ctx, int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      auto w = wait_fd(ctx, fd, POLLIN, "reading from the container");
      if (!w) return std::unexpected(std::move(w).error());
      continue;
    }
    return fail(Code::kUnavailable,
                std::string("reading from the container: ") + std::strerror(errno));
  }
}

class SocketAttachment final : public Attachment {
 public:
  SocketAttachment(int fd, std::string rest) : fd_(fd), rest_(std::move(rest)) {}

  Result<void> write(const Ctx& ctx, std::string_view data) override {
    return send_all(ctx, fd_.get(), data);
  }
  Result<void> close_write() override {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) {
      return fail(Code::kUnavailable,
                  std::string("closing standard input: ") + std::strerror(errno));
    }
    return {};
  }
  Result<void> read_output(const Ctx& ctx, io::Writer& out, io::Writer& err) override {
    Demuxer demux(out, err);
    auto r = demux.feed(rest_);
    rest_.clear();
    if (!r) return r;
    char buf[32 * 1024];
    for (;;) {
      auto n = recv_some(ctx, fd_.get(), buf, sizeof buf);
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) return demux.finish();
      r = demux.feed(std::string_view(buf, *n));
      if (!r) return r;
    }
  }

 private:
  Fd fd_;
  std::string rest_;  // stream bytes that came with the response head
};

}  // namespace

Result<std::unique_ptr<Attachment>> hijack(const Ctx& ctx, const Endpoint& endpoint,
                                           const std::string& request_head) {
  if (endpoint.tls)
    return fail(Code::kUnimplemented, "attaching to a container over TLS is not supported");
  auto fd = connect_to(ctx, endpoint);
  if (!fd) return std::unexpected(std::move(fd).error());
  Fd conn(*fd);
  auto sent = send_all(ctx, conn.get(), request_head);
  if (!sent) return std::unexpected(std::move(sent).error());
  std::string got;
  char buf[4096];
  std::size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    if (got.size() > 64 * 1024) return fail(Code::kDataLoss, "attach: response head too long");
    auto n = recv_some(ctx, conn.get(), buf, sizeof buf);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return fail(Code::kUnavailable, "attach: connection closed before the response");
    got.append(buf, *n);
  }
  // "HTTP/1.1 101 UPGRADED" or, from some daemons, "HTTP/1.1 200 OK".
  int status = 0;
  if (got.size() > 12 && got.starts_with("HTTP/"))
    status = std::atoi(got.c_str() + got.find(' ') + 1);
  std::string rest = got.substr(end + 4);
  if (status != 101 && status != 200) {
    auto cl = got.find("\r\n\r\n");
    return std::unexpected(daemon_error(status, got.substr(cl + 4)));
  }
  return std::unique_ptr<Attachment>(
      std::make_unique<SocketAttachment>(conn.release(), std::move(rest)));
}

}  // namespace velmora::docker::internal
