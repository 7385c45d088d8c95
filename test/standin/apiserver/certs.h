#pragma once

// A certificate authority made on the spot, with a server certificate for
// 127.0.0.1 and localhost and a client certificate, all signed by it. PEM texts.

#include <string>

#include "platform/errors/error.h"

namespace velmora::standin {

struct Certs {
  std::string ca_cert, ca_key;
  std::string server_cert, server_key;
  std::string client_cert, client_key;  // CN=admin, O=system:masters
};

// Fresh P-256 keys and certificates valid for a day.
Result<Certs> make_certs();

}  // namespace velmora::standin
