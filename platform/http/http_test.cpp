#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/http/curl.h"
#include "platform/http/fake.h"
#include "platform/http/http.h"
#include "platform/http/wrap.h"
#include "platform/io/io.h"
#include "platform/tar/gzip.h"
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
  Request req{.method = "POST", .url = "https://admin:secret@h/api", .body = "secret-body"};
  req.headers = {{"Authorization", "Bearer secret-token"}};
  ASSERT_TRUE(logged->round_trip({}, req));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("url=https://admin:xxxxx@h/api"), std::string::npos)
      << sink->lines[0];
  EXPECT_EQ(sink->lines[0].find("secret"), std::string::npos);
}

// The errors of every transport name the URL without its password.
TEST(CurlTransport, ErrorsNeverShowAPassword) {
  const test::TempDir dir("velmora-http");
  auto transport = new_curl_transport({.unix_socket = dir.path + "/nobody.sock"});
  ASSERT_TRUE(transport) << transport.error().text();
  const Request req{.url = "https://admin:secret@127.0.0.1:6443/api?x=1"};
  auto r = (*transport)->round_trip(Ctx{}.with_timeout(10s), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("GET https://admin:xxxxx@127.0.0.1:6443/api?x=1: "))
      << r.error().text();
  EXPECT_EQ(body_limit_error({.url = req.url, .max_body = 1}).text(),
            "GET https://admin:xxxxx@127.0.0.1:6443/api?x=1: the response body is larger than 1 bytes");
  FakeTransport fake([](const Request&) -> Result<Response> { return Response{}; });
  auto late = fake.round_trip(Ctx{}.with_timeout(-1s), req);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(),
            "GET https://admin:xxxxx@127.0.0.1:6443/api?x=1: context deadline exceeded");
}

TEST(ShownUrl, HidesThePassword) {
  struct Case {
    std::string_view url, shown;
  };
  const Case cases[] = {
      {"https://admin:secret@127.0.0.1:6443/api", "https://admin:xxxxx@127.0.0.1:6443/api"},
      {"https://ghp_token@h/x", "https://xxxxx@h/x"},
      {"https://h/x?a=b", "https://h/x?a=b"},
      {"http://u:p@[::1]:80/", "http://u:xxxxx@[::1]:80/"},
      {"http://u:p@h:bad port/x", "http://xxxxx@h:bad port/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shown_url(c.url), c.shown);
  }
}

// A listening Unix socket at `path`, or -1.
int listen_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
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

// Reads one request from `c` whole: its head, then a body by Content-Length or
// in chunked transfer coding (decoded). Stops early when the client hangs up.
struct ReadRequest {
  std::string head, body;
  bool complete = false;
};
ReadRequest read_request(int c) {
  ReadRequest got;
  std::string in;
  char buf[65536];
  auto more = [&] {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while (in.find("\r\n\r\n") == std::string::npos)
    if (!more()) return got;
  const std::size_t end = in.find("\r\n\r\n") + 4;
  got.head = in.substr(0, end);
  in.erase(0, end);
  if (auto p = got.head.find("Content-Length: "); p != std::string::npos) {
    const std::size_t want = std::stoull(got.head.substr(p + 16));
    while (in.size() < want)
      if (!more()) break;
    got.body = in.substr(0, want);
    got.complete = in.size() >= want;
    return got;
  }
  while (true) {
    while (in.find("\r\n") == std::string::npos)
      if (!more()) return got;
    const std::size_t n = std::stoull(in.substr(0, in.find("\r\n")), nullptr, 16);
    const std::size_t start = in.find("\r\n") + 2;
    while (in.size() < start + n + 2)
      if (!more()) return got;
    got.body.append(in, start, n);
    in.erase(0, start + n + 2);
    if (n == 0) {
      got.complete = true;
      return got;
    }
  }
}

// A body read from a source goes out as it is read, with its length or chunked when
// it has none; a source that fails stops the request there with the source's error.
TEST(CurlTransport, StreamsARequestBodyFromItsSource) {
  const std::size_t kSize = 3 << 20;
  struct Case {
    const char* name;
    std::int64_t body_size;
    std::size_t fail_at;  // 0: the source never fails
  };
  const Case cases[] = {{"known length", static_cast<std::int64_t>(kSize), 0},
                        {"unknown length", -1, 0},
                        {"source fails", static_cast<std::int64_t>(kSize), 1 << 20}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const test::TempDir dir("velmora-http");
    const std::string path = dir.path + "/s.sock";
    const int listener = listen_unix(path);
    ASSERT_GE(listener, 0);
    ReadRequest got;
    std::thread server([&] {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      got = read_request(c);
      const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
      if (got.complete) (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
    std::size_t given = 0, largest_ask = 0;
    Request req{.method = "PUT", .url = "http://registry/v2/a/blobs/u", .body_size = tc.body_size};
    req.body_source = [&](std::span<char> buf) -> Result<std::size_t> {
      largest_ask = std::max(largest_ask, buf.size());
      if (tc.fail_at != 0 && given >= tc.fail_at) return fail(Code::kDataLoss, "bad bytes");
      std::size_t n = std::min(buf.size(), kSize - given);
      for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((given + i) * 31 % 251);
      given += n;
      return n;
    };
    auto transport = new_curl_transport({.unix_socket = path});
    ASSERT_TRUE(transport) << transport.error().text();
    auto r = (*transport)->round_trip(Ctx{}.with_timeout(20s), req);
    transport->reset();  // drops the kept connection, so the server sees the end
    server.join();
    ::close(listener);
    EXPECT_LE(largest_ask, std::size_t{1} << 20);
    if (tc.fail_at != 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Code::kDataLoss);
      EXPECT_EQ(r.error().text(), "bad bytes");
      EXPECT_FALSE(got.complete);
      EXPECT_LE(got.body.size(), tc.fail_at);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    ASSERT_TRUE(got.complete) << got.head;
    ASSERT_EQ(got.body.size(), kSize);
    bool same = true;
    for (std::size_t i = 0; i < kSize && same; ++i)
      same = got.body[i] == static_cast<char>(i * 31 % 251);
    EXPECT_TRUE(same);
    EXPECT_TRUE(got.head.starts_with("PUT /v2/a/blobs/u HTTP/1.1\r\n")) << got.head;
    const bool chunked = got.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
    EXPECT_EQ(chunked, tc.body_size < 0) << got.head;
  }
}

// A fake reads a body source as a transport would, and fails with its error.
TEST(FakeTransport, ReadsABodySourceBeforeTheHandler) {
  FakeTransport fake([](const Request& r) -> Result<Response> {
    return Response{.status = 201, .body = r.body};
  });
  std::string data(200000, 'x');
  data[123456] = 'y';
  auto source = [](std::string_view bytes, std::size_t fail_after) {
    return [bytes, fail_after, at = std::size_t{0}](std::span<char> buf) mutable -> Result<std::size_t> {
      if (at >= fail_after) return fail(Code::kDataLoss, "broken source");
      std::size_t n = std::min(buf.size(), bytes.size() - at);
      std::copy_n(bytes.data() + at, n, buf.data());
      at += n;
      return n;
    };
  };
  Request ok{.method = "PUT", .url = "http://r/x", .body_source = source(data, data.size() + 1),
             .body_size = static_cast<std::int64_t>(data.size())};
  auto r = fake.round_trip({}, ok);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, data);
  EXPECT_EQ(fake.requests().back().body, data);

  Request broken{.method = "PUT", .url = "http://r/x", .body_source = source(data, 100000)};
  auto failed = fake.round_trip({}, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "broken source");
  EXPECT_EQ(fake.requests().size(), 1u);

  Request short_body{.method = "PUT", .url = "http://r/x", .body_source = source(data, data.size() + 1),
                     .body_size = static_cast<std::int64_t>(data.size()) + 1};
  auto short_result = fake.round_trip({}, short_body);
  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.error().code(), Code::kUnavailable);
}

// The socket side of a hostile server: everything goes out with send(), so that a
// client that hangs up makes a failed write rather than SIGPIPE.
class SocketWriter final : public io::Writer {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return fail(Code::kUnavailable, "the client hung up");
      sent += static_cast<std::size_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::size_t sent = 0;

 private:
  int fd_;
};

// A body that never ends, plain or as a small gzip stream that inflates without end:
// the limit holds on the decoded bytes while they arrive, so the transfer stops
// early and memory stays small.
TEST(CurlTransport, StopsABodyAtItsLimitAsItIsDecoded) {
  constexpr std::size_t kLimit = 1 << 20;
  constexpr std::size_t kEndless = std::size_t{2} << 30;  // bytes as decoded
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    const test::TempDir dir("velmora-http");
    const std::string path = dir.path + "/s.sock";
    const int listener = listen_unix(path);
    ASSERT_GE(listener, 0);
    std::size_t produced = 0;  // decoded bytes the server made before the client left
    std::thread server([&] {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (std::string head; head.find("\r\n\r\n") == std::string::npos;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      SocketWriter sock(c);
      const std::string answer = std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n") +
                                 (gzip ? "Content-Encoding: gzip\r\n" : "") + "\r\n";
      if (sock.write(answer)) {
        auto gz = tar::new_gzip_writer(sock, 9);
        io::Writer& out = gzip ? *gz : static_cast<io::Writer&>(sock);
        const std::string zeros(1 << 20, '\0');
        while (produced < kEndless && out.write(zeros)) produced += zeros.size();
      }
      ::close(c);
    });

    auto transport = new_curl_transport({.unix_socket = path});
    ASSERT_TRUE(transport) << transport.error().text();
    auto r = (*transport)->round_trip(Ctx{}.with_timeout(120s),
                                      {.url = "http://daemon/big", .max_body = kLimit});
    server.join();
    ::close(listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kFailedPrecondition);
    EXPECT_EQ(r.error().text(), "GET http://daemon/big: the response body is larger than 1048576 bytes");
    EXPECT_LT(produced, kEndless) << "the client read the whole body";
  }
}

TEST(FakeTransport, HoldsTheBodyLimit) {
  FakeTransport fake([](const Request&) -> Result<Response> {
    return Response{.status = 200, .body = std::string(11, 'x')};
  });
  EXPECT_TRUE(fake.round_trip({}, {.url = "http://h/x", .max_body = 11}));
  const auto r = fake.round_trip({}, {.url = "http://h/x", .max_body = 10});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET http://h/x: the response body is larger than 10 bytes");
}

// The head of a response reaches on_head before its body, which a caller that
// stops there never waits for: this server promises a gigabyte after a 100
// Continue and sends none of it.
TEST(CurlTransport, StopsAtTheHeadWhenTheHeadSinkSaysSo) {
  const test::TempDir dir("velmora-http");
  const std::string path = dir.path + "/s.sock";
  const int listener = listen_unix(path);
  ASSERT_GE(listener, 0);
  std::atomic<bool> done{false};
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    const std::string answer =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n"
        "X-Kind: big\r\n\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    while (!done) std::this_thread::sleep_for(10ms);
    ::close(c);
  });

  auto transport = new_curl_transport({.unix_socket = path});
  ASSERT_TRUE(transport) << transport.error().text();
  std::vector<int> heads;
  Request req{.url = "http://files/big"};
  req.on_head = [&](int status, const Headers& headers) {
    heads.push_back(status);
    EXPECT_EQ(find_header(headers, "content-length"), "1073741824");
    return false;
  };
  req.on_body = [&](std::string_view) {
    ADD_FAILURE() << "the body was read";
    return false;
  };
  auto r = (*transport)->round_trip(Ctx{}.with_timeout(10s), req);
  done = true;
  server.join();
  ::close(listener);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("x-kind"), "big");
  EXPECT_EQ(heads, std::vector<int>{200});

  FakeTransport fake(
      [](const Request&) -> Result<Response> { return Response{.status = 404, .body = "gone"}; });
  Request probe{.url = "https://x/y"};
  probe.on_head = [](int status, const Headers&) { return status == 200; };
  auto f = fake.round_trip({}, probe);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 404);
  EXPECT_EQ(f->body, "");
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
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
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
