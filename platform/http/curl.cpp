#include "platform/http/curl.h"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

// Only the declarations and constants are used: every function is reached
// through the table loaded below, so the binary has no link-time tie to libcurl.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
// The same holds for OpenSSL, reached through libcurl's own dependencies.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/dl/dl.h"
#include "platform/io/sigpipe.h"

namespace velmora::http {
namespace {

struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_easy_send) easy_send;
  decltype(&::curl_easy_recv) easy_recv;
  decltype(&::curl_version_info) version_info;
  // Of the OpenSSL that libcurl verifies peers with; all null when it uses
  // another TLS library or they cannot be found.
  struct Ssl {
    decltype(&::BIO_new_mem_buf) bio_new_mem_buf;
    decltype(&::BIO_free) bio_free;
    decltype(&::PEM_read_bio_X509_AUX) read_x509;
    decltype(&::X509_free) x509_free;
    decltype(&::X509_STORE_new) store_new;
    decltype(&::X509_STORE_free) store_free;
    decltype(&::X509_STORE_add_cert) store_add_cert;
    decltype(&::X509_STORE_set_flags) store_set_flags;
    decltype(&::SSL_CTX_set1_cert_store) ctx_set1_cert_store;
    decltype(&::ERR_peek_last_error) err_peek_last;
    decltype(&::ERR_clear_error) err_clear;
    // For stores whose certificates are read when a certificate is first
    // checked, and parsed only when a check needs them.
    decltype(&::SSL_CTX_set_cert_verify_callback) ctx_set_cert_verify_callback;
    decltype(&::X509_verify_cert) verify_cert;
    decltype(&::X509_STORE_CTX_get0_cert) check_cert;
    decltype(&::X509_STORE_CTX_get0_untrusted) check_untrusted;
    decltype(&::OPENSSL_sk_num) stack_count;
    decltype(&::OPENSSL_sk_value) stack_item;
    decltype(&::X509_get_subject_name) subject_name;
    decltype(&::X509_get_issuer_name) issuer_name;
    decltype(&::d2i_X509_NAME) read_name;
    decltype(&::X509_NAME_free) name_free;
    decltype(&::X509_NAME_cmp) name_cmp;
    decltype(&::EVP_DecodeBlock) decode_base64;
  } ssl{};
};

// Binds the OpenSSL functions when libcurl runs over OpenSSL; leaves them all
// null otherwise, and the transport then hands the CA text to libcurl as it is.
void bind_ssl(void* lib, const Api& api, Api::Ssl& out) {
  const curl_version_info_data* v = api.version_info(CURLVERSION_NOW);
  if (!v || !v->ssl_version || !std::string_view(v->ssl_version).starts_with("OpenSSL/")) return;
  Api::Ssl s{};
  bool ok =
      dl::bind(lib, "BIO_new_mem_buf", s.bio_new_mem_buf) &&
      dl::bind(lib, "BIO_free", s.bio_free) &&
      dl::bind(lib, "PEM_read_bio_X509_AUX", s.read_x509) &&
      dl::bind(lib, "X509_free", s.x509_free) && dl::bind(lib, "X509_STORE_new", s.store_new) &&
      dl::bind(lib, "X509_STORE_free", s.store_free) &&
      dl::bind(lib, "X509_STORE_add_cert", s.store_add_cert) &&
      dl::bind(lib, "X509_STORE_set_flags", s.store_set_flags) &&
      dl::bind(lib, "SSL_CTX_set1_cert_store", s.ctx_set1_cert_store) &&
      dl::bind(lib, "ERR_peek_last_error", s.err_peek_last) &&
      dl::bind(lib, "ERR_clear_error", s.err_clear) &&
      dl::bind(lib, "SSL_CTX_set_cert_verify_callback", s.ctx_set_cert_verify_callback) &&
      dl::bind(lib, "X509_verify_cert", s.verify_cert) &&
      dl::bind(lib, "X509_STORE_CTX_get0_cert", s.check_cert) &&
      dl::bind(lib, "X509_STORE_CTX_get0_untrusted", s.check_untrusted) &&
      dl::bind(lib, "OPENSSL_sk_num", s.stack_count) &&
      dl::bind(lib, "OPENSSL_sk_value", s.stack_item) &&
      dl::bind(lib, "X509_get_subject_name", s.subject_name) &&
      dl::bind(lib, "X509_get_issuer_name", s.issuer_name) &&
      dl::bind(lib, "d2i_X509_NAME", s.read_name) && dl::bind(lib, "X509_NAME_free", s.name_free) &&
      dl::bind(lib, "X509_NAME_cmp", s.name_cmp) &&
      dl::bind(lib, "EVP_DecodeBlock", s.decode_base64);
  if (ok) out = s;
}

// Loads libcurl once per process; the library stays loaded until exit.
Result<const Api*> load_api() {
  return dl::load_once<Api>("libcurl.so.4", "libcurl", [](void* lib, Api& api) -> std::string {
    bool ok = dl::bind(lib, "curl_global_init", api.global_init) &&
              dl::bind(lib, "curl_easy_init", api.easy_init) &&
              dl::bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
              dl::bind(lib, "curl_easy_reset", api.easy_reset) &&
              dl::bind(lib, "curl_easy_setopt", api.easy_setopt) &&
              dl::bind(lib, "curl_easy_perform", api.easy_perform) &&
              dl::bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
              dl::bind(lib, "curl_easy_strerror", api.easy_strerror) &&
              dl::bind(lib, "curl_slist_append", api.slist_append) &&
              dl::bind(lib, "curl_slist_free_all", api.slist_free_all) &&
              dl::bind(lib, "curl_share_init", api.share_init) &&
              dl::bind(lib, "curl_share_setopt", api.share_setopt) &&
              dl::bind(lib, "curl_share_cleanup", api.share_cleanup) &&
              dl::bind(lib, "curl_easy_send", api.easy_send) &&
              dl::bind(lib, "curl_easy_recv", api.easy_recv) &&
              dl::bind(lib, "curl_version_info", api.version_info);
    if (!ok) return "loading libcurl: a function is missing";
    if (api.global_init(CURL_GLOBAL_ALL) != CURLE_OK) return "initialising libcurl failed";
    bind_ssl(lib, api, api.ssl);
    return "";
  });
}

using Clock = std::chrono::steady_clock;

// Which of the transport's own time-outs ended a transfer.
enum class Stall { kNone, kHandshake, kHeaders, kBody, kSlow };

struct Transfer {
  const Request* request = nullptr;
  const Ctx* ctx = nullptr;
  const CurlOptions* options = nullptr;
  Response response;
  std::size_t received = 0;  // body bytes as decoded
  bool sink_stopped = false;

  // What the progress callback needs to tell a peer that stopped answering.
  bool tls = false;
  curl_socket_t socket = CURL_SOCKET_BAD;    // the last socket opened for this transfer
  std::optional<Clock::time_point> tcp_up;   // when that socket was first seen connected
  std::optional<Clock::time_point> ready;    // when the connection was ready for the request
  Clock::time_point last_activity;           // of the response, or of sending the body
  curl_off_t uploaded = 0;
  bool source_done = false;  // the request's body source gave its end
  // The window over which the body's rate is measured, and what moved before it.
  std::optional<Clock::time_point> window_start;
  curl_off_t window_moved = 0;
  Clock::duration held{};                    // spent in the caller's callbacks in the window
  curl_off_t slow_moved = 0;                 // what moved in the window that was too slow
  int status = 0;                            // of the last status line
  bool headers_done = false;                 // the final response's headers all came
  Stall stalled = Stall::kNone;
  bool too_large = false;
  std::optional<Error> source_error;  // why the request's body source failed
};

int on_socket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Transfer*>(user)->socket = fd;
  return CURL_SOCKOPT_OK;
}

int on_ready(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->ready = t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after 100 Continue or a redirect)
    auto code = line.find(' ');
    t->status = code == std::string_view::npos
                    ? 0
                    : std::atoi(std::string(line.substr(code + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      if (t->request->on_head && !t->request->on_head(t->status, t->response.headers)) {
        t->sink_stopped = true;
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  // libcurl decodes a compressed body piece by piece, so this counts decoded bytes
  // and stops a small answer that inflates without end.
  t->received += size * n;
  if (t->request->max_body != 0 && t->received > t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->request->on_body) {
    const auto start = Clock::now();
    const bool more = t->request->on_body(std::string_view(data, size * n));
    t->held += Clock::now() - start;
    if (!more) {
      t->sink_stopped = true;
      return 0;
    }
  } else {
    t->response.body.append(data, size * n);
  }
  return size * n;
}

size_t on_read(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto start = Clock::now();
  auto got = t->request->body_source(std::span<char>(data, size * n));
  t->held += Clock::now() - start;
  if (!got) {
    t->source_error = std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) t->source_done = true;
  return std::min(*got, size * n);
}

// libcurl calls this about once a second even while nothing moves, which is what
// lets it notice a peer that accepted the connection and then fell silent.
// Whether the request's body is still being sent, `sent` bytes of it so far.
bool sending(const Transfer& t, curl_off_t sent) {
  const Request& r = *t.request;
  if (r.body_source) return !t.source_done;
  if (r.method == "GET" || r.method == "HEAD") return false;
  return sent < static_cast<curl_off_t>(r.body.size());
}

// Measures the body's rate over windows of o.min_rate_window; false once a
// window moved less than the minimum.
bool fast_enough(Transfer& t, const CurlOptions& o, Clock::time_point now, curl_off_t moved,
                 bool moving) {
  if (o.min_rate_bytes == 0 || o.min_rate_window.count() <= 0) return true;
  if (!moving || !t.window_start) {
    t.window_start = now;
    t.window_moved = moved;
    t.held = {};
    return true;
  }
  if (now - *t.window_start - t.held < o.min_rate_window) return true;
  const auto want = static_cast<curl_off_t>(o.min_rate_bytes) * o.min_rate_window.count() / 1000;
  if (moved - t.window_moved < want) {
    t.slow_moved = moved - t.window_moved;
    return false;
  }
  t.window_start = now;
  t.window_moved = moved;
  t.held = {};
  return true;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->cancelled()) return 1;
  const CurlOptions& o = *t->options;
  const auto now = Clock::now();
  if (!t->ready) {
    // libcurl's own connect time-out covers TCP and TLS together; the handshake gets
    // a tighter bound of its own, counted from the moment the TCP connection stands.
    if (!t->tls || o.tls_handshake_timeout.count() <= 0 || t->socket == CURL_SOCKET_BAD) return 0;
    if (!t->tcp_up) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(t->socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) t->tcp_up = now;
    } else if (now - *t->tcp_up > o.tls_handshake_timeout) {
      t->stalled = Stall::kHandshake;
      return 1;
    }
    return 0;
  }
  if (uploaded > t->uploaded) {
    t->uploaded = uploaded;
    t->last_activity = now;
  }
  const bool waiting = !t->headers_done || !t->request->on_body;
  if (o.response_idle_timeout.count() > 0 && waiting &&
      now - t->last_activity > o.response_idle_timeout) {
    t->stalled = t->headers_done ? Stall::kBody : Stall::kHeaders;
    return 1;
  }
  if (!fast_enough(*t, o, now, downloaded + uploaded, t->headers_done || sending(*t, uploaded))) {
    t->stalled = Stall::kSlow;
    return 1;
  }
  return 0;
}

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The trusted certificates of a CA text, parsed once per process: handed to
// libcurl as text, they are parsed again for every new TLS connection, which
// for a system bundle of a hundred and more certificates is most of the cost
// of a short request and serialises parallel connections on OpenSSL's locks.
// The stores live until the process ends.
class CaStores {
 public:
  struct Entry {
    const Api::Ssl* ssl;
    X509_STORE* store;
  };
  // The store of `pem`, or null when it is not a text of certificates alone
  // that OpenSSL reads without complaint (then libcurl gets the text and
  // reports what is wrong with it, as it always has).
  const Entry* get(const Api::Ssl& ssl, const std::string& pem) {
    std::lock_guard lock(mu_);
    auto it = stores_.find(pem);
    if (it == stores_.end()) it = stores_.emplace(pem, Entry{&ssl, parse(ssl, pem)}).first;
    return it->second.store ? &it->second : nullptr;
  }

 private:
  static X509_STORE* parse(const Api::Ssl& ssl, const std::string& pem) {
    // Revocation lists and the like are left to libcurl, which reads them too.
    if (pem.find("-----BEGIN X509 CRL") != std::string::npos) return nullptr;
    if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    BIO* in = ssl.bio_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!in) return nullptr;
    X509_STORE* store = ssl.store_new();
    int count = 0;
    bool failed = store == nullptr;
    ssl.err_clear();
    while (!failed) {
      X509* cert = ssl.read_x509(in, nullptr, nullptr, nullptr);
      if (!cert) break;
      failed = ssl.store_add_cert(store, cert) != 1;
      ssl.x509_free(cert);
      ++count;
    }
    // The end of the text reads as "no start line"; anything else is a fault.
    const unsigned long why = ssl.err_peek_last();
    if (why != 0 &&
        !(ERR_GET_LIB(why) == ERR_LIB_PEM && ERR_GET_REASON(why) == PEM_R_NO_START_LINE))
      failed = true;
    ssl.err_clear();
    ssl.bio_free(in);
    if (failed || count == 0) {
      if (store) ssl.store_free(store);
      return nullptr;
    }
    // What libcurl sets on the stores it fills itself.
    ssl.store_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    return store;
  }

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> stores_;
};

CaStores& ca_stores() {
  static CaStores stores;
  return stores;
}

// The certificate blocks of `pem` ("-----BEGIN ...-----" to "-----END ...-----"),
// each appended to `out` once: a block `seen` holds already is left out.
void add_pem_blocks(std::vector<std::string>& out, std::set<std::string, std::less<>>& seen,
                    std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  for (auto begin = pem.find(kBegin); begin != std::string_view::npos;
       begin = pem.find(kBegin, begin)) {
    auto end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) return;
    end = pem.find("-----", end + kEnd.size());
    if (end == std::string_view::npos) return;
    end += 5;
    std::string_view block = pem.substr(begin, end - begin);
    if (seen.insert(std::string(block)).second) out.emplace_back(block);
    begin = end;
  }
}

// The text of a certificate file, or nothing when it cannot be read.
std::string read_ca_file(const std::string& path) {
  constexpr std::uintmax_t kMaxCaFile = 64 << 20;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxCaFile) return {};
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return {};
  return text;
}

// The DER bytes of the subject name of the certificate `der`, found by
// walking its outer structure (certificate, to-be-signed part, then past the
// version, serial number, signature algorithm, issuer and validity); empty
// when it is not so built.
std::string_view der_subject(std::string_view der) {
  std::size_t at = 0;
  // The element at `at`: its tag and the span of its contents; false when malformed.
  auto element = [&](unsigned char& tag, std::size_t& begin, std::size_t& end) {
    if (at + 2 > der.size()) return false;
    tag = static_cast<unsigned char>(der[at]);
    std::size_t len = static_cast<unsigned char>(der[at + 1]);
    begin = at + 2;
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      if (n == 0 || n > 4 || begin + n > der.size()) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i)
        len = len << 8 | static_cast<unsigned char>(der[begin + i]);
      begin += n;
    }
    if (len > der.size() - begin) return false;
    end = begin + len;
    return true;
  };
  unsigned char tag = 0;
  std::size_t begin = 0, end = 0;
  for (int level = 0; level < 2; ++level) {  // into the certificate, then its to-be-signed part
    if (!element(tag, begin, end) || tag != 0x30) return {};
    at = begin;
  }
  const std::size_t start = at;
  if (!element(tag, begin, end)) return {};
  at = tag == 0xa0 ? end : start;         // the version, when given
  for (int skip = 0; skip < 4; ++skip) {  // serial number, algorithm, issuer, validity
    if (!element(tag, begin, end)) return {};
    at = end;
  }
  const std::size_t subject = at;
  if (!element(tag, begin, end) || tag != 0x30) return {};
  return der.substr(subject, end - subject);
}

// The stores of certificate files and directories (TLSConfig::ca_files and
// ca_dirs), made once per process for each set of them and left empty until a
// TLS connection first checks a server's certificate against one. Then the
// files are read and every certificate in them (each once, however many files
// hold it) is indexed by its subject name, which costs a fraction of parsing
// it; a check parses and adds to the store only the certificates whose
// subjects its chain may need (the subjects and issuers of the certificates
// the server presents, and of those added for them, up to a root), before it
// goes on. The stores live until the process ends.
class LazyStores {
 public:
  struct Entry {
    CaStores::Entry shared{};  // the store each TLS context verifies against
    std::string ca_pem;
    std::vector<std::string> files, dirs;
    std::once_flag read_once;
    std::vector<std::string> blocks;  // of every file, each once

    // The certificate blocks of the files, the directories' files and ca_pem.
    const std::vector<std::string>& read() {
      std::call_once(read_once, [this] {
        std::set<std::string, std::less<>> seen;
        for (const std::string& f : files) add_pem_blocks(blocks, seen, read_ca_file(f));
        for (const std::string& d : dirs) {
          std::error_code ec;
          std::vector<std::string> paths;
          for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".pem" || ext == ".crt") paths.push_back(e.path().string());
          }
          std::sort(paths.begin(), paths.end());
          for (const std::string& f : paths) add_pem_blocks(blocks, seen, read_ca_file(f));
        }
        add_pem_blocks(blocks, seen, ca_pem);
      });
      return blocks;
    }
    // All of them as one text, for a libcurl that is given certificates as text.
    std::string text() {
      std::string out;
      for (const std::string& b : read()) out.append(b).append("\n");
      return out;
    }

    // Adds to the store the certificates a check of the chain `check` holds
    // may need; every check waits here until they are in.
    void load_for(X509_STORE_CTX* check) {
      const Api::Ssl& ssl = *shared.ssl;
      std::vector<const X509_NAME*> wanted;
      auto want = [&](const X509* cert) {
        if (!cert) return;
        wanted.push_back(ssl.subject_name(cert));
        wanted.push_back(ssl.issuer_name(cert));
      };
      want(ssl.check_cert(check));
      if (const auto* untrusted =
              reinterpret_cast<const OPENSSL_STACK*>(ssl.check_untrusted(check))) {
        for (int i = 0; i < ssl.stack_count(untrusted); ++i)
          want(static_cast<const X509*>(ssl.stack_item(untrusted, i)));
      }
      std::lock_guard lock(mu_);
      load(wanted, false);
    }
    // Adds every certificate to the store.
    void load_all() {
      std::lock_guard lock(mu_);
      load({}, true);
    }

   private:
    struct Indexed {
      std::size_t block;
      X509_NAME* subject;  // kept until the process ends
      bool added = false;
    };

    // The subject names of the blocks that hold a certificate.
    void index() {
      const Api::Ssl& ssl = *shared.ssl;
      const std::vector<std::string>& all = read();
      for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string& block = all[i];
        const std::size_t body = block.find('\n');
        const std::size_t tail = block.rfind("-----END ");
        if (body == std::string::npos || tail == std::string::npos || tail < body) continue;
        if (!block.starts_with("-----BEGIN CERTIFICATE-----") &&
            !block.starts_with("-----BEGIN TRUSTED CERTIFICATE-----") &&
            !block.starts_with("-----BEGIN X509 CERTIFICATE-----"))
          continue;
        std::string base64;
        for (std::size_t k = body; k < tail; ++k)
          if (!std::isspace(static_cast<unsigned char>(block[k]))) base64 += block[k];
        if (base64.empty() || base64.size() % 4 != 0 || base64.size() > INT32_MAX) continue;
        std::string der(base64.size() / 4 * 3, '\0');
        const int n = ssl.decode_base64(reinterpret_cast<unsigned char*>(der.data()),
                                        reinterpret_cast<const unsigned char*>(base64.data()),
                                        static_cast<int>(base64.size()));
        if (n < 0) continue;
        const std::size_t pad = base64.ends_with("==") ? 2 : base64.ends_with('=') ? 1 : 0;
        der.resize(static_cast<std::size_t>(n) - pad);
        const std::string_view subject = der_subject(der);
        if (subject.empty()) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
        if (X509_NAME* name = ssl.read_name(nullptr, &p, static_cast<long>(subject.size())))
          index_.push_back({.block = i, .subject = name});
      }
      ssl.err_clear();
    }

    // Parses and adds the certificates whose subjects `wanted` names, then
    // those their issuers name, and so on; every one when `all`.
    void load(std::vector<const X509_NAME*> wanted, bool all) {
      const Api::Ssl& ssl = *shared.ssl;
      if (!indexed_) {
        index();
        indexed_ = true;
      }
      std::vector<X509*> added;  // held while their names are wanted
      auto add = [&](Indexed& c) {
        c.added = true;
        const std::string& block = blocks[c.block];
        BIO* in = ssl.bio_new_mem_buf(block.data(), static_cast<int>(block.size()));
        if (!in) return;
        // Null for a certificate OpenSSL cannot read, which joins no store.
        if (X509* cert = ssl.read_x509(in, nullptr, nullptr, nullptr)) {
          ssl.store_add_cert(shared.store, cert);
          added.push_back(cert);
          wanted.push_back(ssl.issuer_name(cert));
        }
        ssl.bio_free(in);
      };
      if (all) {
        for (Indexed& c : index_)
          if (!c.added) add(c);
      }
      while (!wanted.empty()) {
        const X509_NAME* name = wanted.back();
        wanted.pop_back();
        for (Indexed& c : index_)
          if (!c.added && ssl.name_cmp(c.subject, name) == 0) add(c);
      }
      for (X509* cert : added) ssl.x509_free(cert);  // the store keeps its own
      ssl.err_clear();
    }

    std::mutex mu_;  // guards what follows, and the filling of the store
    bool indexed_ = false;
    std::vector<Indexed> index_;
  };

  // The entry of `tls`'s certificates, made on first use; its store is null
  // when OpenSSL's hooks are not to be had.
  Entry* get(const Api::Ssl& ssl, const TLSConfig& tls) {
    std::string key = tls.ca_pem;
    for (const auto* list : {&tls.ca_files, &tls.ca_dirs}) {
      key += '\0';
      for (const std::string& p : *list) key.append(p).append(1, '\0');
    }
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second.get();
    auto e = std::make_unique<Entry>();
    e->ca_pem = tls.ca_pem;
    e->files = tls.ca_files;
    e->dirs = tls.ca_dirs;
    if (ssl.ctx_set1_cert_store && ssl.ctx_set_cert_verify_callback) {
      if (X509_STORE* store = ssl.store_new()) {
        // What libcurl sets on the stores it fills itself.
        ssl.store_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        e->shared = {&ssl, store};
      }
    }
    return entries_.emplace(std::move(key), std::move(e)).first->second.get();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

LazyStores& lazy_stores() {
  static LazyStores stores;
  return stores;
}

// Called by libcurl for each new TLS connection, after it set the context up:
// the context verifies against the shared store.
CURLcode use_ca_store(CURL*, void* ssl_ctx, void* user) {
  const auto* e = static_cast<const CaStores::Entry*>(user);
  e->ssl->ctx_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), e->store);
  return CURLE_OK;
}

// Points `h` at the process's store of the certificates in `pem`; false when
// libcurl must be given the text instead.
bool set_ca_store(const Api& api, CURL* h, const std::string& pem) {
  if (!api.ssl.ctx_set1_cert_store) return false;
  const CaStores::Entry* e = ca_stores().get(api.ssl, pem);
  if (!e) return false;
  if (api.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_ca_store) != CURLE_OK) return false;
  api.easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<CaStores::Entry*>(e));
  // Nothing for libcurl to read itself: the store replaces what it would load.
  api.easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  api.easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  return true;
}

// OpenSSL's check of a server's certificate, run once the store is full.
int verify_with_lazy_store(X509_STORE_CTX* check, void* user) {
  auto* e = static_cast<LazyStores::Entry*>(user);
  e->load_for(check);
  return e->shared.ssl->verify_cert(check);
}

// Called by libcurl for each new TLS connection of a lazy store: the context
// verifies against the store, filled when a check first needs it.
CURLcode use_lazy_store(CURL*, void* ssl_ctx, void* user) {
  auto* e = static_cast<LazyStores::Entry*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  e->shared.ssl->ctx_set1_cert_store(ctx, e->shared.store);
  e->shared.ssl->ctx_set_cert_verify_callback(ctx, &verify_with_lazy_store, e);
  return CURLE_OK;
}

// Points `h` at the process's store of `tls`'s certificate files and
// directories; without OpenSSL's hooks, libcurl is given their text, read now.
void set_lazy_store(const Api& api, CURL* h, const TLSConfig& tls) {
  LazyStores::Entry* e = lazy_stores().get(api.ssl, tls);
  if (!e->shared.store ||
      api.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_lazy_store) != CURLE_OK) {
    // The entry outlives the transfer, and so does its text.
    static std::mutex mu;
    static std::map<LazyStores::Entry*, std::string> texts;
    std::lock_guard lock(mu);
    auto [it, made] = texts.try_emplace(e);
    if (made) it->second = e->text();
    curl_blob b{.data = it->second.data(), .len = it->second.size(), .flags = CURL_BLOB_NOCOPY};
    api.easy_setopt(h, CURLOPT_CAINFO_BLOB, &b);
    return;
  }
  // OpenSSL may build a client certificate's chain from the store without a
  // check of the server's: such a transport fills it before its first connection.
  if (!tls.cert_pem.empty()) e->load_all();
  api.easy_setopt(h, CURLOPT_SSL_CTX_DATA, e);
  api.easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  api.easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
}

// The certificate options of `tls` on `h`; the PEM texts must outlive its transfers.
void set_tls(const Api& api, CURL* h, const TLSConfig& tls) {
  auto blob = [&](CURLoption o, const std::string& pem) {
    curl_blob b{
        .data = const_cast<char*>(pem.data()), .len = pem.size(), .flags = CURL_BLOB_NOCOPY};
    api.easy_setopt(h, o, &b);  // copied or referenced; pem outlives the transfer
  };
  if (!tls.insecure_skip_verify && (!tls.ca_files.empty() || !tls.ca_dirs.empty())) {
    set_lazy_store(api, h, tls);
  } else if (!tls.ca_pem.empty() &&
             (tls.insecure_skip_verify || !set_ca_store(api, h, tls.ca_pem))) {
    blob(CURLOPT_CAINFO_BLOB, tls.ca_pem);
  }
  if (!tls.cert_pem.empty()) {
    blob(CURLOPT_SSLCERT_BLOB, tls.cert_pem);
    api.easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.key_pem.empty()) {
    blob(CURLOPT_SSLKEY_BLOB, tls.key_pem);
    api.easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  long verify = tls.insecure_skip_verify ? 0L : 1L;
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tls.insecure_skip_verify ? 0L : 2L);
}

// The milliseconds left before the context's deadline: 0 for none, negative
// when it has passed. The time left is rounded up, so that the transfer's
// timer never ends before the deadline: a request it ends finds the context
// expired, and callers report the context's own error.
long left_ms(const Ctx& ctx) {
  if (!ctx.deadline) return 0;
  const auto left = *ctx.deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return -1;
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

class CurlTransport final : public Transport {
 public:
  CurlTransport(const Api& api, CurlOptions options) : api_(api), options_(std::move(options)) {
    share_ = api_.share_init();
    if (share_) {
      api_.share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
      api_.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
      api_.share_setopt(share_, CURLSHOPT_USERDATA, this);
      api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      api_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~CurlTransport() override {
    // Every easy handle is back in the pool once no call is running, and they must
    // all be gone before the share handle can go.
    const io::QuietPipe quiet;  // a TLS connection's farewell may meet a closed socket
    for (CURL* h : idle_) api_.easy_cleanup(h);
    if (share_) api_.share_cleanup(share_);
  }

  Result<Response> round_trip(const Ctx& ctx, const Request& request) override {
    const std::string what = request.method + " " + shown_url(request.url);
    if (ctx.cancelled()) return fail(Code::kCancelled, what + ": context canceled");
    const long timeout_ms = left_ms(ctx);
    if (timeout_ms < 0) return fail(Code::kDeadlineExceeded, what + ": context deadline exceeded");
    CURL* h = take();
    if (!h) return fail(Code::kInternal, what + ": cannot make a transfer handle");

    Transfer t{.request = &request, .ctx = &ctx, .options = &options_};
    t.tls = request.url.starts_with("https:");
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) {
      headers = api_.slist_append(headers, (k + ": " + v).c_str());
    }
    headers = api_.slist_append(headers, "Expect:");

    auto set = [&](CURLoption o, auto v) { api_.easy_setopt(h, o, v); };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION,
        static_cast<long>(options_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &t);
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket);
    set(CURLOPT_SOCKOPTDATA, &t);
    set(CURLOPT_PREREQFUNCTION, &on_ready);
    set(CURLOPT_PREREQDATA, &t);
    if (options_.keep_alive.count() > 0) {
      set(CURLOPT_TCP_KEEPALIVE, 1L);
      set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keep_alive.count()));
      set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keep_alive.count()));
    }
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    if (share_) set(CURLOPT_SHARE, share_);
    // How many idle connections the shared pool keeps: with libcurl's default
    // of 5, a sixth caller working in parallel closes its connection after
    // each request and pays a new TLS handshake on the next.
    set(CURLOPT_MAXCONNECTS, 64L);
    if (!options_.unix_socket.empty()) set(CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
    set_tls(api_, h, options_.tls);
    if (request.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.body_source) {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_READFUNCTION, &on_read);
        set(CURLOPT_READDATA, &t);
        // Without a length libcurl sends the body in chunked transfer coding.
        if (request.body_size >= 0)
          set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
      } else {
        set(CURLOPT_POSTFIELDS, request.body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
    }

    // TLS writes to a connection the server closed raise SIGPIPE; with
    // CURLOPT_NOSIGNAL (needed for threads) libcurl does not block it for us.
    CURLcode rc = CURLE_OK;
    {
      const io::QuietPipe quiet;
      rc = api_.easy_perform(h);
    }
    long status = 0;
    api_.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    api_.slist_free_all(headers);
    give_back(h);

    if (t.source_error) return std::unexpected(std::move(*t.source_error));
    if (rc == CURLE_WRITE_ERROR && t.too_large) return std::unexpected(body_limit_error(request));
    if (rc == CURLE_WRITE_ERROR && t.sink_stopped) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? errbuf : api_.easy_strerror(rc);
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.cancelled()) {
        return fail(Code::kCancelled, what + ": context canceled");
      }
      switch (t.stalled) {
        case Stall::kNone:
          break;
        case Stall::kHandshake:
          return fail(Code::kDeadlineExceeded, what + ": TLS handshake timeout");
        case Stall::kHeaders:
          return fail(Code::kDeadlineExceeded,
                      what + ": timeout awaiting response headers (nothing for " +
                          seconds_text(options_.response_idle_timeout) + ")");
        case Stall::kBody:
          return fail(Code::kDeadlineExceeded,
                      what + ": timeout reading the response body (nothing for " +
                          seconds_text(options_.response_idle_timeout) + ")");
        case Stall::kSlow:
          return fail(Code::kDeadlineExceeded,
                      what + ": the transfer moved " + std::to_string(t.slow_moved) + " bytes in " +
                          seconds_text(options_.min_rate_window) + ", below the minimum of " +
                          std::to_string(options_.min_rate_bytes) + " bytes a second");
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return fail(Code::kDeadlineExceeded, what + ": " + why);
      }
      return fail(Code::kUnavailable, what + ": " + why);
    }
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  CURL* take() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        api_.easy_reset(h);
        return h;
      }
    }
    return api_.easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(pool_mu_);
    idle_.push_back(h);
  }

  static constexpr std::size_t kLocks = 8;
  const Api& api_;
  CurlOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex pool_mu_;
  std::vector<CURL*> idle_;
};

class CurlConn final : public Conn {
 public:
  CurlConn(const Api& api, CURL* h, CurlOptions options, int fd)
      : api_(api), h_(h), options_(std::move(options)), fd_(fd) {}
  ~CurlConn() override {
    const io::QuietPipe quiet;
    api_.easy_cleanup(h_);
  }

  Result<std::size_t> send_some(std::string_view data) override {
    size_t n = 0;
    const io::QuietPipe quiet;
    CURLcode rc = api_.easy_send(h_, data.data(), data.size(), &n);
    if (rc == CURLE_AGAIN) return 0;
    if (rc != CURLE_OK)
      return fail(Code::kUnavailable, std::string("send: ") + api_.easy_strerror(rc));
    return n;
  }
  Result<std::optional<std::size_t>> recv_some(std::span<char> buf) override {
    size_t n = 0;
    const io::QuietPipe quiet;
    CURLcode rc = api_.easy_recv(h_, buf.data(), buf.size(), &n);
    if (rc == CURLE_AGAIN) return std::optional<std::size_t>();
    if (rc != CURLE_OK)
      return fail(Code::kUnavailable, std::string("receive: ") + api_.easy_strerror(rc));
    return std::optional<std::size_t>(n);
  }
  Result<void> shutdown_write() override {
    if (::shutdown(fd_, SHUT_WR) != 0)
      return fail(Code::kUnavailable, std::string("shutdown: ") + std::strerror(errno));
    return {};
  }
  int fd() const override { return fd_; }
  const CurlOptions& options() const { return options_; }
  void set_fd(int fd) { fd_ = fd; }

 private:
  const Api& api_;
  CURL* h_;
  CurlOptions options_;  // holds the PEM texts the handle refers to
  int fd_;
};

}  // namespace

Result<std::unique_ptr<Conn>> dial(const Ctx& ctx, const CurlOptions& options,
                                   const std::string& url) {
  auto api = load_api();
  if (!api) return std::unexpected(std::move(api).error());
  const Api& a = **api;
  const std::string what = "connecting to " + url;
  if (ctx.cancelled()) return fail(Code::kCancelled, what + ": context canceled");
  const long timeout_ms = left_ms(ctx);
  if (timeout_ms < 0) return fail(Code::kDeadlineExceeded, what + ": context deadline exceeded");
  CURL* h = a.easy_init();
  if (!h) return fail(Code::kInternal, what + ": cannot make a transfer handle");
  auto conn = std::make_unique<CurlConn>(a, h, options, -1);
  const CurlOptions& o = conn->options();
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto set = [&](CURLoption opt, auto v) { a.easy_setopt(h, opt, v); };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  // The stream carries HTTP/1.1 text: no HTTP/2 may be agreed on during TLS set-up.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  if (o.keep_alive.count() > 0) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keep_alive.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keep_alive.count()));
  }
  if (!o.unix_socket.empty()) set(CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
  set_tls(a, h, o.tls);
  CURLcode rc = CURLE_OK;
  {
    const io::QuietPipe quiet;
    rc = a.easy_perform(h);
  }
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : a.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Code::kDeadlineExceeded, what + ": " + why);
    return fail(Code::kUnavailable, what + ": " + why);
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (a.easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
    return fail(Code::kInternal, what + ": no socket after connecting");
  conn->set_fd(fd);
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::unique_ptr<Transport>> new_curl_transport(const CurlOptions& options) {
  auto api = load_api();
  if (!api) return std::unexpected(std::move(api).error());
  return std::unique_ptr<Transport>(std::make_unique<CurlTransport>(**api, options));
}

}  // namespace velmora::http
