/*
 * Splits URL text into scheme, host, opaque part, raw path and raw query, with errors worded like
 * those of Go's net/url. Both entry points share one parser, whose flag selects the request form
 * or the URL form. Helpers that can fail return the error text, with nullopt meaning success. The
 * host is stored decoded, while the path stays as written until escaped_path decides whether it
 * has to be encoded again.
 */
#include "platform/cel/url.h"

#include <optional>

#include "platform/gofmt/quote.h"

namespace velmora::cel {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex. Setting bit 0x20 lowers a letter, so 'B' becomes 'b' and
// gives 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

enum class Part { kHost, kPath };

// Whether `c` must be percent-encoded in the part.
bool must_escape(char c, Part part) {
  if (is_alpha(c) || is_digit(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    default:
      break;
  }
  if (part == Part::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        return true;
    }
  }
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

// Checks the percent-escapes (and, in a host, the characters) of `s`; the
// reason it is malformed, or nullopt.
std::optional<std::string> escape_error(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return "invalid URL escape " + gofmt::quote(s.substr(i, 3));
      }
      // A host may only escape bytes beyond ASCII, and the percent sign.
      if (part == Part::kHost && hex_value(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return "invalid URL escape " + gofmt::quote(s.substr(i, 3));
      }
      i += 3;
      continue;
    }
    if (part == Part::kHost && static_cast<unsigned char>(s[i]) < 0x80 && must_escape(s[i], part)) {
      return "invalid character " + gofmt::quote(s.substr(i, 1)) + " in host name";
    }
    ++i;
  }
  return std::nullopt;
}

// Relies on escape_error having passed the text, as hex_value does not check its digits.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Takes the colon along with the digits; a colon alone passes, and the size of the number is not
// checked.
bool valid_port(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// On success `out` holds the decoded host with its port still attached; on failure it is left as
// it was.
std::optional<std::string> parse_host(std::string_view host, std::string& out) {
  std::string_view colon_port;
  if (host.starts_with("[")) {
    // Colons inside brackets belong to the address, so the port is sought after the last ']':
    // [::1]:80 gives :80.
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    colon_port = host.substr(close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!valid_port(colon_port)) return "invalid port " + gofmt::quote(colon_port) + " after host";
  if (auto e = escape_error(host, Part::kHost)) return e;
  out = unescape(host);
  return std::nullopt;
}

// Lets '%' through, since parse checks the escapes afterwards, and '@', since the split is at the
// last one.
bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (is_alpha(c) || is_digit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// As a request URI (via_request) or as a URL with a fragment, which is
// dropped, and with "//host" read as an authority even without a scheme.
std::optional<std::string> parse(std::string_view s, bool via_request, RequestUri& u) {
  if (!via_request) s = s.substr(0, s.find('#'));
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "net/url: invalid control character in URL";
    }
  }
  if (s.empty() && via_request) return "empty url";
  if (s == "*") {
    u.raw_path = "*";
    return std::nullopt;
  }
  // A scheme is letters, then letters, digits, '+', '-' or '.', up to a colon.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      for (char k : s.substr(0, i)) u.scheme += static_cast<char>(is_alpha(k) ? (k | 0x20) : k);
      s.remove_prefix(i + 1);
    }
    // Another character, such as the '/' in /a:b, ends the search with no scheme; after a colon
    // the stop is needed because `s` has been shortened.
    break;
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (!s.starts_with("/")) {
    if (u.scheme.empty()) return "invalid URI for request";
    u.opaque = std::string(s);
    return std::nullopt;
  }
  if ((!u.scheme.empty() || (!via_request && !s.starts_with("///"))) && s.starts_with("//")) {
    s.remove_prefix(2);
    const auto slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    const auto at = authority.rfind('@');
    if (auto e = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1),
                            u.host)) {
      return e;
    }
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!valid_userinfo(userinfo)) return "net/url: invalid userinfo";
      // The user name and the password are unescaped each on its own.
      const auto colon = userinfo.find(':');
      if (auto e = escape_error(userinfo.substr(0, colon), Part::kPath)) return e;
      if (colon != std::string_view::npos) {
        if (auto e = escape_error(userinfo.substr(colon + 1), Part::kPath)) return e;
      }
    }
  }
  if (auto e = escape_error(s, Part::kPath)) return e;
  u.raw_path = std::string(s);
  return std::nullopt;
}

}  // namespace

std::variant<RequestUri, std::string> parse_request_uri(std::string_view text) {
  RequestUri u;
  if (auto e = parse(text, true, u)) return "parse " + gofmt::quote(text) + ": " + *e;
  return u;
}

// Text must pass the request form first, so a relative path such as a/b is refused; the second
// pass then drops the fragment and fills a fresh result.
std::variant<RequestUri, std::string> parse_url(std::string_view text) {
  auto checked = parse_request_uri(text);
  if (checked.index() != 0) return checked;
  RequestUri u;
  if (auto e = parse(text, false, u)) return "parse " + gofmt::quote(text) + ": " + *e;
  return u;
}

// Keeps the path as written when its characters allow it, so /a%2Fb stays as it is. Otherwise the
// path is decoded and encoded afresh: /a b%2Fc becomes /a%20b/c.
std::string escaped_path(const RequestUri& u) {
  bool valid = true;
  for (char c : u.raw_path) {
    switch (c) {
      // Some of these, such as '!', are accepted as written but encoded once the path is rebuilt:
      // /a!b stays, while /a b! becomes /a%20b%21.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (must_escape(c, Part::kPath)) valid = false;
    }
  }
  if (valid || u.raw_path == "*") return u.raw_path;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : unescape(u.raw_path)) {
    if (must_escape(c, Part::kPath)) {
      out += '%';
      // The cast stops a negative char from indexing outside the table: byte 0xC3 gives %C3.
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velmora::cel
