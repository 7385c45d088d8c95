#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/http/curl.h"
#include "platform/http/fake.h"
#include "platform/http/http.h"
#include "platform/http/wrap.h"
#include "test/tempdir/tempdir.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;

TEST(Headers, LookupIgnoresCaseAndSetReplacesEveryValue) {
  Headers h{{"Content-Type", "a"}, {"content-type", "b"}, {"Accept", "c"}};
  EXPECT_EQ(find_header(h, "CONTENT-TYPE"), "a");
  set_header(h, "Content-type", "d");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(find_header(h, "content-type"), "d");
  EXPECT_EQ(find_header(h, "missing"), "");
}

TEST(Escape, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(escape("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(escape("app=web,tier in (a b)"), "app%3Dweb%2Ctier%20in%20%28a%20b%29");
  EXPECT_EQ(escape("/\xff"), "%2F%FF");
}

TEST(FakeTransport, StreamsTheBodyLineByLineUntilTheSinkStops) {
  FakeTransport fake([](const Request&) -> Result<Response> {
    return Response{.status = 200, .body = "one\ntwo\nthree\n"};
  });
  std::vector<std::string> pieces;
  Request req{.url = "https://x/watch"};
  req.on_body = [&](std::string_view p) {
    pieces.emplace_back(p);
    return pieces.size() < 2;
  };
  auto r = fake.round_trip({}, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(pieces, (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_TRUE(r->body.empty());
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].url, "https://x/watch");
}

TEST(FakeTransport, AnEndedContextFailsBeforeTheHandlerRuns) {
  int calls = 0;
  FakeTransport fake([&](const Request&) -> Result<Response> {
    ++calls;
    return Response{.status = 200};
  });
  std::stop_source stop;
  stop.request_stop();
  Ctx cancelled{.stop = stop.get_token()};
  EXPECT_EQ(fake.round_trip(cancelled, {}).error().code(), Code::kCancelled);
  Ctx past{.deadline = std::chrono::steady_clock::now() - 1s};
  EXPECT_EQ(fake.round_trip(past, {}).error().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(calls, 0);
}

std::unique_ptr<Transport> ok_transport() {
  return std::make_unique<FakeTransport>(
      [](const Request&) -> Result<Response> { return Response{.status = 200}; });
}

TEST(RateLimited, BurstGoesAtOnceThenRequestsFollowTheRate) {
  auto limited = new_rate_limited(ok_transport(), {.qps = 20, .burst = 3});
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limited->round_trip({}, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40ms);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(limited->round_trip({}, {}));
  // Four more at 20 per second take at least 200 ms less the refill while the
  // first three ran.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(RateLimited, AWaitPastTheDeadlineFailsAtOnce) {
  auto limited = new_rate_limited(ok_transport(), {.qps = 1, .burst = 1});
  ASSERT_TRUE(limited->round_trip({}, {}));
  auto start = std::chrono::steady_clock::now();
  auto r = limited->round_trip(Ctx{}.with_timeout(100ms), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
}

struct Lines final : log::Sink {
  std::vector<std::string> lines;
  void write(int, std::string_view message, const log::Fields&, const log::Fields& pairs) override {
    std::string line(message);
    for (const auto& f : pairs) {
      line += " " + f.key + "=" + (f.value.is_string() ? f.value.as_string() : "#");
    }
    lines.push_back(line);
  }
};

TEST(Logging, NamesTheRequestButNeverItsHeadersOrBody) {
  auto sink = std::make_shared<Lines>();
  auto logged = new_logging(ok_transport(),
                            log::new_logr_logger({.sink = sink, .verbosity = 1}));
  Request req{.method = "POST", .url = "https://h/api", .body = "secret-body"};
  req.headers = {{"Authorization", "Bearer secret-token"}};
  ASSERT_TRUE(logged->round_trip({}, req));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("url=https://h/api"), std::string::npos);
  EXPECT_EQ(sink->lines[0].find("secret"), std::string::npos);
}

// A socket listening at `path`, or -1.
int listen_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A one-shot server on a Unix socket in a fresh directory: it reads one request
// head and answers with a fixed response, keeping what it read.
TEST(CurlTransport, TalksHTTPOverAUnixSocket) {
  const test::TempDir dir("velmora-http");
  const std::string path = dir.path + "/s.sock";
  const int listener = listen_unix(path);
  ASSERT_GE(listener, 0);
  std::string head;
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nApi-Version: 9\r\n\r\nhello";
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  });

  auto transport = new_curl_transport({.unix_socket = path});
  ASSERT_TRUE(transport) << transport.error().text();
  auto r = (*transport)->round_trip(Ctx{}.with_timeout(10s),
                                    {.url = "http://daemon/v9/_ping?x=1"});
  server.join();
  ::close(listener);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("api-version"), "9");
  EXPECT_TRUE(head.starts_with("GET /v9/_ping?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: daemon\r\n"), std::string::npos) << head;
}

// A raw connection sends, half-closes and reads on: the server answers only
// once it has read the end of its input, as a container reading its standard
// input to the end does.
TEST(Dial, SendsHalfClosesAndReadsToTheEnd) {
  const test::TempDir dir("velmora-dial");
  const std::string path = dir.path + "/s.sock";
  const int listener = listen_unix(path);
  ASSERT_GE(listener, 0);
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::size_t got = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
    const std::string answer = "read " + std::to_string(got);
    (void)::write(c, answer.data(), answer.size());
    ::close(c);
  });

  auto conn = dial(Ctx{}.with_timeout(10s), {.unix_socket = path}, "http://daemon/");
  ASSERT_TRUE(conn) << conn.error().text();
  std::string input(3 << 20, 'x');
  std::string_view rest = input;
  while (!rest.empty()) {
    auto n = (*conn)->send_some(rest);
    ASSERT_TRUE(n) << n.error().text();
    rest.remove_prefix(*n);
    if (*n == 0) {
      pollfd p{.fd = (*conn)->fd(), .events = POLLOUT, .revents = 0};
      ::poll(&p, 1, 1000);
    }
  }
  ASSERT_TRUE((*conn)->shutdown_write());
  std::string answer;
  char buf[256];
  for (;;) {
    auto n = (*conn)->recv_some(buf);
    ASSERT_TRUE(n) << n.error().text();
    if (!*n) {
      pollfd p{.fd = (*conn)->fd(), .events = POLLIN, .revents = 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (**n == 0) break;
    answer.append(buf, **n);
  }
  server.join();
  ::close(listener);
  EXPECT_EQ(answer, "read " + std::to_string(3 << 20));

  auto absent = dial(Ctx{}.with_timeout(10s), {.unix_socket = dir.path + "/none.sock"},
                     "http://daemon/");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code(), Code::kUnavailable);
}

}  // namespace
}  // namespace velmora::http
