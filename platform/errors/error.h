#pragma once

// Errors are values. An Error carries a code (for programs to branch on), a
// message (for people), and optionally what it wraps: one cause, or a list of
// errors it joins. Errors are immutable once built; copies share their causes,
// so they may be passed between threads freely.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::errors {

enum class Code {
  kUnknown,
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kUnauthenticated,
  kFailedPrecondition,
  kUnavailable,
  kDeadlineExceeded,
  kCancelled,
  kDataLoss,
  kUnimplemented,
  kInternal,
};

// Extra data an error can carry for a caller further up, found again with
// find_payload<T>() (for example the parse context of a command-line error).
class Payload {
 public:
  virtual ~Payload() = default;
};

class Error {
 public:
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  // Out of line: every result type holds an error, and the members' copies,
  // moves and destruction are then compiled once rather than in every source.
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;
  ~Error();

  Code code() const { return code_; }
  // The message of this error alone, without what it wraps.
  const std::string& message() const { return message_; }
  // The full text: "message: cause's text" for a wrapping error, the joined text for a
  // joined error, the message otherwise.
  std::string text() const;

  // The single wrapped error, or null (joined errors have none).
  const Error* cause() const { return cause_.get(); }
  // The errors a joined or multi-cause error holds, in order.
  const std::vector<Error>& errors() const { return errors_; }
  bool is_joined() const { return kind_ == Kind::kJoined || kind_ == Kind::kAggregate; }

  // The exit status this error asks the process to end with, if it carries one
  // (a failed child process, a command-line error).
  std::optional<int> exit_status() const { return exit_status_; }
  const Payload* payload() const { return payload_.get(); }

  Error with_exit_status(int status) &&;
  Error with_payload(std::shared_ptr<const Payload> payload) &&;

  // "context: cause", keeping the cause's code.
  static Error wrap(Error cause, std::string context);
  // An error whose text is `text` as given but that still wraps `causes` for chain
  // searches: what a format with one or more "%w" verbs builds.
  static Error formatted(Code code, std::string text, std::vector<Error> causes);
  // A joined error. Its text is the one distinct text of its errors, or
  // "[a, b, ...]" over the distinct texts; an aggregate among them is walked in place.
  static Error join(std::vector<Error> errors);
  // The object model's error aggregate: the same text, but a join flattens it.
  static Error aggregate(std::vector<Error> errors);

 private:
  enum class Kind { kPlain, kWrap, kFormatted, kJoined, kAggregate };
  void collect_texts(std::vector<std::string>& out) const;

  Kind kind_ = Kind::kPlain;
  Code code_;
  std::string message_;
  std::shared_ptr<Error> cause_;  // never changed once set, but by the destructor
  std::vector<Error> errors_;
  std::optional<int> exit_status_;
  std::shared_ptr<const Payload> payload_;
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(Code code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(Code::kUnknown, std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> wrap(Error e, std::string context) {
  return std::unexpected(Error::wrap(std::move(e), std::move(context)));
}
// Wraps the error of a failed result and passes a success through unchanged, so a
// step's result can be returned wrapped without testing it first.
template <class T>
[[nodiscard]] Result<T> with_message(Result<T> r, std::string context) {
  if (r) return r;
  return std::unexpected(Error::wrap(std::move(r).error(), std::move(context)));
}

// The innermost single cause: follows cause() while there is one. A joined error is
// returned as it is.
const Error& cause(const Error& e);

// Walks the chain depth first (the error, its cause or its joined errors in order,
// and so on) and returns the first error `pred` accepts, or null.
template <class Pred>
const Error* find(const Error& e, Pred&& pred) {
  for (const Error* at = &e;;) {
    if (pred(*at)) return at;
    const Error* c = at->cause();
    // A chain of wrapped errors, as deep as the input it tells of, is followed
    // without recursion.
    if (c && at->errors().empty()) {
      at = c;
      continue;
    }
    if (c) {
      if (const Error* hit = find(*c, pred)) return hit;
    }
    for (const Error& j : at->errors()) {
      if (const Error* hit = find(j, pred)) return hit;
    }
    return nullptr;
  }
}

// The first payload of type T in the chain, or null.
template <class T>
const T* find_payload(const Error& e) {
  const T* found = nullptr;
  find(e, [&](const Error& x) {
    if (auto* p = dynamic_cast<const T*>(x.payload())) found = p;
    return found != nullptr;
  });
  return found;
}

// The first exit status carried in the chain, else 1.
int exit_status(const Error& e);

}  // namespace velmora::errors

namespace velmora {
using errors::Code;
using errors::Error;
using errors::Result;
using errors::fail;
using errors::wrap;
}  // namespace velmora
