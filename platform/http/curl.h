#pragma once

// The transport that talks to the network, over libcurl. libcurl (and the TLS
// library under it) is loaded when the first such transport is made, not when
// the program starts, so commands that never reach a server never pay for it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace velmora::http {

struct TLSConfig {
  std::string ca_pem;    // trusted certificate authorities; empty: the system's
  // Certificate authorities trusted besides ca_pem: the certificates of these
  // files and of the *.pem and *.crt files of these directories. They are
  // read when a server's certificate is first checked, once per process for
  // the same lists, so a transport that never checks one never reads them.
  // With either list given, the system's store is trusted only where listed.
  std::vector<std::string> ca_files;
  std::vector<std::string> ca_dirs;
  std::string cert_pem;  // client certificate, with key_pem
  std::string key_pem;
  // Skips verifying the server's certificate. Off unless a configuration asks.
  bool insecure_skip_verify = false;
};

struct CurlOptions {
  TLSConfig tls;
  // Bounds connecting (TCP and TLS) on top of the context's deadline.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Bounds the TLS handshake once the TCP connection stands. 0: connect_timeout only.
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // Idle connections send TCP keep-alive probes after this long and then at this
  // interval, so that one whose peer vanished fails instead of waiting. 0: none.
  std::chrono::seconds keep_alive{30};
  // Fails a request when nothing of its response arrives for this long: while its
  // headers are awaited, and while a body read whole is (a body streamed to on_body
  // may idle once the headers came). Time spent sending the request body does not
  // count. 0: no limit, for peers that answer only when something happens.
  std::chrono::milliseconds response_idle_timeout{0};
  // Fails a transfer whose body moves slower than min_rate_bytes a second on
  // average over a window of min_rate_window: the request body while it is
  // sent, and the response body once the headers came, streamed or not. Time
  // the caller takes in on_body or in body_source does not count, nor the
  // wait for the headers (which response_idle_timeout bounds). 0: no minimum.
  std::size_t min_rate_bytes = 0;
  std::chrono::milliseconds min_rate_window{0};
  // Offers HTTP/2 during the TLS handshake, taken where the server agrees.
  // Each request has a connection to itself while it runs (the pool passes
  // connections from one request to the next, it never puts two on one), so
  // HTTP/2 brings no multiplexing here, while for large bodies sent from
  // several threads at once its framing and flow-control wake-ups (polls that
  // move little) cost processor time that HTTP/1.1 does not spend.
  bool http2 = true;
  std::string user_agent = "velmora";
  // When set, every request goes over this Unix domain socket; the URL still
  // names the scheme, host (sent as Host) and path.
  std::string unix_socket;
};

// A transport with one pool of keep-alive connections, shared by every thread
// that uses it; HTTP/2 is used where the server offers it and options.http2
// allows. Fails with kUnavailable when libcurl cannot be loaded.
Result<std::unique_ptr<Transport>> new_curl_transport(const CurlOptions& options);

// A raw byte stream to a server, set up as a transport's connection would be
// (TCP or the Unix socket, TLS for an https URL, checked as `options` say), for
// protocols that take over an HTTP/1.1 connection. Nothing is sent on it yet.
// Neither call blocks: poll fd() for readiness. Used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Sends a prefix of `data`; 0 when the connection takes nothing now.
  // kUnavailable when the peer has gone.
  virtual Result<std::size_t> send_some(std::string_view data) = 0;
  // Receives into `buf`: nullopt when nothing has come yet, 0 at the end of the
  // stream. kUnavailable when the connection broke.
  virtual Result<std::optional<std::size_t>> recv_some(std::span<char> buf) = 0;
  // Ends the sending half at the TCP level, also under TLS, so the peer reads
  // the end of its input while the receiving half stays open.
  virtual Result<void> shutdown_write() = 0;
  virtual int fd() const = 0;
};

// Connects to the server of `url` ("http(s)://HOST[:PORT]/..."; with
// options.unix_socket, over that socket). Bounded by options.connect_timeout and
// the context's deadline: kDeadlineExceeded; kUnavailable when the server cannot
// be reached or its TLS is refused.
Result<std::unique_ptr<Conn>> dial(const Ctx& ctx, const CurlOptions& options,
                                   const std::string& url);

}  // namespace velmora::http
