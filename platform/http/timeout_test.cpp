// The transport's own time-outs against peers on 127.0.0.1 that accept a
// connection and then fall silent at each stage of an exchange: before the TLS
// handshake, before the response headers, in the middle of a body. A stream
// may idle once its headers came; a body that trickles is never cut.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/http/curl.h"
#include "test/peers/listener.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;

using test::idle;
using Peer = test::Listener;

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

// The client hangs up on the slow bodies, so a write may meet a closed peer.
void send_text(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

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
  const Peer black_hole(test::silent());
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
    Timed t = get(c.options, c.peer.url(c.scheme, "/x"));
    ASSERT_FALSE(t.result.has_value());
    EXPECT_EQ(t.result.error().code(), Code::kDeadlineExceeded) << t.result.error().text();
    const std::string text = t.result.error().text();
    EXPECT_TRUE(text.starts_with("GET " + c.peer.url(c.scheme, "/x") + ": ")) << text;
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
  Timed s = get({.response_idle_timeout = 1s}, stream.url("http", "/x"), [&](std::string_view piece) {
    streamed.append(piece);
    return true;
  });
  ASSERT_TRUE(s.result) << s.result.error().text();
  EXPECT_EQ(streamed, "first\nsecond\n");

  Timed t = get({.response_idle_timeout = 1s}, trickle.url("http", "/x"));
  ASSERT_TRUE(t.result) << t.result.error().text();
  EXPECT_EQ(t.result->body, "abcde");
}

// With a minimum rate, a body that moves slower fails once a window has gone
// by, whether it is read whole, streamed or sent; time the caller holds a
// piece of a streamed body does not count against the peer.
TEST(CurlTimeouts, ABodyBelowTheMinimumRateIsCut) {
  const Peer drip([](int fd, const std::atomic<bool>& stopping) {
    read_request(fd);
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 1000 && !stopping; ++i) {
      send_text(fd, "x");
      idle(100ms, stopping);
    }
  });
  const Peer deaf([](int fd, const std::atomic<bool>& stopping) {
    read_request(fd);
    idle(30s, stopping);
  });
  const CurlOptions slow{.response_idle_timeout = 5s, .min_rate_bytes = 100, .min_rate_window = 1s};
  const std::string rate = ", below the minimum of 100 bytes a second";
  {
    SCOPED_TRACE("read whole");
    Timed t = get(slow, drip.url("http", "/x"));
    ASSERT_FALSE(t.result);
    EXPECT_EQ(t.result.error().code(), Code::kDeadlineExceeded) << t.result.error().text();
    EXPECT_TRUE(t.result.error().text().starts_with("GET " + drip.url("http", "/x") +
                                                    ": the transfer moved "))
        << t.result.error().text();
    EXPECT_TRUE(t.result.error().text().ends_with(" bytes in 1s" + rate))
        << t.result.error().text();
  }
  {
    SCOPED_TRACE("streamed");
    Timed t = get(slow, drip.url("http", "/x"), [](std::string_view) { return true; });
    ASSERT_FALSE(t.result);
    EXPECT_TRUE(t.result.error().text().ends_with(rate)) << t.result.error().text();
  }
  {
    SCOPED_TRACE("sent");
    auto transport = new_curl_transport(slow);
    ASSERT_TRUE(transport);
    // More than the sockets' buffers hold, to a peer that reads none of it.
    std::int64_t left = 64 << 20;
    Request put{.method = "PUT", .url = deaf.url("http", "/x")};
    put.body_size = left;
    put.body_source = [&](std::span<char> buf) -> Result<std::size_t> {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, std::ssize(buf)));
      std::fill_n(buf.data(), n, 'u');
      left -= static_cast<std::int64_t>(n);
      return n;
    };
    auto r = (*transport)->round_trip(Ctx{}.with_timeout(20s), put);
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().text().starts_with("PUT " + deaf.url("http", "/x") + ": the transfer moved "))
        << r.error().text();
  }
}

TEST(CurlTimeouts, TheCallersOwnPaceIsNotCountedAgainstTheMinimumRate) {
  const std::string body(300000, 'b');
  const Peer fast([&](int fd, const std::atomic<bool>&) {
    read_request(fd);
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    send_text(fd, body);
  });
  std::size_t got = 0;
  // A caller that takes its time over every piece, as a slow consumer does.
  Timed t = get({.min_rate_bytes = 1 << 20, .min_rate_window = 1s}, fast.url("http", "/x"),
                [&](std::string_view piece) {
                  got += piece.size();
                  std::this_thread::sleep_for(150ms);
                  return true;
                });
  ASSERT_TRUE(t.result) << t.result.error().text();
  EXPECT_EQ(got, body.size());
}

// A request that outlives the caller's deadline ends no sooner than the
// deadline, whatever fraction of a millisecond is left when it starts, so that
// a caller asking its context what ended the request hears "deadline".
TEST(CurlTimeouts, ARequestEndedByTheContextsDeadlineFindsTheContextExpired) {
  const Peer no_answer([](int fd, const std::atomic<bool>& stopping) {
    read_request(fd);
    idle(30s, stopping);
  });
  auto t = new_curl_transport({});
  ASSERT_TRUE(t) << t.error().text();
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // 100 ms and most of one more: rounding the time left down would end the
    // transfer up to 0.95 ms before the deadline.
    const auto timeout = 100ms + std::chrono::microseconds(50 + 75 * i);
    const Ctx ctx = Ctx{}.with_timeout(timeout);
    auto r = (*t)->round_trip(ctx, Request{.url = no_answer.url("http", "/x")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded) << r.error().text();
    EXPECT_TRUE(ctx.expired()) << r.error().text();
  }
}

}  // namespace
}  // namespace velmora::http
