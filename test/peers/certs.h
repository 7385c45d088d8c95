#pragma once

// Certificates for test peers that speak TLS, made with the openssl command.

#include <string>

#include "platform/errors/error.h"

namespace velmora::test::peers {

// Writes into `dir` a CA (ca.crt, ca.key) and a server certificate it signs
// (server.crt, server.key) for the subjectAltName `names` ("IP:127.0.0.1,DNS:localhost").
// Both last two days. Fails kNotFound when openssl cannot be run.
Result<void> make_certificates(const std::string& dir, const std::string& names);

// Writes into `dir`, which holds the CA of make_certificates, a client
// certificate it signs (client.crt, client.key) for servers that verify their
// clients.
Result<void> make_client_certificate(const std::string& dir);

}  // namespace velmora::test::peers
