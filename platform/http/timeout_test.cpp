// The transport's own time-outs against peers on 127.0.0.1 that accept a
// connection and then fall silent at each stage of an exchange: before the TLS
// handshake, before the response headers, in the middle of a body. A stream
// may idle once its headers came; a body that trickles is never cut.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/curl.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that hands every accepted connection to `serve` on a
// thread of its own. Destroying it wakes every sleeper and joins them.
class Peer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit Peer(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        open_.push_back(c);
        workers_.emplace_back([this, c] { serve_(c, stopping_); });
      }
    });
  }
  ~Peer() {
    stopping_ = true;
    accept_.join();
    for (int c : open_) ::shutdown(c, SHUT_RDWR);  // wakes a worker blocked in read
    for (auto& w : workers_) w.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/x";
  }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// Sleeps up to `d`, waking early when the peer stops.
void idle(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  for (auto end = std::chrono::steady_clock::now() + d;
       !stopping && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
}

// Reads until the end of the request's headers (the tests send no bodies).
void read_request(int fd) {
  std::string in;
  char buf[1024];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

void send_text(int fd, std::string_view s) { (void)!::write(fd, s.data(), s.size()); }

struct Timed {
  Result<Response> result;
  std::chrono::steady_clock::duration took;
};

Timed get(const CurlOptions& options, const std::string& url, BodySink sink = {}) {
  auto t = new_curl_transport(options);
  EXPECT_TRUE(t) << t.error().text();
  const auto start = std::chrono::steady_clock::now();
  auto r = (*t)->round_trip(Ctx{}.with_timeout(20s), Request{.url = url, .on_body = std::move(sink)});
  return {std::move(r), std::chrono::steady_clock::now() - start};
}

TEST(CurlTimeouts, ASilentPeerFailsAtTheStageItFellSilent) {
  const Peer black_hole([](int, const std::atomic<bool>& stopping) { idle(30s, stopping); });
  const Peer no_answer([](int fd, const std::atomic<bool>& stopping) {
    read_request(fd);
    idle(30s, stopping);
  });
  const Peer half_body([](int fd, const std::atomic<bool>& stopping) {
    read_request(fd);
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    idle(30s, stopping);
  });
  struct Case {
    const char* name;
    const Peer& peer;
    const char* scheme;
    CurlOptions options;
    std::string want_suffix;
  };
  const Case cases[] = {
      {"no TLS handshake", black_hole, "https", {.tls_handshake_timeout = 1s},
       ": TLS handshake timeout"},
      {"no handshake bound: the connect time-out", black_hole, "https",
       {.connect_timeout = 2s, .tls_handshake_timeout = 0ms}, ""},
      {"no headers", no_answer, "http", {.response_idle_timeout = 1s},
       ": timeout awaiting response headers (nothing for 1s)"},
      {"half a body", half_body, "http", {.response_idle_timeout = 1500ms},
       ": timeout reading the response body (nothing for 1500ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timed t = get(c.options, c.peer.url(c.scheme));
    ASSERT_FALSE(t.result.has_value());
    EXPECT_EQ(t.result.error().code(), Code::kDeadlineExceeded) << t.result.error().text();
    const std::string text = t.result.error().text();
    EXPECT_TRUE(text.starts_with("GET " + c.peer.url(c.scheme) + ": ")) << text;
    if (!c.want_suffix.empty()) {
      EXPECT_TRUE(text.ends_with(c.want_suffix)) << text;
    }
    // Each bound is one or two seconds; the progress callback runs about once a second.
    EXPECT_LT(t.took, 5s) << text;
  }
}

TEST(CurlTimeouts, AStreamMayIdleAndATrickleIsNeverCut) {
  const Peer stream([](int fd, const std::atomic<bool>& stopping) {
    read_request(fd);
    send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n");
    idle(2500ms, stopping);
    send_text(fd, "7\r\nsecond\n\r\n0\r\n\r\n");
    idle(30s, stopping);
  });
  const Peer trickle([](int fd, const std::atomic<bool>& stopping) {
    read_request(fd);
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    for (char c : std::string("abcde")) {
      idle(600ms, stopping);
      send_text(fd, std::string(1, c));
    }
    idle(30s, stopping);
  });

  std::string streamed;
  Timed s = get({.response_idle_timeout = 1s}, stream.url("http"), [&](std::string_view piece) {
    streamed.append(piece);
    return true;
  });
  ASSERT_TRUE(s.result) << s.result.error().text();
  EXPECT_EQ(streamed, "first\nsecond\n");

  Timed t = get({.response_idle_timeout = 1s}, trickle.url("http"));
  ASSERT_TRUE(t.result) << t.result.error().text();
  EXPECT_EQ(t.result->body, "abcde");
}

}  // namespace
}  // namespace velmora::http
