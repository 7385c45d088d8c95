#include "platform/url/redact.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/text/text.h"

namespace velmora::url {
namespace {

// Where the next URL at or after `from` starts (after its "://") and ends.
struct Found {
  std::size_t start, end;
};

std::optional<Found> next_url(std::string_view text, std::size_t from) {
  const std::size_t sep = text.find("://", from);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t start = sep + 3;
  const std::size_t end = text.find_first_of(" \t\n\v\f\r\"<>", start);
  return Found{start, end == std::string_view::npos ? text.size() : end};
}

// An edit of one URL (its text after "://"): what replaces its first
// `consumed` bytes. The scan for further URLs resumes after those bytes.
struct Edit {
  std::string text;
  std::size_t consumed = 0;
};

std::string edit_urls(std::string_view text,
                      const std::function<Edit(std::string_view url)>& edit) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (const auto found = next_url(text, pos)) {
    const auto [start, end] = *found;
    Edit e = edit(text.substr(start, end - start));
    out.append(text.substr(pos, start - pos));
    out += e.text;
    pos = start + e.consumed;
  }
  out.append(text.substr(pos));
  return out;
}

// `query` with the values of the `secret` parameters replaced.
std::string redact_query(std::string_view query, std::span<const std::string_view> secret) {
  std::string out;
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view kv = query.substr(0, amp);
    const std::size_t eq = kv.find('=');
    if (!first) out += '&';
    first = false;
    const std::string key = text::ascii_lower(kv.substr(0, eq));
    if (eq != std::string_view::npos &&
        std::find(secret.begin(), secret.end(), key) != secret.end()) {
      out.append(kv.substr(0, eq));
      out += "=REDACTED";
    } else {
      out.append(kv);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

// User information goes first, URL by URL, resuming right after each
// authority so that a URL quoted in another's query ("?next=https://u:p@h/")
// is found as well; then the secret parameters, a whole URL at a time.
std::string redact_urls(std::string_view text, const Redaction& how) {
  std::string out = edit_urls(text, [&](std::string_view url) {
    const std::size_t at = url.substr(0, url.find_first_of("/?#")).rfind('@');
    if (at == std::string_view::npos) return Edit{};
    return Edit{.text = std::string(how.user_info), .consumed = at + 1};
  });
  if (how.secret_params.empty()) return out;
  return edit_urls(out, [&](std::string_view url) {
    const std::size_t q = url.find('?');
    if (q == std::string_view::npos) return Edit{.text = std::string(url), .consumed = url.size()};
    return Edit{.text = std::string(url.substr(0, q + 1)) +
                        redact_query(url.substr(q + 1), how.secret_params),
                .consumed = url.size()};
  });
}

}  // namespace velmora::url
