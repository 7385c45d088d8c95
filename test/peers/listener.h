#pragma once

// A TCP listener on 127.0.0.1 for tests of clients against peers that
// misbehave (accept and fall silent, answer half, stall): every accepted
// connection is handed to a function on a thread of its own. Header-only, so
// that tests of any layer can use it without linking the other peers.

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
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::test {

class Listener {
 public:
  // Serves one connection; returns when done or once `stopping` is set.
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit Listener(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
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
  // Stops accepting, shuts every connection down (waking a worker blocked in a
  // read) and waits for the workers.
  ~Listener() {
    stopping_ = true;
    accept_.join();
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view scheme, std::string_view path = "/") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mu_;  // guards open_ and workers_ until the accept thread is joined
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// Sleeps up to `d`, waking early once `stopping` is set.
inline void idle(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  for (auto end = std::chrono::steady_clock::now() + d;
       !stopping && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A peer that accepts connections and never says a word.
inline Listener::Serve silent() {
  return [](int, const std::atomic<bool>& stopping) { idle(std::chrono::minutes(1), stopping); };
}

}  // namespace velmora::test
