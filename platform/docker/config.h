#pragma once

// Where the Docker daemon is and how to talk to it, read from the Docker
// environment variables. Reading the configuration never contacts the daemon.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/http/curl.h"

namespace velmora::docker {

inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
// The newest API version this client speaks; negotiation never goes above it.
inline constexpr std::string_view kMaxApiVersion = "1.41";

struct Config {
  std::string host = std::string(kDefaultHost);  // unix://PATH or tcp://HOST[:PORT][/BASE]
  std::string api_version;  // fixed version ("1.40"); empty: negotiated at the first request
  bool tls = false;         // tcp:// over HTTPS
  http::TLSConfig tls_config;
};

// The address a Config names, split for the transport.
struct Endpoint {
  std::string unix_socket;  // set for unix://
  std::string host;         // host:port for tcp://
  std::string base_url;     // "http://docker" or "http(s)://HOST:PORT[/BASE]", no trailing '/'
  bool tls = false;
};

// Splits `config.host`. kInvalidArgument for an empty path, a scheme other than
// unix:// and tcp://, or a bad port. A tcp:// address without port gets 2375
// (2376 with TLS).
Result<Endpoint> parse_endpoint(const Config& config);

using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// DOCKER_HOST (default kDefaultHost), DOCKER_API_VERSION (fixes the version),
// DOCKER_CERT_PATH and DOCKER_TLS_VERIFY: either one switches TLS on; the
// certificates are ca.pem, cert.pem and key.pem of DOCKER_CERT_PATH (else
// $HOME/.docker). The server's certificate is verified when DOCKER_TLS_VERIFY is
// non-empty, and ca.pem is then required. Fails with kInvalidArgument for an
// unusable value and kNotFound for a missing certificate file.
Result<Config> config_from_env(const Getenv& getenv);
// The same over the process environment.
Result<Config> config_from_env();

}  // namespace velmora::docker
