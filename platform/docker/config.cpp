/*
 * Turns the Docker environment variables into a Config, and splits a Config's host address into an
 * Endpoint for the transport. config_from_env fills the Config from a lookup function, loads the
 * PEM files that apply, then runs parse_endpoint as a check and drops its result, so a Config it
 * returns has an address that parses. The overload without arguments supplies a lookup over the
 * process environment. Errors travel as Result values, and the first one ends the work.
 */
#include "platform/docker/config.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora::docker {
namespace {

Result<std::string> read_pem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Code::kNotFound, "cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Result<Endpoint> parse_endpoint(const Config& config) {
  const std::string& host = config.host;
  Endpoint e;
  e.tls = config.tls;
  if (host.starts_with("unix://")) {
    e.unix_socket = host.substr(7);
    if (e.unix_socket.empty())
      return fail(Code::kInvalidArgument, "DOCKER_HOST " + host + ": no socket path");
    e.base_url = "http://docker";
    // A unix socket carries plain HTTP, so a TLS setting in the Config has no effect here.
    e.tls = false;
    return e;
  }
  if (!host.starts_with("tcp://")) {
    return fail(Code::kInvalidArgument,
                "DOCKER_HOST " + host + ": unsupported address (unix:// or tcp://)");
  }
  std::string rest = host.substr(6);
  std::string base;
  // Splits off the base path: "h:2375/base//" gives the host "h:2375" and the base "/base", and a
  // lone "/" gives an empty base.
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    base = rest.substr(slash);
    rest.resize(slash);
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  if (rest.empty()) return fail(Code::kInvalidArgument, "DOCKER_HOST " + host + ": no host");
  auto colon = rest.rfind(':');
  const bool bracketed = rest.front() == '[';
  // The last colon of "[::1]" belongs to the IPv6 address, so a closing bracket at the end means
  // no port was given. "[::1]:2376" ends in a digit and goes on to the port check.
  if (colon == std::string::npos || (bracketed && rest.back() == ']')) {
    rest += e.tls ? ":2376" : ":2375";
  } else {
    std::string_view port = std::string_view(rest).substr(colon + 1);
    int n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The number must use up the whole port text: "2375x" stops early, "h:" has no digits and
    // 70000 is out of range.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || n <= 0 ||
        n > 65535) {
      return fail(Code::kInvalidArgument, "DOCKER_HOST " + host + ": bad port");
    }
  }
  e.host = rest;
  e.base_url = std::string(e.tls ? "https://" : "http://") + rest + base;
  return e;
}

Result<Config> config_from_env(const Getenv& getenv) {
  auto get = [&](std::string_view name) { return getenv(name).value_or(""); };
  Config c;
  if (std::string host = get("DOCKER_HOST"); !host.empty()) c.host = host;
  c.api_version = get("DOCKER_API_VERSION");
  const std::string verify = get("DOCKER_TLS_VERIFY");
  std::string cert_path = get("DOCKER_CERT_PATH");
  if (cert_path.empty() && !verify.empty()) cert_path = get("HOME") + "/.docker";
  if (!cert_path.empty()) {
    c.tls = true;
    c.tls_config.insecure_skip_verify = verify.empty();
    auto exists = [](const std::string& p) { return std::ifstream(p).good(); };
    const std::string ca = cert_path + "/ca.pem";
    if (!verify.empty() || exists(ca)) {
      auto pem = read_pem(ca);
      if (!pem) return std::unexpected(std::move(pem).error());
      c.tls_config.ca_pem = std::move(*pem);
    }
    const std::string cert = cert_path + "/cert.pem", key = cert_path + "/key.pem";
    // One file of the pair is enough to require both, so a certificate without its key fails with
    // kNotFound.
    if (exists(cert) || exists(key)) {
      auto cert_pem = read_pem(cert);
      if (!cert_pem) return std::unexpected(std::move(cert_pem).error());
      auto key_pem = read_pem(key);
      if (!key_pem) return std::unexpected(std::move(key_pem).error());
      c.tls_config.cert_pem = std::move(*cert_pem);
      c.tls_config.key_pem = std::move(*key_pem);
    }
  }
  auto endpoint = parse_endpoint(c);
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  return c;
}

Result<Config> config_from_env() {
  return config_from_env([](std::string_view name) -> std::optional<std::string> {
    // The copy adds the terminating null that getenv needs and a string_view need not have.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace velmora::docker
