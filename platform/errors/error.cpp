#include "platform/errors/error.h"

#include <algorithm>

namespace velmora::errors {

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
// A chain of causes, which can be as deep as the input whose nesting each
// level names, is let go link by link: the plain destruction of a cause inside
// a cause would recurse once per link.
Error::~Error() {
  std::shared_ptr<Error> next = std::move(cause_);
  while (next && next.use_count() == 1) {
    std::shared_ptr<Error> after = std::move(next->cause_);
    next = std::move(after);
  }
}

Error Error::wrap(Error cause, std::string context) {
  Error e(cause.code(), std::move(context));
  e.kind_ = Kind::kWrap;
  e.cause_ = std::make_shared<Error>(std::move(cause));
  return e;
}

Error Error::formatted(Code code, std::string text, std::vector<Error> causes) {
  Error e(code, std::move(text));
  e.kind_ = Kind::kFormatted;
  if (causes.size() == 1) {
    e.cause_ = std::make_shared<Error>(std::move(causes.front()));
  } else {
    e.errors_ = std::move(causes);
  }
  return e;
}

Error Error::join(std::vector<Error> errors) {
  Code code = errors.empty() ? Code::kUnknown : errors.front().code();
  Error e(code, "");
  e.kind_ = Kind::kJoined;
  e.errors_ = std::move(errors);
  return e;
}

Error Error::aggregate(std::vector<Error> errors) {
  Error e = join(std::move(errors));
  e.kind_ = Kind::kAggregate;
  return e;
}

Error Error::with_exit_status(int status) && {
  exit_status_ = status;
  return std::move(*this);
}

Error Error::with_payload(std::shared_ptr<const Payload> payload) && {
  payload_ = std::move(payload);
  return std::move(*this);
}

void Error::collect_texts(std::vector<std::string>& out) const {
  for (const Error& e : errors_) {
    if (e.kind_ == Kind::kAggregate) {
      e.collect_texts(out);
    } else {
      out.push_back(e.text());
    }
  }
}

std::string Error::text() const {
  if (kind_ == Kind::kWrap) {
    // Each context once, in one pass down the chain, rather than a copy of the
    // rest of the text for every link.
    std::string out;
    const Error* at = this;
    for (; at->kind_ == Kind::kWrap; at = at->cause_.get()) {
      out += at->message_;
      out += ": ";
    }
    return out + at->text();
  }
  switch (kind_) {
    case Kind::kPlain:
    case Kind::kFormatted:
    case Kind::kWrap:
      return message_;
    case Kind::kJoined:
    case Kind::kAggregate: {
      if (errors_.size() == 1) return errors_.front().text();
      std::vector<std::string> texts;
      collect_texts(texts);
      std::vector<std::string> kept;
      for (std::string& t : texts) {
        if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(std::move(t));
      }
      if (kept.size() == 1) return kept.front();
      std::string out = "[";
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += ", ";
        out += kept[i];
      }
      out += "]";
      return out;
    }
  }
  return message_;
}

const Error& cause(const Error& e) {
  const Error* at = &e;
  while (at->cause() != nullptr) at = at->cause();
  return *at;
}

int exit_status(const Error& e) {
  const Error* hit = find(e, [](const Error& x) { return x.exit_status().has_value(); });
  return hit ? *hit->exit_status() : 1;
}

}  // namespace velmora::errors
