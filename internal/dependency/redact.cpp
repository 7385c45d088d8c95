#include "internal/dependency/redact.h"

#include "platform/url/redact.h"

namespace velmora::internal::dependency {

std::string redact_user_info(std::string_view text) { return url::redact_urls(text, {}); }

Error redact_error(Error error) {
  std::string text = error.text();
  std::string redacted = redact_user_info(text);
  if (redacted == text) return error;
  return Error(error.code(), std::move(redacted));
}

}  // namespace velmora::internal::dependency
