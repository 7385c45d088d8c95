#pragma once

// A front for a registry, for tests of clients against a registry that
// misbehaves: it listens on 127.0.0.1 and passes each request on to the
// registry behind it (one request per connection, "Connection: close" both
// ways), answering with what the registry answers, except for the requests a
// rule matches: those it answers never, slowly, with bytes of the rule's own,
// or without end. Requests and the bytes sent back are counted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {
class Listener;
}

namespace velmora::test::peers {

class RegistryFront {
 public:
  enum class Kind {
    kSilent,   // reads the request and never answers
    kDrip,     // the registry's answer: its headers at once, its body a byte per `interval`
    kRaw,      // `answer` as it is, then the connection closes
    kEndless,  // `answer` (a status line and headers), then body bytes until the client stops
  };
  struct Rule {
    std::string method;  // empty: any
    std::string path;    // a part of the request target ("/referrers/", "/blobs/sha256:...")
    Kind kind = Kind::kSilent;
    std::string answer;
    std::chrono::milliseconds interval{100};
  };

  // In front of the registry at `upstream` ("127.0.0.1:PORT", plain HTTP).
  explicit RegistryFront(std::string upstream);
  ~RegistryFront();
  RegistryFront(const RegistryFront&) = delete;
  RegistryFront& operator=(const RegistryFront&) = delete;

  // The first rule that matches a request decides its answer.
  void add(Rule rule);
  // "127.0.0.1:PORT", the registry part of references through the front.
  std::string host() const;
  // The requests seen whose target holds `path` (every request for an empty
  // one), of the method `method` (any for an empty one).
  std::size_t requests(std::string_view path = {}, std::string_view method = {}) const;
  // Bytes sent back to clients, answers of rules included.
  std::uint64_t bytes_sent() const { return sent_; }

 private:
  void serve(int fd, const std::atomic<bool>& stopping);
  std::string upstream_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, std::string>> seen_;  // method, target
  std::atomic<std::uint64_t> sent_{0};
  std::unique_ptr<Listener> listener_;  // last: its workers use the members above
};

}  // namespace velmora::test::peers
