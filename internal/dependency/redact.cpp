#include "internal/dependency/redact.h"

namespace velmora::internal::dependency {

std::string redact_user_info(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    const std::size_t start = sep + 3;
    // The authority ends where the path, query or fragment begins, or where
    // the URL itself ends in running text.
    std::size_t end = start;
    while (end < text.size() && std::string_view("/?#\"' \t\r\n").find(text[end]) ==
                                    std::string_view::npos) {
      ++end;
    }
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    pos = at == std::string_view::npos ? start : start + at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

Error redact_error(Error error) {
  std::string text = error.text();
  std::string redacted = redact_user_info(text);
  if (redacted == text) return error;
  return Error(error.code(), std::move(redacted));
}

}  // namespace velmora::internal::dependency
