/*
 * A small HTTPS server that speaks enough of the Kubernetes API for clients to discover, read,
 * write and watch objects held in an in-memory store. An accept thread hands each connection to a
 * worker thread, which does the TLS handshake, then reads requests one after another and passes
 * them through authentication, injected faults, path routing and finally the store. Every handler
 * returns whether the connection may carry another request, and that answer travels back to the
 * worker's loop. Worker threads share the store, atomic switches for faults and expiry, and lists
 * guarded by one mutex. The certificates and the listening socket must be ready before the accept
 * thread starts, and shutdown joins that thread before it touches the workers. The rest builds
 * kubeconfigs and clients for a running server and fills a store with ConfigMaps.
 */
#include "test/standin/apiserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs/filesystem.h"
#include "platform/json/encode.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/base64.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/status.h"
#include "platform/yaml/reader.h"

namespace velmora::standin {
namespace {

using kubeclient::APIResource;

// One parsed request. Query names and values and the path are already percent-decoded, header
// names are lower case, and a repeated name keeps its last value.
struct Request {
  std::string method, path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Look up with a lower-case name. An absent header and an empty one give the same empty string,
  // so callers test only for empty; param() does the same for the query.
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
  std::string param(const std::string& n) const {
    auto it = query.find(n);
    return it == query.end() ? "" : it->second;
  }
};

// Decodes URL escapes: "a%20b+c" becomes "a b c". A '%' with fewer than two characters after it is
// copied as it stands.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps empty pieces, so "a,,b" gives "a", "", "b", and an empty input gives one empty piece. The
// result is therefore never empty, and read_request can take element 0 without a check.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is "<=" so that a separator at the very end still yields a last empty piece: "a/"
  // gives "a" and "".
  while (start <= s.size()) {
    auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

const char* reason_phrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    default: return code >= 500 ? "Internal Server Error" : "Error";
  }
}

// One TLS connection, used by a single worker thread. It owns both the SSL object and the socket
// and releases them in its destructor, so nobody else may close the descriptor.
class Connection {
 public:
  Connection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~Connection() {
    SSL_free(ssl_);
    ::close(fd_);
  }

  // Reads until `n` more bytes are buffered; false when the peer went away or we stop.
  bool fill(const std::atomic<bool>& stopping) {
    char buf[16384];
    // One successful read ends the call, however few bytes it brought; callers loop until they
    // have what they need. The socket's receive timeout makes SSL_read return now and then, which
    // is when a stop is noticed.
    while (!stopping) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      int err = SSL_get_error(ssl_, n);
      bool again = err == SSL_ERROR_WANT_READ ||
                   (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
      if (!again) return false;
      // SSL_get_error also looks at the thread's error queue, so an entry left here could make the
      // next result look like a fatal error.
      ERR_clear_error();
    }
    return false;
  }

  // Returns the next request, or nothing when the peer closed, the server is stopping or the
  // request line has fewer than two words. The caller then ends the connection without an answer.
  std::optional<Request> read_request(const std::atomic<bool>& stopping) {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(stopping)) return std::nullopt;
    }
    Request req;
    // Splitting at '\n' leaves a '\r' on the lines before the last one; the header loop takes it
    // off. "GET /api/v1/pods?limit=5 HTTP/1.1" gives the method "GET", the path "/api/v1/pods" and
    // the query entry limit = "5".
    auto lines = split(std::string_view(in_).substr(0, end), '\n');
    auto first = split(lines[0], ' ');
    if (first.size() < 2) return std::nullopt;
    req.method = first[0];
    std::string target = first[1];
    auto q = target.find('?');
    req.path = unescape(target.substr(0, q));
    if (q != std::string::npos) {
      // The query is cut at '&' and '=' first and decoded afterwards, so an escaped "%26" inside a
      // value stays part of that value. A name without '=' is stored with an empty value.
      for (const auto& kv : split(std::string_view(target).substr(q + 1), '&')) {
        auto eq = kv.find('=');
        req.query[unescape(kv.substr(0, eq))] = eq == std::string::npos ? "" : unescape(kv.substr(eq + 1));
      }
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::string line = lines[i];
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive in HTTP; lowering them here lets the handlers look them
      // up with one spelling.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    // Drops the head and its four-byte blank line. What remains is the start of the body, and
    // perhaps of later requests.
    in_.erase(0, end + 4);
    // Without a Content-Length the body is taken as empty.
    std::size_t length = 0;
    if (auto cl = req.header("content-length"); !cl.empty()) length = std::stoul(cl);
    while (in_.size() < length) {
      if (!fill(stopping)) return std::nullopt;
    }
    req.body = in_.substr(0, length);
    // Only this body is removed. Bytes of a following request that arrived in the same read stay
    // buffered for the next call.
    in_.erase(0, length);
    return req;
  }

  // Sends everything or returns false, after which the connection is of no more use. Empty data
  // succeeds at once.
  bool write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) {
        int err = SSL_get_error(ssl_, n);
        // The retry passes the same pointer and length as before, which OpenSSL requires after a
        // write that could not finish.
        if (err == SSL_ERROR_WANT_WRITE) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Returns whether the bytes could be sent, not whether the request succeeded: a 404 that went
  // out returns true and the connection stays open. The exact Content-Length is what lets the
  // client find the end of the body and reuse the connection.
  bool respond(int code, const std::string& body, const std::string& type = "application/json") {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason_phrase(code) +
                       "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nCache-Control: no-cache, private\r\n\r\n";
    return write(head + body);
  }

  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

 private:
  SSL* ssl_;
  int fd_;
  // Decrypted bytes not yet consumed. They outlive a single request, so read_request must erase
  // exactly what it used.
  std::string in_;
};

std::string text_of(const json::Value& v) { return *json::encode(v); }

// Takes the body from the Status carried by the error, or makes a 500 from its text. status_code()
// falls back to 500 in the same case, so the HTTP code and the body agree; use the two together.
std::string status_body(const Error& e) {
  if (const auto* s = kubeclient::find_status(e)) return text_of(s->status);
  return text_of(kubeclient::make_status(500, kubeclient::reason::kInternalError, e.text()));
}

int status_code(const Error& e) {
  const auto* s = kubeclient::find_status(e);
  return s ? s->code : 500;
}

// The older discovery document for /apis. The core group has no name and is left out, since it is
// announced under /api.
json::Value legacy_group_list(const std::vector<kubeclient::APIGroupResources>& groups) {
  json::Array list;
  for (const auto& g : groups) {
    // A group without versions is skipped too, because the first version is read below as the
    // preferred one.
    if (g.name.empty() || g.versions.empty()) continue;
    json::Array versions;
    for (const auto& v : g.versions) {
      versions.emplace_back(json::Object{{"groupVersion", g.name + "/" + v.version}, {"version", v.version}});
    }
    list.emplace_back(json::Object{
        {"name", g.name},
        {"versions", std::move(versions)},
        {"preferredVersion", json::Object{{"groupVersion", g.name + "/" + g.versions[0].version},
                                          {"version", g.versions[0].version}}}});
  }
  return json::Object{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", std::move(list)}};
}

// Builds the resource list of one group version. Besides its own entry, a resource gets one for
// each subresource, so "deployments" with "scale" also lists "deployments/scale".
json::Value resource_list(const std::string& gv, const kubeclient::APIVersionResources& v) {
  json::Array resources;
  auto strings = [](const std::vector<std::string>& in) {
    json::Array a;
    for (const auto& s : in) a.emplace_back(s);
    return a;
  };
  for (const auto& r : v.resources) {
    json::Object o{{"name", r.name},          {"singularName", r.singular_name},
                   {"namespaced", r.namespaced}, {"kind", r.kind},
                   {"verbs", strings(r.verbs)}};
    if (!r.short_names.empty()) o.set("shortNames", strings(r.short_names));
    if (!r.categories.empty()) o.set("categories", strings(r.categories));
    resources.emplace_back(std::move(o));
    for (const auto& s : r.subresources) {
      // A scale subresource exchanges objects of kind Scale, while the others keep the kind of
      // their parent. The verbs are the same fixed three for every subresource.
      resources.emplace_back(json::Object{{"name", r.name + "/" + s},
                                          {"singularName", ""},
                                          {"namespaced", r.namespaced},
                                          {"kind", s == "scale" ? "Scale" : r.kind},
                                          {"verbs", strings({"get", "patch", "update"})}});
    }
  }
  return json::Object{{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv},
                      {"resources", std::move(resources)}};
}

// Threads are one acceptor, one worker per connection and one extra timer thread per running
// watch. mu_ guards the two version sets, the open sockets and the worker list; the single-value
// switches and counters are atomic and read without it.
class ServerImpl final : public Server {
 public:
  ServerImpl(Options options, Certs certs)
      : options_(std::move(options)), certs_(std::move(certs)), store_(standin_resources()) {}

  // The order matters. Setting the flag and waking the store lets loops and watches end; joining
  // the acceptor first means that no new socket or worker can appear while the lists below are
  // walked.
  ~ServerImpl() override {
    stopping_ = true;
    store_.wake_all();
    if (accept_.joinable()) accept_.join();
    {
      // Shutting the sockets down frees workers blocked in network calls. The lock is dropped
      // before the joins, because each worker takes mu_ on its way out and would otherwise never
      // finish.
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    // The context is freed last, when no worker can be using it for a connection. These tests also
    // cover an object whose listen() failed half way.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // Prepares TLS, binds the socket and starts accepting. On failure it leaves cleaning up to the
  // destructor, which copes with any stage reached.
  Result<void> listen() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Parses one PEM text from memory and gives it to the context. The context takes its own
    // reference, so the local key or certificate is freed either way; freeing null is harmless in
    // OpenSSL.
    auto load = [&](const std::string& pem, bool key) -> bool {
      BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      bool ok;
      if (key) {
        EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        ok = k && SSL_CTX_use_PrivateKey(ctx_, k) == 1;
        EVP_PKEY_free(k);
      } else {
        X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        ok = x && SSL_CTX_use_certificate(ctx_, x) == 1;
        X509_free(x);
      }
      BIO_free(b);
      return ok;
    };
    if (!load(certs_.server_cert, false) || !load(certs_.server_key, true)) {
      return fail(Code::kInternal, "loading the server certificate failed");
    }
    BIO* b = BIO_new_mem_buf(certs_.ca_cert.data(), static_cast<int>(certs_.ca_cert.size()));
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    // Client certificates are checked against this store, so a certificate issued by this CA
    // verifies and one from elsewhere does not.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    // Ask for a client certificate but let token users in without one.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Resumed sessions with client verification need a session context.
    static const unsigned char kSessionContext[] = "standin";
    SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    addr.sin_addr.s_addr = htonl(options_.all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      return fail(Code::kUnavailable, std::string("listening on 127.0.0.1: ") + std::strerror(errno));
    }
    // With port 0 the kernel chooses a free port, so the number is read back from the socket.
    // port() is right only from here on.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so that the workers it creates find the context, socket and port complete.
    accept_ = std::thread([this] { accept_loop(); });
    return {};
  }

  int port() const override { return port_; }
  const Certs& certs() const override { return certs_; }
  kubeclient::Store& store() override { return store_; }
  void set_fault(Fault f) override { fault_ = f; }
  int requests() const override { return requests_; }
  int connections() const override { return connections_; }
  void inject(Injection injection) override { behaviours_.inject(std::move(injection)); }
  void enable_package_manager(PackageManager pm) override {
    behaviours_.enable_package_manager(std::move(pm));
  }
  void enable_workloads(std::chrono::milliseconds ready_after) override {
    behaviours_.enable_workloads(ready_after);
  }
  // Makes requests for this group version answer 503. The text must be spelled as
  // GroupVersion::to_string() spells it, since failed() compares the two as strings.
  void fail_discovery(std::string group_version) override {
    std::lock_guard lock(mu_);
    failed_versions_.insert(std::move(group_version));
  }
  // Affects discovery only. Requests for objects look the resource up in the store itself, so a
  // client that already knows the path can still use it.
  void hide_from_discovery(std::string group_version) override {
    std::lock_guard lock(mu_);
    hidden_versions_.insert(std::move(group_version));
  }
  void expire_watches(bool on) override {
    // The flag makes watches end once they are older than 200 ms. The counter ends those already
    // running at their next check, even if the flag is switched off again before they look.
    expire_ = on;
    if (on) ++expiries_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      // Waits at most 100 ms at a time, so the destructor's join is not held up when nobody
      // connects.
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // A receive timeout of 200 ms. Without it an idle connection would block in SSL_read and not
      // look at the stopping flag.
      timeval tv{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      // Socket and thread are recorded under one lock. Finished threads stay in the list until the
      // destructor joins them.
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The whole life of one connection: handshake, requests in order, removal from the open list. A
  // client that fails the handshake skips the request loop.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    Connection conn(ssl, fd);
    bool shook = false;
    while (!stopping_) {
      int r = SSL_accept(ssl);
      if (r == 1) {
        shook = true;
        break;
      }
      // A receive timeout during the handshake is no failure; the loop tries again until the
      // handshake completes, fails for another reason or the server stops.
      int err = SSL_get_error(ssl, r);
      if (!(err == SSL_ERROR_WANT_READ ||
            (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))) {
        break;
      }
    }
    ERR_clear_error();
    // Both tests are needed. OpenSSL reports X509_V_OK as well when the client sent no
    // certificate, so the result alone would make every token user a certificate user. The answer
    // holds for all requests on this connection.
    bool cert_user = shook && SSL_get0_peer_certificate(ssl) != nullptr &&
                     SSL_get_verify_result(ssl) == X509_V_OK;
    while (shook && !stopping_) {
      auto req = conn.read_request(stopping_);
      if (!req) break;
      ++requests_;
      if (!handle(conn, *req, cert_user)) break;
    }
    // The descriptor leaves the list before it is closed: the lock is released first and conn,
    // declared earlier, is destroyed after it. The destructor of the server can thus never shut
    // down a number that the system has given to another socket.
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
  }

  // False when the connection must be closed.
  bool handle(Connection& c, const Request& req, bool cert_user) {
    // Authentication comes before faults and routing. No known identity gives 401; a token on the
    // forbidden list gives 403, even beside a valid client certificate or when the token is on the
    // accepted list too.
    std::string auth = req.header("authorization");
    std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    bool forbidden = !token.empty() && std::find(options_.forbidden_tokens.begin(),
                                                 options_.forbidden_tokens.end(),
                                                 token) != options_.forbidden_tokens.end();
    bool token_user = !token.empty() && std::find(options_.tokens.begin(), options_.tokens.end(),
                                                  token) != options_.tokens.end();
    if (!cert_user && !token_user && !forbidden) {
      return c.respond(401, text_of(kubeclient::make_status(401, "Unauthorized", "Unauthorized")));
    }
    if (forbidden) {
      return c.respond(403, text_of(kubeclient::make_status(
                                403, "Forbidden",
                                "forbidden: User \"someone\" cannot " + req.method + " " + req.path)));
    }
    // Read once, so that one request sees one fault even if a test changes it meanwhile. The fault
    // that cuts a watch short is handled in watch().
    Fault fault = fault_;
    if (fault == Fault::kHang) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    }
    if (fault == Fault::kStatus500) {
      return c.respond(500, text_of(kubeclient::make_status(500, "InternalError",
                                                           "Internal error occurred: injected")));
    }
    if (req.path == "/version") {
      return c.respond(200, R"({"major":"1","minor":"32","gitVersion":"v1.32.0","gitCommit":"standin","gitTreeState":"clean","buildDate":"2025-01-01T00:00:00Z","goVersion":"go1.23","compiler":"gc","platform":"linux/amd64"})");
    }
    if (req.path == "/api" || req.path == "/apis") return discovery(c, req);
    // Dropping the leading slash avoids an empty first piece.
    // "/apis/apps/v1/namespaces/dev/deployments/web/scale" gives group "apps", version "v1" and at
    // = 3; core paths start with "api", have no group and give at = 2.
    auto segs = split(std::string_view(req.path).substr(1), '/');
    std::string group, version;
    std::size_t at;
    if (segs.size() >= 2 && segs[0] == "api") {
      version = segs[1];
      at = 2;
    } else if (segs.size() >= 3 && segs[0] == "apis") {
      group = segs[1];
      version = segs[2];
      at = 3;
    } else {
      return c.respond(404, text_of(kubeclient::make_status(404, "NotFound", "the server could not find the requested resource")));
    }
    if (segs.size() == at) return group_version(c, group, version);
    if (failed(group, version)) return unavailable(c);
    std::vector<std::string> rest(segs.begin() + static_cast<std::ptrdiff_t>(at), segs.end());
    std::string ns;
    // A path may name a namespace or go through one. With "namespaces/dev/deployments/web" the
    // third piece is a namespaced resource, so ns is "dev" and "deployments/web" remains. With
    // "namespaces/dev/status" it is not, so "dev" stays the object's name and "status" its
    // subresource.
    if (rest.size() >= 3 && rest[0] == "namespaces") {
      auto inner = store_.resource({group, version, rest[2]});
      if (inner && inner->namespaced) {
        ns = rest[1];
        rest.erase(rest.begin(), rest.begin() + 2);
      }
    }
    auto r = store_.resource({group, version, rest[0]});
    if (!r) return c.respond(404, status_body(r.error()));
    std::string name = rest.size() > 1 ? rest[1] : "";
    std::string sub = rest.size() > 2 ? rest[2] : "";
    // The checks run from the path to the rights: an unknown resource or undeclared subresource is
    // 404, then a forbidden resource 403, then an unsupported method 405.
    if (!sub.empty() && std::find(r->subresources.begin(), r->subresources.end(), sub) == r->subresources.end()) {
      return c.respond(404, text_of(kubeclient::make_status(404, "NotFound", "the server could not find the requested resource")));
    }
    // Entries have the form group/name. The core group is empty, so ConfigMaps are written
    // "/configmaps" and Deployments "apps/deployments".
    if (std::find(options_.forbidden_resources.begin(), options_.forbidden_resources.end(),
                  r->group + "/" + r->name) != options_.forbidden_resources.end()) {
      return c.respond(403, text_of(forbidden_status(*r, req.method, ns, name)));
    }
    if (!allowed(*r, req.method, name.empty())) {
      return c.respond(405, text_of(kubeclient::make_status(405, "MethodNotAllowed",
                                                           "the server does not allow this method on the requested resource")));
    }
    return resource(c, req, *r, ns, name, sub);
  }

  // The Status the API server's authorizer answers, worded as it words it.
  static json::Value forbidden_status(const APIResource& r, const std::string& method,
                                      const std::string& ns, const std::string& name) {
    // A GET without a name counts as "list", also when it asks for a watch. Methods not named here
    // are worded as "delete".
    std::string verb = method == "GET" ? (name.empty() ? "list" : "get")
                       : method == "POST" ? "create"
                       : method == "PUT" ? "update"
                       : method == "PATCH" ? "patch"
                                           : "delete";
    std::string message = (name.empty() ? r.name : r.name + " \"" + name + "\"") +
                          " is forbidden: User \"someone\" cannot " + verb + " resource \"" +
                          r.name + "\" in API group \"" + r.group + "\"" +
                          (ns.empty() ? std::string(" at the cluster scope")
                                      : " in the namespace \"" + ns + "\"");
    json::Value status = kubeclient::make_status(403, "Forbidden", message);
    json::Object details;
    if (!name.empty()) details.set("name", name);
    details.set("group", r.group);
    // Holds the plural resource name, not the kind, as the real API server does in these details.
    details.set("kind", r.name);
    status.as_object().set("details", std::move(details));
    return status;
  }

  // Here "collection" means that the URL names no object. POST is accepted only there, PUT and
  // PATCH only with a name, and GET and DELETE need a different verb for each form. Other methods
  // are refused.
  static bool allowed(const APIResource& r, const std::string& method, bool collection) {
    auto has = [&](const char* verb) {
      return std::find(r.verbs.begin(), r.verbs.end(), verb) != r.verbs.end();
    };
    if (method == "GET") return has(collection ? "list" : "get");
    if (method == "POST") return collection && has("create");
    if (method == "PUT") return !collection && has("update");
    if (method == "PATCH") return !collection && has("patch");
    if (method == "DELETE") return has(collection ? "deletecollection" : "delete");
    return false;
  }

  // Takes mu_ itself, as hidden() does; calling either with the lock held would deadlock, since
  // std::mutex is not recursive.
  bool failed(const std::string& group, const std::string& version) {
    std::lock_guard lock(mu_);
    return failed_versions_.contains(kube::GroupVersion{group, version}.to_string());
  }

  bool hidden(const std::string& group, const std::string& version) {
    std::lock_guard lock(mu_);
    return hidden_versions_.contains(kube::GroupVersion{group, version}.to_string());
  }

  // What discovery shows: the store's groups without the hidden versions.
  std::vector<kubeclient::APIGroupResources> discovered_groups() {
    auto groups = store_.groups();
    for (auto& g : groups) {
      std::erase_if(g.versions, [&](const auto& v) { return hidden(g.name, v.version); });
    }
    // A named group that lost its last version disappears altogether, but the core group stays
    // even when empty.
    std::erase_if(groups, [](const auto& g) { return !g.name.empty() && g.versions.empty(); });
    return groups;
  }

  // What an aggregator answers for a group version whose server is down.
  static bool unavailable(Connection& c) {
    return c.respond(503, "service unavailable\n", "text/plain; charset=utf-8");
  }

  // Serves /api and /apis in one of two forms. The aggregated one needs both the option and a
  // client that asks for it in Accept; anyone else gets the older documents and must fetch each
  // group version separately.
  bool discovery(Connection& c, const Request& req) {
    auto groups = discovered_groups();
    bool core = req.path == "/api";
    if (options_.aggregated_discovery &&
        req.header("accept").find("as=APIGroupDiscoveryList") != std::string::npos) {
      std::vector<kubeclient::APIGroupResources> part;
      for (auto& g : groups) {
        // /api carries only the core group and /apis only the named ones.
        if (g.name.empty() != core) continue;
        // A failing version moves from the group's versions to its failed list, so the client
        // learns of it in this single answer. The older form still lists it, and the client meets
        // the 503 when it asks for that version.
        std::erase_if(g.versions, [&](const kubeclient::APIVersionResources& v) {
          if (!failed(g.name, v.version)) return false;
          g.failed.push_back({v.version, Error(Code::kUnavailable, "service unavailable")});
          return true;
        });
        part.push_back(g);
      }
      return c.respond(200, text_of(kubeclient::aggregated_discovery(part)),
                       "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
    }
    if (core) {
      return c.respond(200, R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":[{"clientCIDR":"0.0.0.0/0","serverAddress":"127.0.0.1"}]})");
    }
    return c.respond(200, text_of(legacy_group_list(groups)));
  }

  // The failure test comes first, so a version that is both failing and hidden answers 503; one
  // that is only hidden answers 404 like an unknown one.
  bool group_version(Connection& c, const std::string& group, const std::string& version) {
    if (failed(group, version)) return unavailable(c);
    for (const auto& g : discovered_groups()) {
      if (g.name != group) continue;
      for (const auto& v : g.versions) {
        if (v.version == version) {
          return c.respond(200, text_of(resource_list(kube::GroupVersion{group, version}.to_string(), v)));
        }
      }
    }
    return c.respond(404, text_of(kubeclient::make_status(404, "NotFound", "the server could not find the requested resource")));
  }

  // Carries out a request that has passed routing and rights. Reads and deletes return early; what
  // follows them needs a body and is a create, an update, an apply or a patch.
  bool resource(Connection& c, const Request& req, const APIResource& r, const std::string& ns,
                const std::string& name, const std::string& sub) {
    std::string verb = request_verb(req, name.empty());
    // An injected answer replaces the whole operation: the body is not parsed and the store is not
    // touched.
    if (auto injected = behaviours_.injected(verb, r.name)) {
      return c.respond(injected->first, injected->second);
    }
    // Turns a store result into a response. Successful writes to the object itself are reported to
    // the behaviours before the client hears of them; writes to a subresource such as status are
    // not.
    auto answer = [&](Result<json::Value> v, int ok = 200) {
      if (!v) return c.respond(status_code(v.error()), status_body(v.error()));
      if (req.method != "GET" && req.method != "DELETE" && sub.empty()) behaviours_.written(r, *v);
      return c.respond(ok, text_of(*v));
    };
    auto body = [&]() -> Result<json::Value> {
      // One parser serves both formats, since JSON bodies are also readable as YAML. A parse error
      // becomes a Status with code 400.
      auto v = yaml::parse(req.body);
      if (!v) {
        return std::unexpected(kubeclient::status_error(kubeclient::make_status(
            400, "BadRequest", "the body of the request was in an unknown format: " + v.error().text())));
      }
      return v;
    };
    kubeclient::ListOptions lo{.namespace_ = ns,
                               .label_selector = req.param("labelSelector"),
                               .field_selector = req.param("fieldSelector"),
                               .resource_version = req.param("resourceVersion"),
                               .continue_ = req.param("continue")};
    // An absent limit or timeout leaves the default of ListOptions in place.
    if (auto l = req.param("limit"); !l.empty()) lo.limit = std::stoll(l);
    if (auto t = req.param("timeoutSeconds"); !t.empty()) lo.timeout_seconds = std::stoll(t);
    if (req.method == "GET") {
      // A watch is recognised only on a collection. With a name in the path the parameter is
      // ignored and the object is returned once.
      if (name.empty() && (req.param("watch") == "true" || req.param("watch") == "1")) {
        return watch(c, r, lo);
      }
      if (name.empty()) return answer(store_.list(r, lo));
      return answer(store_.get(r, ns, name));
    }
    if (req.method == "DELETE") {
      if (!name.empty()) return answer(store_.remove(r, ns, name));
      // Deleting a collection lists it with the request's selectors, removes the items one by one
      // and answers with the list as it was before. A limit in the query therefore also bounds how
      // many are removed.
      auto all = store_.list(r, lo);
      if (!all) return answer(all);
      // Without a namespace in the URL each item supplies its own, or an empty one if it is
      // cluster-scoped. A failed removal is ignored and the loop goes on with the next item.
      for (const auto& item : all->find("items")->as_array()) {
        (void)store_.remove(r, ns.empty() ? (item.find("metadata")->find("namespace") ? item.find("metadata")->find("namespace")->as_string() : "") : ns,
                            item.find("metadata")->find("name")->as_string());
      }
      return answer(std::move(all));
    }
    // Tested before parsing, so that the client is told about the format with a 415 and not about
    // broken YAML with a 400.
    if (req.header("content-type").find("protobuf") != std::string::npos) {
      return c.respond(415, text_of(kubeclient::make_status(
                                415, "UnsupportedMediaType",
                                "the stand-in API server reads JSON and YAML bodies only")));
    }
    auto v = body();
    if (!v) return answer(std::move(v));
    if (req.method == "POST") return answer(store_.create(r, ns, std::move(*v)), 201);
    if (req.method == "PUT") {
      // A missing name, or one that is not a string, is refused like a wrong one. Otherwise an
      // update sent to one URL could change another object.
      const json::Value* given = kube::nested_field(*v, {"metadata", "name"});
      if (!given || !given->is_string() || given->as_string() != name) {
        return c.respond(400, text_of(kubeclient::make_status(400, "BadRequest", "the name of the object does not match the name on the URL")));
      }
      return answer(store_.update(r, ns, std::move(*v), sub));
    }
    std::string type = req.header("content-type");
    // Cuts off parameters: "application/merge-patch+json; charset=utf-8" is compared as
    // "application/merge-patch+json". Without a ';' the whole text is kept.
    type = type.substr(0, type.find(';'));
    if (type == "application/apply-patch+yaml") {
      if (req.param("fieldManager").empty()) {
        return c.respond(422, text_of(kubeclient::make_status(422, "Invalid", "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is required for apply patch")));
      }
      return answer(store_.apply(r, ns, name, std::move(*v), sub));
    }
    // Each branch below either sets this or returns, so it has a value when the patch is applied.
    kubeclient::PatchType pt;
    if (type == "application/merge-patch+json") {
      pt = kubeclient::PatchType::kMerge;
    } else if (type == "application/strategic-merge-patch+json") {
      pt = kubeclient::PatchType::kStrategicMerge;
    } else if (type == "application/json-patch+json") {
      pt = kubeclient::PatchType::kJSON;
    } else {
      return c.respond(415, text_of(kubeclient::make_status(415, "UnsupportedMediaType", "the body of the request was in an unknown format: " + type)));
    }
    // The parsed body is encoded again, so the store receives JSON even if the client wrote the
    // patch as YAML.
    return answer(store_.patch(r, ns, name, {.type = pt, .data = text_of(*v)}, sub));
  }

  // Names the operation for matching injected answers. It is finer than the HTTP method: watch is
  // told apart from list and apply from patch. The last line is reached by PATCH only, because
  // allowed() has turned other methods away.
  static std::string request_verb(const Request& req, bool collection) {
    if (req.method == "GET") {
      if (!collection) return "get";
      return req.param("watch") == "true" || req.param("watch") == "1" ? "watch" : "list";
    }
    if (req.method == "POST") return "create";
    if (req.method == "PUT") return "update";
    if (req.method == "DELETE") return "delete";
    return req.header("content-type").starts_with("application/apply-patch") ? "apply" : "patch";
  }

  // Streams events as JSON lines in HTTP chunks until the store's watch ends, the client goes
  // away, the server stops or the watch expires. Returns true only if the stream was closed
  // properly, so the connection can be used again.
  bool watch(Connection& c, const APIResource& r, const kubeclient::ListOptions& lo) {
    // The one signal that ends the store's watch. The timer thread raises it from outside, and
    // this function raises it afterwards to release that thread.
    std::stop_source stop;
    // Answer errors before the stream starts, as a status with its code.
    if (auto check = store_.list(r, {.namespace_ = lo.namespace_, .label_selector = lo.label_selector,
                                     .field_selector = lo.field_selector, .limit = 1});
        !check) {
      return c.respond(status_code(check.error()), status_body(check.error()));
    }
    // The length is not known in advance, hence chunks. From here on the 200 has been sent, so
    // later errors can only travel as events.
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                 "Cache-Control: no-cache, private\r\n\r\n")) {
      return false;
    }
    bool alive = true;
    std::atomic<int> sent{0};
    // The version the client has reached: at first the one it asked for, then that of the latest
    // event. The expiry message is built from it.
    std::string last_rv = lo.resource_version;
    // A new watch expires after a moment, so that its first events (the
    // current state) reach the client before it does.
    const int expiries = expiries_;
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> expired{false};
    // Looks every 50 ms for a reason to end the watch. It borrows locals by reference and is
    // joined on leaving the function, so each path out must come after the stop request that lets
    // its loop finish.
    std::jthread watcher([&](std::stop_token) {
      while (!stopping_ && !stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if ((expire_ && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200)) ||
            expiries_ != expiries) {
          // Set before the stop is requested, so that once the watch ends because of it, the code
          // below already sees why.
          expired = true;
          break;
        }
      }
      stop.request_stop();
    });
    // Frames data as one HTTP chunk: its size in hexadecimal, then the bytes. A line of 26 bytes
    // is preceded by "1a".
    auto chunk = [&](const std::string& data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return c.write(std::string(size) + data + "\r\n");
    };
    auto done = store_.watch(Ctx{.stop = stop.get_token()}, r, lo,
                             [&](const std::string& type, const json::Value& object) {
                               std::string line = text_of(json::Object{{"type", type}, {"object", object}}) + "\n";
                               if (const auto* v = kube::nested_field(object, {"metadata", "resourceVersion"});
                                   v && v->is_string()) {
                                 last_rv = v->as_string();
                               }
                               // The first event passes whole, since nothing has been sent yet.
                               // The next is cut in half inside a correctly framed chunk, so the
                               // client gets broken JSON and then a closed connection.
                               if (fault_ == Fault::kCloseMidWatch && sent > 0) {
                                 (void)chunk(line.substr(0, line.size() / 2));
                                 alive = false;
                                 return false;
                               }
                               if (!chunk(line)) {
                                 alive = false;
                                 return false;
                               }
                               ++sent;
                               return true;
                             });
    stop.request_stop();
    // No closing chunk here: the client is gone or is meant to see the stream break off, and false
    // makes the worker close the connection.
    if (!alive) return false;
    if (expired) {
      // The version the watch had reached, and a newer one the server has moved on to.
      std::int64_t at = 0;
      // The version can be empty, when the client gave none and no event came, or not a number; it
      // then counts as 0. A watch that had reached 41 reports "too old resource version: 41 (42)".
      try {
        at = std::stoll(last_rv);
      } catch (...) {
      }
      done = std::unexpected(kubeclient::status_error(kubeclient::make_status(
          410, kubeclient::reason::kExpired,
          "too old resource version: " + std::to_string(at) + " (" + std::to_string(at + 1) + ")")));
    }
    // The error becomes a last event of type ERROR. It carries the Status if there is one, which
    // is how a client sees the 410 and knows to list again, or else the plain text.
    if (!done) {
      std::string line = text_of(json::Object{{"type", "ERROR"},
                                             {"object", kubeclient::find_status(done.error())
                                                            ? kubeclient::find_status(done.error())->status
                                                            : json::Value(done.error().text())}}) + "\n";
      (void)chunk(line);
    }
    // The empty chunk ends the body, so the client knows the stream is complete and may send its
    // next request.
    return c.write("0\r\n\r\n");
  }

  Options options_;
  Certs certs_;
  kubeclient::Store store_;
  // Built from store_, so it must be declared after it: members are constructed in this order and
  // destroyed in reverse.
  Behaviours behaviours_{store_};
  SSL_CTX* ctx_ = nullptr;
  // -1 means that no socket exists yet, which the destructor checks.
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Fault> fault_{Fault::kNone};
  std::set<std::string> failed_versions_;  // guarded by mu_
  std::set<std::string> hidden_versions_;  // guarded by mu_
  std::atomic<bool> expire_{false};
  std::atomic<int> expiries_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread accept_;
  std::mutex mu_;
  // Sockets being served, for the destructor to shut down. They belong to their Connection and are
  // not closed through this list.
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace

// Makes fresh certificates and returns a server that already listens, so its port and kubeconfig
// can be used at once. If listening fails, the half-built server is destroyed on the way out.
Result<std::unique_ptr<Server>> Server::start(Options options) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test
  auto certs = make_certs();
  if (!certs) return std::unexpected(std::move(certs).error());
  auto s = std::make_unique<ServerImpl>(std::move(options), std::move(*certs));
  if (auto r = s->listen(); !r) return std::unexpected(std::move(r).error());
  return std::unique_ptr<Server>(std::move(s));
}

// Puts the certificates into the text itself, so the result needs no other files. It calls url(),
// so the server must be listening. An empty namespace leaves the line out.
std::string Server::kubeconfig(Auth auth, const std::string& ns) const {
  using kubeclient::base64_encode;
  // The token is a fixed text. It is accepted only if the server's options list it among the
  // tokens.
  std::string user = auth == Auth::kCertificate
                         ? "    client-certificate-data: " + base64_encode(certs().client_cert) +
                               "\n    client-key-data: " + base64_encode(certs().client_key) + "\n"
                         : "    token: standin-token\n";
  return "apiVersion: v1\nkind: Config\ncurrent-context: standin\nclusters:\n- name: standin\n"
         "  cluster:\n    server: " + url() + "\n    certificate-authority-data: " +
         base64_encode(certs().ca_cert) + "\nusers:\n- name: standin\n  user:\n" + user +
         "contexts:\n- name: standin\n  context:\n    cluster: standin\n    user: standin\n" +
         (ns.empty() ? "" : "    namespace: " + ns + "\n");
}

// Sends the kubeconfig through the client library's own loader, using a file system in memory, so
// tests get the settings a real file would give and nothing is written to disk. The in-cluster
// fallback is off, so only this file counts.
Result<kubeclient::RestConfig> Server::rest_config(Auth auth) const {
  auto fs = fs::new_memory_filesystem();
  if (auto w = fs->write_file_atomic("/kubeconfig", kubeconfig(auth), 0600); !w) return std::unexpected(std::move(w).error());
  auto cc = kubeclient::load_client_config(*fs, {.precedence = {"/kubeconfig"}, .in_cluster_fallback = false}, {});
  if (!cc) return std::unexpected(std::move(cc).error());
  return cc->rest;
}

// Starts a server, writes its kubeconfig to the given path and connects a client to it. If a later
// step fails the server is stopped again, but the file stays.
Result<ServerWithClient> start_with_client(const std::string& kubeconfig_path, float qps, int burst,
                                           Options options) {
  auto server = Server::start(std::move(options));
  if (!server) return std::unexpected(std::move(server).error());
  std::ofstream out(kubeconfig_path, std::ios::binary | std::ios::trunc);
  out << (*server)->kubeconfig(Auth::kCertificate);
  // Closed before the test because buffered text may reach the disk only now, and a failure then
  // shows in the stream's state.
  out.close();
  if (!out) return fail(Code::kInternal, "cannot write " + kubeconfig_path);
  auto rest = (*server)->rest_config(Auth::kCertificate);
  if (!rest) return std::unexpected(std::move(rest).error());
  // Zero means "not given" and keeps the value from the loaded configuration.
  if (qps != 0) rest->qps = qps;
  if (burst != 0) rest->burst = burst;
  auto client = kubeclient::new_client(*rest);
  if (!client) return std::unexpected(std::move(client).error());
  return ServerWithClient{.server = std::move(*server), .client = std::move(*client)};
}

// Creates the namespace and n ConfigMaps in it. The store must serve both kinds. It stops at the
// first map that fails, for instance because the name is taken, and leaves the earlier ones in
// place.
Result<void> seed_config_maps(kubeclient::Store& store, const std::string& ns, int n) {
  auto namespaces = store.resource({"", "v1", "namespaces"});
  auto maps = store.resource({"", "v1", "configmaps"});
  (void)store.create(*namespaces, "", json::Object{{"metadata", json::Object{{"name", ns}}}});
  for (int i = 0; i < n; ++i) {
    char name[32];
    // Five digits keep the names in numeric order when sorted as text: i = 7 gives "cm-00007",
    // with the label app = "odd".
    std::snprintf(name, sizeof name, "cm-%05d", i);
    json::Object data;
    // Four values of 64 equal letters each, from 'a' in key0 to 'd' in key3, so every map carries
    // the same 256 bytes of data.
    for (int k = 0; k < 4; ++k) data.set("key" + std::to_string(k), std::string(64, static_cast<char>('a' + k)));
    auto made = store.create(*maps, ns,
                             json::Object{{"metadata", json::Object{{"name", name},
                                                                    {"labels", json::Object{{"app", i % 2 ? "odd" : "even"}}}}},
                                          {"data", std::move(data)}});
    if (!made) return std::unexpected(std::move(made).error());
  }
  return {};
}

}  // namespace velmora::standin
