#include "platform/url/redact.h"

#include <algorithm>
#include <optional>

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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The scan resumes right after each authority, so that a URL quoted in the
// query of another ("?next=https://u:p@host/") is found as well.
std::string redact_user_info(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (const auto found = next_url(text, pos)) {
    const auto [start, end] = *found;
    const std::string_view url = text.substr(start, end - start);
    const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at == std::string_view::npos) {
      pos = start;
    } else {
      out.append(replacement);
      pos = start + at + 1;
    }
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
    const std::string key = lower(kv.substr(0, eq));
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

std::string redact_secret_params(std::string_view text, std::span<const std::string_view> secret) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (const auto found = next_url(text, pos)) {
    const auto [start, end] = *found;
    const std::string_view url = text.substr(start, end - start);
    const std::size_t q = url.find('?');
    out.append(text.substr(pos, start - pos));
    out.append(url.substr(0, q));
    if (q != std::string_view::npos) {
      out += '?';
      out += redact_query(url.substr(q + 1), secret);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_urls(std::string_view text, const Redaction& how) {
  std::string out = redact_user_info(text, how.user_info);
  if (how.secret_params.empty()) return out;
  return redact_secret_params(out, how.secret_params);
}

}  // namespace velmora::url
