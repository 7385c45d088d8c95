/*
 * Stands between a client and an HTTP server on a numeric address, and can spoil chosen answers. A
 * Listener hands each connection to serve() on a thread of its own; serve() reads one request,
 * records it, and looks for the first matching rule. Depending on the rule it answers by itself or
 * forwards the request and relays the answer, at once or slowly. rules_ and seen_ are shared
 * between the threads and the test under mu_, and every wait watches `stopping` so that shutdown
 * is not held up.
 */
#include "test/peers/registry_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>

#include "test/peers/listener.h"

namespace velmora::test::peers {
namespace {

// Checked before each read, so a head may pass 65536 bytes by up to one 16 KiB buffer.
constexpr std::size_t kMaxHead = 64 << 10;

// Waits up to 50 ms for `fd` to be readable or writable.
bool ready(int fd, short events) {
  // The short wait lets the callers' loops look at `stopping` about every 50 ms, even when the
  // peer does nothing.
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 50) > 0;
}

// Appends what `fd` gives to `out`: false at its end, on an error, or once
// `stopping` is set.
bool read_some(int fd, std::string& out, const std::atomic<bool>& stopping) {
  while (!stopping) {
    if (!ready(fd, POLLIN)) continue;
    char buf[16 << 10];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// Sends all of `data`, or gives false on an error or when stopping with bytes left. `counted`
// grows by what each send took, so a transfer that breaks off is still counted up to that point.
bool write_all(int fd, std::string_view data, const std::atomic<bool>& stopping,
               std::atomic<std::uint64_t>* counted = nullptr) {
  while (!data.empty() && !stopping) {
    if (!ready(fd, POLLOUT)) continue;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    if (counted) *counted += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return data.empty();
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so each character goes through unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The request head with every Connection and Expect header dropped and
// "Connection: close" added; `length` set from Content-Length, `chunked` and
// `expect` from their headers.
std::string passed_on(std::string_view head, std::size_t& length, bool& chunked, bool& expect) {
  std::string out;
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    // The request line has no header name to look at and is copied as it stands.
    if (first) {
      out.append(line).append("\r\n");
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string name = lower(line.substr(0, colon));
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "connection" || name == "proxy-connection" || name == "keep-alive") continue;
    // Expect is not forwarded because serve() sends the "100 Continue" itself.
    if (name == "expect") {
      expect = lower(value) == "100-continue";
      continue;
    }
    if (name == "content-length") length = std::stoull(std::string(value));
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos)
      chunked = true;
    out.append(line).append("\r\n");
  }
  return out + "Connection: close\r\n\r\n";
}

int connect_to(const std::string& host_port) {
  const std::size_t colon = host_port.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host_port.substr(colon + 1))));
  ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RegistryFront::RegistryFront(std::string upstream) : upstream_(std::move(upstream)) {
  listener_ = std::make_unique<Listener>(
      [this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); });
}

// Destroying the listener joins its threads, which use the rules, the request list and the lock;
// this has to happen while those members still exist.
RegistryFront::~RegistryFront() { listener_.reset(); }

void RegistryFront::add(Rule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
}

std::string RegistryFront::host() const { return "127.0.0.1:" + std::to_string(listener_->port()); }

// Counts the requests whose target contains `path`; an empty `method` matches any. Requests are
// recorded before a rule is applied, so those a rule answered count too.
std::size_t RegistryFront::requests(std::string_view path, std::string_view method) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const auto& s) {
    return (method.empty() || s.first == method) && s.second.find(path) != std::string::npos;
  }));
}

void RegistryFront::serve(int fd, const std::atomic<bool>& stopping) {
  // The listener closes the connection when it goes; shutting it down ends
  // the answer for the client now.
  struct Done {
    int fd;
    ~Done() { ::shutdown(fd, SHUT_RDWR); }
  } done{fd};
  std::string in;
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead || !read_some(fd, in, stopping)) return;
  }
  const std::string head = in.substr(0, head_end + 4);
  // Reads do not stop at the end of the head, so the first bytes of the body may already be here.
  std::string body = in.substr(head_end + 4);
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  const std::string method = head.substr(0, sp1);
  // For "GET /v2/ HTTP/1.1" the spaces are at 3 and 8, which gives the 4 characters "/v2/" from
  // position 4.
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);

  std::optional<Rule> rule;
  {
    std::lock_guard lock(mu_);
    seen_.emplace_back(method, target);
    for (const Rule& r : rules_) {
      if ((r.method.empty() || r.method == method) && target.find(r.path) != std::string::npos) {
        // The rule is copied so that the lock is not held during an answer that may last long.
        // Rules are tried in the order they were added, and the first match wins.
        rule = r;
        break;
      }
    }
  }
  if (rule && rule->kind == Kind::kSilent) {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  if (rule && rule->kind == Kind::kRaw) {
    write_all(fd, rule->answer, stopping, &sent_);
    return;
  }
  if (rule && rule->kind == Kind::kEndless) {
    if (!write_all(fd, rule->answer, stopping, &sent_)) return;
    const std::string filler(64 << 10, ' ');
    // Ends when the client goes away or the listener stops.
    while (write_all(fd, filler, stopping, &sent_)) {
    }
    return;
  }

  std::size_t length = 0;
  bool chunked = false, expect = false;
  const std::string request = passed_on(head, length, chunked, expect);
  // The body below is read by its Content-Length alone, so a chunked request is refused here.
  if (chunked) {
    write_all(fd, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              stopping, &sent_);
    return;
  }
  // Such a client may hold its body back until it is told to continue; if the body has already
  // arrived, the reply is not needed.
  if (expect && body.size() < length &&
      !write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", stopping, &sent_)) {
    return;
  }
  while (body.size() < length) {
    if (!read_some(fd, body, stopping)) return;
  }
  const int up = connect_to(upstream_);
  if (up < 0) {
    write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              stopping, &sent_);
    return;
  }
  std::string answer;
  if (write_all(up, request, stopping) && write_all(up, body, stopping)) {
    // The end of the connection marks the end of the answer, which works because passed_on() asked
    // the upstream to close. The whole answer is held in memory before the client gets any of it.
    while (read_some(up, answer, stopping)) {
    }
  }
  ::close(up);
  if (!rule) {
    write_all(fd, answer, stopping, &sent_);
    return;
  }
  // kDrip: the headers at once, then the body a byte at a time.
  const std::size_t split = answer.find("\r\n\r\n");
  // Without a blank line the whole answer counts as headers and goes out at once.
  const std::size_t body_at = split == std::string::npos ? answer.size() : split + 4;
  if (!write_all(fd, std::string_view(answer).substr(0, body_at), stopping, &sent_)) return;
  for (std::size_t i = body_at; i < answer.size() && !stopping; ++i) {
    if (!write_all(fd, std::string_view(answer).substr(i, 1), stopping, &sent_)) return;
    // The pause follows every byte, the last included: with an interval of 100 ms a body of 30
    // bytes takes at least 3 seconds. It is slept in steps of 10 ms so that stopping cuts it
    // short.
    const auto until = std::chrono::steady_clock::now() + rule->interval;
    while (!stopping && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora::test::peers
