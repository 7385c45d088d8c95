#include "platform/http/http.h"

#include <cctype>

#include "platform/url/url.h"

namespace velmora::http {
namespace {

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) return v;
  }
  return {};
}

void set_header(Headers& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equal_fold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string shown_url(std::string_view raw) {
  if (auto u = url::parse(raw); u && u->scheme.size() > 0) {
    if (u->user && !u->user->password) u->user = url::UserInfo{.username = "xxxxx"};
    return u->redacted();
  }
  const auto scheme = raw.find("://");
  if (scheme == std::string_view::npos) return std::string(raw);
  const std::string_view rest = raw.substr(scheme + 3);
  const auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, scheme + 3)) + "xxxxx" + std::string(rest.substr(at));
}

Error body_limit_error(const Request& request) {
  return Error(Code::kFailedPrecondition, request.method + " " + shown_url(request.url) +
                                              ": the response body is larger than " +
                                              std::to_string(request.max_body) + " bytes");
}

std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace velmora::http
