#pragma once

// Keeping credentials written into URLs out of texts shown to people: messages
// and logs that quote the URLs they were about.

#include <span>
#include <string>
#include <string_view>

namespace velmora::url {

struct Redaction {
  // Written in place of a URL's user information and its "@" ("user:pw@");
  // empty leaves the user information out.
  std::string_view user_info;
  // Query parameters, in lower case, whose values are replaced by "REDACTED";
  // a parameter's name matches in any case.
  std::span<const std::string_view> secret_params;
};

// `text` with every URL in it redacted as `how` says. A URL starts at "://"
// and runs to white space, a double quote or an angle bracket; its authority
// ends at the first "/", "?" or "#" and its user information at the last "@"
// of the authority. URLs nested in another URL's path or query lose their user
// information too. Everything else is kept byte for byte.
std::string redact_urls(std::string_view text, const Redaction& how);

}  // namespace velmora::url
