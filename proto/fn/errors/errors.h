#pragma once

// The error helper that the function protocol's support code reports through.

#include <fmt/format.h>

#include <expected>
#include <utility>

#include "platform/errors/error.h"

namespace velmora::proto::fn::errors {

// A failed result becomes "<the formatted message>: <its error's text>", with
// that error reachable as the cause and its code kept; a success passes
// through unchanged, whatever the message. The message is formatted only for
// a failure.
template <class T, class... Args>
Result<T> with_messagef(Result<T> r, fmt::format_string<Args...> format, Args&&... args) {
  if (r) return r;
  return std::unexpected(
      Error::wrap(std::move(r).error(), fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace velmora::proto::fn::errors
