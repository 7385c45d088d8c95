#pragma once

// Shared inside the module: the raw connection an attachment runs over.

#include <memory>
#include <string>

#include "platform/docker/client.h"
#include "platform/docker/config.h"
#include "platform/http/curl.h"

namespace velmora::docker::internal {

// Sends `request_head` (a whole HTTP/1.1 request without body) over a new
// connection to `endpoint` (with `tls` for a TLS endpoint), reads the response
// head, and hands the connection over as an attachment.
Result<std::unique_ptr<Attachment>> hijack(const Ctx& ctx, const Endpoint& endpoint,
                                           const http::TLSConfig& tls,
                                           const std::string& request_head);

// The error for a daemon answer with `status` and `body`.
Error daemon_error(int status, std::string_view body);

}  // namespace velmora::docker::internal
