#pragma once

// The transport that talks to the network, over libcurl. libcurl (and the TLS
// library under it) is loaded when the first such transport is made, not when
// the program starts, so commands that never reach a server never pay for it.

#include <chrono>
#include <memory>
#include <string>

#include "platform/http/http.h"

namespace velmora::http {

struct TLSConfig {
  std::string ca_pem;    // trusted certificate authorities; empty: the system's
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
  std::string user_agent = "velmora";
  // When set, every request goes over this Unix domain socket; the URL still
  // names the scheme, host (sent as Host) and path.
  std::string unix_socket;
};

// A transport with one pool of keep-alive connections, shared by every thread
// that uses it; HTTP/2 is used where the server offers it. Fails with
// kUnavailable when libcurl cannot be loaded.
Result<std::unique_ptr<Transport>> new_curl_transport(const CurlOptions& options);

}  // namespace velmora::http
