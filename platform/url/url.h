#pragma once

// URLs as Go's net/url reads and writes them: parse() and to_string() round-trip
// the same texts, with the same errors, so that URLs shown to users match what
// other tools of this kind print.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::url {

struct UserInfo {
  std::string username;
  std::optional<std::string> password;
};

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "x@y" of "mailto:x@y"
  std::optional<UserInfo> user;
  std::string host;          // "host" or "host:port", unescaped
  std::string path;          // unescaped
  std::string raw_path;      // the escaped path as given, when it differs from escape(path)
  bool omit_host = false;    // "file:/x" stays without "//"
  bool force_query = false;  // a trailing "?" with no query
  std::string raw_query;
  std::string fragment;  // unescaped
  std::string raw_fragment;

  // The URL's text (url.URL.String).
  std::string to_string() const;
  // The text with the password, when there is one, replaced by "xxxxx".
  std::string redacted() const;
  // The path as written in the URL's text.
  std::string escaped_path() const;
  // A copy whose path has `elems` appended, one "/" between segments, cleaned of
  // "." and ".." (url.URL.JoinPath). A trailing "/" of the last element stays.
  Url join_path(const std::vector<std::string>& elems) const;
  // `ref` resolved against this URL as the base, as RFC 3986 section 5.2 and Go's
  // URL.ResolveReference do it: a redirect's Location, a link in a page. Dot
  // segments of the result's path are removed.
  Url resolve_reference(const Url& ref) const;
};

// Parses an absolute or relative URL. Fails kInvalidArgument with Go's text:
// `parse "TEXT": REASON`.
Result<Url> parse(std::string_view raw);

}  // namespace velmora::url
