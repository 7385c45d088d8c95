/*
 * Runs a small HTTP/1.1 server on one accept thread plus one thread per connection. Starting it
 * binds a loopback port and launches the accept thread; each connection thread does the TLS
 * handshake if there is a context, then answers requests from maps that tests may change
 * meanwhile. A mutex guards those maps, and a stop flag, checked between short waits, lets
 * destruction join the threads.
 */
#include "test/peers/chartrepo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>


namespace velmora::test::peers {
namespace {

class Repo final : public ChartRepo {
 public:
  // Also runs after a failed listen(), so each resource is checked before release. The accept
  // thread is joined first: after that `workers_` can't grow while it is walked, and nothing polls
  // `fd_` when it is closed.
  ~Repo() override {
    stopping_ = true;
    if (accept_.joinable()) accept_.join();
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  Result<void> listen(const ChartRepoOptions& o) {
    if (!o.cert_pem.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      // The BIO reads the caller's string in place without copying it, so the string must outlive
      // the BIO.
      BIO* c = BIO_new_mem_buf(o.cert_pem.data(), static_cast<int>(o.cert_pem.size()));
      X509* x = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
      BIO_free(c);
      BIO* k = BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
      BIO_free(k);
      bool ok = x && key && SSL_CTX_use_certificate(ctx_, x) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
      // The context holds its own references after a successful use call, so these are dropped on
      // success and failure alike. Both free functions accept null.
      X509_free(x);
      EVP_PKEY_free(key);
      if (!ok) return fail(Code::kInvalidArgument, "chart repository: bad certificate or key");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      return fail(Code::kUnavailable, std::string("chart repository: ") + std::strerror(errno));
    }
    // The bind asked for port 0, so the kernel chose a free one; reading it back gives the port
    // for url().
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the threads read `ctx_` and `fd_` without a lock, which works because neither
    // changes until the threads are joined.
    accept_ = std::thread([this] { accept_loop(); });
    return {};
  }

  std::string url() const override {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  void put(const std::string& path, std::string body) override {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void put_response(const std::string& path, std::string response) override {
    std::lock_guard lock(mu_);
    raw_[path] = std::make_shared<const std::string>(std::move(response));
  }
  int requests() const override { return total_; }
  int requests(const std::string& path) const override {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit is what lets the loop notice `stopping_` when no client connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Receives give up after 200 ms, so a connection thread waiting for input gets back to its
      // stop check.
      timeval tv{0, 200000};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      bool shook = false;
      // Each try resumes the same handshake after a receive timeout. 50 tries of up to 200 ms give
      // a silent client about 10 seconds.
      for (int tries = 0; tries < 50 && !stopping_; ++tries) {
        int r = SSL_accept(ssl);
        if (r == 1) {
          shook = true;
          break;
        }
        int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && !(err == SSL_ERROR_SYSCALL && errno == EAGAIN)) break;
      }
      ERR_clear_error();
      if (!shook) {
        SSL_free(ssl);
        ::close(c);
        return;
      }
    }
    auto read = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(c, buf, static_cast<std::size_t>(n), 0)); };
    auto write = [&](const std::string& s) {
      std::size_t at = 0;
      // One call may take only part of the data, so the loop continues from `at`. A client that
      // hangs up ends the write quietly.
      while (at < s.size()) {
        int n = ssl ? SSL_write(ssl, s.data() + at, static_cast<int>(s.size() - at))
                    : static_cast<int>(::send(c, s.data() + at, s.size() - at, MSG_NOSIGNAL));
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    };
    std::string in;
    int idle = 0;
    // `idle` counts receive timeouts in a row and any data resets it, so a quiet connection closes
    // after about 50 × 200 ms = 10 seconds.
    while (!stopping_ && idle < 50) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        char buf[4096];
        int n = read(buf, sizeof buf);
        if (n > 0) {
          in.append(buf, static_cast<std::size_t>(n));
          idle = 0;
          continue;
        }
        if (n == 0 || !(errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ++idle;
        ERR_clear_error();
        continue;
      }
      std::string head = in.substr(0, end);
      // Bytes after the blank line stay in `in` for the next request on this connection.
      in.erase(0, end + 4);
      auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      // "GET /a.tgz?x=1 HTTP/1.1" yields "/a.tgz"; without a '?', find gives npos and the whole
      // path is kept.
      path = path.substr(0, path.find('?'));
      std::string body;
      bool found;
      std::shared_ptr<const std::string> raw;
      {
        std::lock_guard lock(mu_);
        // Counted before the lookup, so paths that end in a 404 count too.
        ++counts_[path];
        auto it = files_.find(path);
        found = it != files_.end();
        if (found) body = it->second;
        // Only the pointer is copied under the lock. A large response is then written without
        // holding up other threads, and stays alive if put_response() replaces it meanwhile.
        if (auto r = raw_.find(path); r != raw_.end()) raw = r->second;
      }
      ++total_;
      // A raw response wins over a file put at the same path.
      if (raw) {
        write(*raw);
        break;
      }
      std::string status = found ? "200 OK" : "404 Not Found";
      if (!found) body = "404 page not found\n";
      write("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nContent-Type: application/octet-stream\r\n\r\n" + body);
    }
    if (ssl) SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> total_{0};
  std::thread accept_;
  // Needs no lock: only the accept thread adds to it, and the destructor reads it after joining
  // that thread.
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::shared_ptr<const std::string>> raw_;
  std::map<std::string, int> counts_;
};

}  // namespace

// SIGPIPE is ignored for the whole process because SSL_write, unlike the send() call with
// MSG_NOSIGNAL, would raise it when the client has gone.
Result<std::unique_ptr<ChartRepo>> ChartRepo::start(ChartRepoOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  auto r = std::make_unique<Repo>();
  if (auto l = r->listen(options); !l) return std::unexpected(std::move(l).error());
  return std::unique_ptr<ChartRepo>(std::move(r));
}

}  // namespace velmora::test::peers
