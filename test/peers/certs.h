#pragma once

// Certificates for test peers that speak TLS, made with the openssl command.

#include <string>

#include "platform/errors/error.h"

namespace velmora::test::peers {

// Writes into `dir` a CA (ca.crt, ca.key) and a server certificate it signs
// (server.crt, server.key) for the subjectAltName `names` ("IP:127.0.0.1,DNS:localhost").
// Both last two days. Fails kNotFound when openssl cannot be run.
Result<void> make_certificates(const std::string& dir, const std::string& names);

}  // namespace velmora::test::peers
