/*
 * Serves the repositories under one root directory to tests, over the git protocol and over HTTP
 * or HTTPS. The git protocol side is a `git daemon` child process, while the HTTP side is a thread
 * that turns each authorized request into a run of `git http-backend` and its CGI output into an
 * HTTP response. start() gets the daemon answering and the HTTP socket listening before it starts
 * the thread, so both URLs work once it returns. The destructor ends the thread before it frees
 * what the thread uses. run_git() is apart from the servers and runs a single git command.
 */
#include "test/peers/git.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/proc/proc.h"
#include "test/peers/certs.h"
#include "test/peers/registry.h"

namespace velmora::test::peers {
namespace {

using namespace std::chrono_literals;

// Tells by a real connection whether something listens on the loopback port. start() polls it, as
// the daemon gives no other sign here that it is ready.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Builds the Authorization value a client must send, base64 of "user:password". Three bytes make
// four characters: "a:b" is 61 3a 62 in hex, cut into 24, 19, 41, 34, which gives "YTpi". A short
// last group is padded: "a:" gives "YTo=".
std::string basic(const std::string& user, const std::string& password) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    // Without the cast, a byte above 127 could be widened as a negative number and its leading
    // ones would overwrite the first byte's bits in v.
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return "Basic " + out;
}

// One request of `git http-backend`, as CGI.
std::string run_backend(const std::string& root, const std::string& user, const std::string& method,
                        const std::string& target, const std::string& content_type,
                        const std::string& content_encoding, const std::string& git_protocol,
                        const std::string& body) {
  // "/r.git/info/refs?service=x" becomes the path "/r.git/info/refs" and the query "service=x".
  // Without a question mark q is npos, so substr(0, q) is the whole target.
  auto q = target.find('?');
  auto runner = proc::new_os_runner();
  auto r =
      runner->run(Ctx{}.with_timeout(60s),
                  {.program = "git",
                   .args = {"http-backend"},
                   .input = body,
                   .env = {{"GIT_PROJECT_ROOT", root},
                           {"GIT_HTTP_EXPORT_ALL", "1"},
                           {"REQUEST_METHOD", method},
                           {"PATH_INFO", target.substr(0, q)},
                           {"QUERY_STRING", q == std::string::npos ? "" : target.substr(q + 1)},
                           {"CONTENT_TYPE", content_type},
                           {"CONTENT_LENGTH", std::to_string(body.size())},
                           // git compresses larger requests, and asks for protocol v2.
                           {"HTTP_CONTENT_ENCODING", content_encoding},
                           {"GIT_PROTOCOL", git_protocol},
                           {"REMOTE_USER", user},
                           {"REMOTE_ADDR", "127.0.0.1"}}});
  return r ? r->out : std::string();
}

using ReadFn = std::function<long(char*, std::size_t)>;
using WriteFn = std::function<long(const char*, std::size_t)>;

// Reads one request and writes one response through the two functions, so that plain and TLS
// connections share the code. A peer that closes, fails or times out before its request is
// complete gets no answer. Closing the connection is left to the caller.
void serve_one(const ReadFn& read, const WriteFn& write, const std::string& root,
               const std::string& user, const std::string& authorization) {
  std::string req;
  char buf[4096];
  std::size_t end;
  // The whole text is searched again after each read, as the blank line may be split between two
  // reads. A read may also go past it, and those bytes begin the body.
  while ((end = req.find("\r\n\r\n")) == std::string::npos) {
    long n = read(buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream head(req.substr(0, end));
  std::string method, target, line, auth, content_type, content_encoding, git_protocol;
  std::size_t length = 0;
  head >> method >> target;
  // Drops what is left of the request line, the HTTP version, so that the loop starts at the first
  // header.
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Header names are case-insensitive in HTTP, so they are compared in lower case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "authorization") auth = value;
    if (name == "content-type") content_type = value;
    if (name == "content-encoding") content_encoding = value;
    if (name == "git-protocol") git_protocol = value;
    if (name == "content-length") length = std::stoul(value);
  }
  std::string body = req.substr(end + 4);
  // Only the part that did not come with the headers is read here: with a length of 300 and 100
  // bytes already held, 200 remain. Without a Content-Length nothing more is awaited.
  while (body.size() < length) {
    long n = read(buf, sizeof buf);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  std::string reply;
  // The body has been read by now even when the request is refused, since closing a socket with
  // unread data can reset the connection and lose the reply. git commonly sends its first request
  // without credentials and repeats it with them after this challenge.
  if (auth != authorization) {
    reply =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
  } else {
    std::string cgi = run_backend(root, user, method, target, content_type, content_encoding,
                                  git_protocol, body);
    // CGI headers may end in CRLF or in bare LF; skip is the length of whichever blank line was
    // found.
    auto split = cgi.find("\r\n\r\n");
    std::size_t skip = 4;
    if (split == std::string::npos) {
      split = cgi.find("\n\n");
      skip = 2;
    }
    std::string headers = split == std::string::npos ? "" : cgi.substr(0, split);
    std::string payload = split == std::string::npos ? "" : cgi.substr(split + skip);
    std::string status = "200 OK", rest;
    std::istringstream hs(headers);
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("Status: ")) {
        // CGI gives the status as a header, so "Status: 404 Not Found" becomes "404 Not Found" in
        // the status line. Without one the response is a 200.
        status = line.substr(8);
      } else if (!line.empty()) {
        rest += line + "\r\n";
      }
    }
    reply = "HTTP/1.1 " + status + "\r\n" + rest +
            "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" +
            payload;
  }
  for (std::size_t off = 0; off < reply.size();) {
    // A write may take only part of the reply, so the loop goes on from where it stopped.
    long n = write(reply.data() + off, reply.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Runs git with a fixed identity and default branch, so that commits do not depend on the
// machine's configuration for them. Returns the output without its trailing newlines; an empty
// input counts as none given.
Result<std::string> run_git(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> all = {
      "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
  // The -c settings are git's own options and must come before the subcommand.
  all.insert(all.end(), args.begin(), args.end());
  auto runner = proc::new_os_runner();
  auto r = runner->run(Ctx{}.with_timeout(60s),
                       {.program = "git",
                        .args = all,
                        .input = input.empty() ? std::nullopt : std::optional(input)});
  if (!r) return wrap(std::move(r).error(), "git " + (args.empty() ? "" : args[0]));
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each resource is stored in the object as soon as it is ready, so an early return lets the
// destructor release it.
Result<std::unique_ptr<GitServer>> GitServer::start(const GitServerOptions& options) {
  std::unique_ptr<GitServer> s(new GitServer());
  s->options_ = options;
  if (options.tls) {
    s->certs_ = options.root + "/.certs";
    std::error_code ec;
    std::filesystem::create_directories(s->certs_, ec);
    if (auto ok = make_certificates(s->certs_, "IP:127.0.0.1,DNS:localhost"); !ok) {
      return std::unexpected(std::move(ok).error());
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, (s->certs_ + "/server.crt").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (s->certs_ + "/server.key").c_str(), SSL_FILETYPE_PEM) !=
            1) {
      if (ctx) SSL_CTX_free(ctx);
      return fail(Code::kInternal, "loading the git server's certificate");
    }
    s->tls_ = ctx;
  }

  // Another process may take the port before the daemon binds it, so a failed start is tried
  // again, three times in all.
  for (int attempt = 0; attempt < 3 && !s->daemon_port_; ++attempt) {
    auto port = free_port();
    if (!port) return std::unexpected(std::move(port).error());
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string base = "--base-path=" + options.root;
      std::string listen_port = "--port=" + std::to_string(*port);
      ::execlp("git", "git", "daemon", "--reuseaddr", base.c_str(), "--export-all",
               "--listen=127.0.0.1", listen_port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && !accepts(*port)) {
      // A daemon that has already exited ends the wait at once instead of using up the ten
      // seconds.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      std::this_thread::sleep_for(50ms);
    }
    if (accepts(*port)) {
      s->daemon_pid_ = pid;
      s->daemon_port_ = *port;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (!s->daemon_port_) return fail(Code::kDeadlineExceeded, "git daemon did not start");

  // sin_port stays 0, so the kernel picks a free port and getsockname() reads it back.
  s->http_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(s->http_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s->http_fd_, 16) != 0 ||
      ::getsockname(s->http_fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    return fail(Code::kInternal, std::string("listening on 127.0.0.1: ") + std::strerror(errno));
  }
  s->http_port_ = ntohs(a.sin_port);
  // The thread keeps a plain pointer, which stays valid when the unique_ptr moves, as the object
  // itself does not. Everything serve() reads is set before this.
  s->http_ = std::thread([srv = s.get()] { srv->serve(); });
  return s;
}

// Handles one connection at a time until accept fails, which the destructor brings about.
void GitServer::serve() {
  const std::string authorization = basic(options_.username, options_.password);
  for (;;) {
    int c = ::accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A silent client would otherwise hold up the connections behind it, and the destructor's join
    // with them.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (tls_) {
      SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        serve_one([ssl](char* b, std::size_t k) { return long{SSL_read(ssl, b, int(k))}; },
                  [ssl](const char* b, std::size_t k) { return long{SSL_write(ssl, b, int(k))}; },
                  options_.root, options_.username, authorization);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // OpenSSL queues errors per thread; clearing them keeps a failed handshake from showing up
      // in a later connection.
      ERR_clear_error();
    } else {
      // MSG_NOSIGNAL makes a client that hung up a failed write rather than a SIGPIPE, which would
      // by default kill the test process.
      serve_one([c](char* b, std::size_t k) { return long{::read(c, b, k)}; },
                [c](const char* b, std::size_t k) { return long{::send(c, b, k, MSG_NOSIGNAL)}; },
                options_.root, options_.username, authorization);
    }
    ::close(c);
  }
}

// The shutdown wakes the thread blocked in accept. The socket is closed only after the join, as
// its number could otherwise be reused while the thread still accepts on it, and the TLS context
// is freed after the join for the same reason of use.
GitServer::~GitServer() {
  if (http_fd_ >= 0) ::shutdown(http_fd_, SHUT_RDWR);
  if (http_.joinable()) http_.join();
  if (http_fd_ >= 0) ::close(http_fd_);
  if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
  if (daemon_pid_ > 0) {
    ::kill(daemon_pid_, SIGTERM);
    ::waitpid(daemon_pid_, nullptr, 0);
  }
}

// The name is a path below the root, which the daemon has as its base path.
std::string GitServer::git_url(const std::string& name) const {
  return "git://127.0.0.1:" + std::to_string(daemon_port_) + "/" + name;
}

// The URL carries no credentials; the client must supply the options' username and password
// itself.
std::string GitServer::http_url(const std::string& name) const {
  // The TLS library under libgit2 here (mbedTLS 2.28) matches DNS names of a
  // certificate only, never its IP addresses, so HTTPS goes by "localhost".
  return std::string(tls_ ? "https://localhost:" : "http://127.0.0.1:") +
         std::to_string(http_port_) + "/" + name;
}

}  // namespace velmora::test::peers
