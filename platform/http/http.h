#pragma once

// HTTP requests as values and the Transport seam every network client goes
// through. Behaviour is added by wrapping one transport in another (rate limit,
// logging, authentication) down to the one that talks to the network.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"

namespace velmora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Receives the body piece by piece as it arrives; returning false ends the
// transfer early, which is not an error.
using BodySink = std::function<bool(std::string_view piece)>;

// Receives the status and headers of the final response (not of an interim 1xx
// one) once they have all arrived and before any of the body; returning false
// ends the transfer there, which is not an error: the response comes back with
// its status and headers and an empty body.
using HeadSink = std::function<bool(int status, const Headers& headers)>;

// Supplies a request body as it is sent: fills a prefix of `buf` and returns its
// length, 0 at the end. A failure ends the transfer before anything more is
// sent, and round_trip returns that error as it is.
using BodySource = std::function<Result<std::size_t>(std::span<char> buf)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body is read from here while it is sent, in pieces of the
  // transport's buffer size, and `body` is ignored. `body_size` is its length
  // (the source must give exactly that many bytes), or -1 for an unknown length,
  // sent with chunked transfer coding. A streamed body is read once: a request
  // that carries one cannot be sent again.
  BodySource body_source;
  std::int64_t body_size = -1;
  // When set, called once the response's head is in; see HeadSink.
  HeadSink on_head;
  // When set, the response body goes here as it arrives (a watch stream) and
  // Response::body stays empty.
  BodySink on_body;
  // When not 0, the most body bytes, counted as decoded (after any Content-Encoding),
  // that the caller takes: the transfer stops at the first byte past it and fails
  // with body_limit_error().
  std::size_t max_body = 0;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  // The first value of the header `name` (compared without case), or empty.
  std::string_view header(std::string_view name) const;
};

// The first value of `name` in `headers`, compared without case, or empty.
std::string_view find_header(const Headers& headers, std::string_view name);
// Sets `name` to `value`, replacing every earlier value of it.
void set_header(Headers& headers, std::string name, std::string value);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `request` and reads the response; an answer of any status is a
  // success. Fails with kDeadlineExceeded when the context's deadline or one of
  // the transport's own time-outs passes, kCancelled when its stop token fires, kUnavailable when
  // the server cannot be reached, refuses TLS or closes the connection early. Safe to call from
  // several threads at once.
  virtual Result<Response> round_trip(const Ctx& ctx, const Request& request) = 0;
};

// `url` as messages and logs show it: its user information hidden, the password
// replaced by "xxxxx" as Go's URL.Redacted writes it and a lone user name (often a
// token) too. A URL that does not parse loses its user information the same way.
std::string shown_url(std::string_view url);

// The error of a response body that grew past `request.max_body`, coded
// kFailedPrecondition: "<method> <url>: the response body is larger than N bytes".
Error body_limit_error(const Request& request);

// Percent-encodes `s` for use inside a query parameter or a path segment.
std::string escape(std::string_view s);

}  // namespace velmora::http
