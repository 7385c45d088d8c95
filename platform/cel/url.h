#pragma once

// Request URIs as HTTP servers read them: an absolute URI ("https://h:8/p?q",
// "mailto:x@y") or an absolute path ("/p?q"), with no fragment split off; and
// URLs that are valid request URIs, read with their fragment dropped.

#include <string>
#include <string_view>
#include <variant>

namespace velmora::cel {

struct RequestUri {
  std::string scheme;     // lower case; empty for an absolute path
  std::string opaque;     // the rest of "scheme:rest" when rest is not rooted
  std::string host;       // unescaped authority host, with the port
  std::string raw_path;   // the path as written
  std::string raw_query;  // after the first '?'
};

// The parsed URI, or the error text in the form `parse "TEXT": REASON`.
std::variant<RequestUri, std::string> parse_request_uri(std::string_view text);

// A text that parse_request_uri() accepts, read as a URL: the fragment after
// '#' is dropped, and "//host/p" has the host "host". The error is
// parse_request_uri()'s.
std::variant<RequestUri, std::string> parse_url(std::string_view text);

// The path in escaped form: the text as written when it is a valid encoding,
// otherwise the unescaped path escaped again.
std::string escaped_path(const RequestUri& u);

}  // namespace velmora::cel
