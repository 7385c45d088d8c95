#include "platform/http/fake.h"

namespace velmora::http {

Result<Response> FakeTransport::round_trip(const Ctx& ctx, const Request& request) {
  const std::string what = request.method + " " + shown_url(request.url);
  if (ctx.cancelled()) return fail(Code::kCancelled, what + ": context canceled");
  if (ctx.expired()) return fail(Code::kDeadlineExceeded, what + ": context deadline exceeded");
  // A streamed body is read here, as a real transport would send it, and the
  // handler sees it whole in `body`.
  Request sent = request;
  if (request.body_source) {
    sent.body.clear();
    sent.body_source = nullptr;
    std::string piece(kSourcePiece, '\0');
    while (true) {
      auto n = request.body_source(piece);
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) break;
      sent.body.append(piece.data(), *n);
    }
    if (request.body_size >= 0 && sent.body.size() != static_cast<std::size_t>(request.body_size))
      return fail(Code::kUnavailable, what + ": the body source gave " +
                                          std::to_string(sent.body.size()) + " bytes, not " +
                                          std::to_string(request.body_size));
  }
  {
    std::lock_guard lock(mu_);
    Request copy = sent;
    copy.on_body = nullptr;
    copy.on_head = nullptr;
    seen_.push_back(std::move(copy));
  }
  auto response = handler_(sent);
  if (response && request.on_head && !request.on_head(response->status, response->headers)) {
    response->body.clear();
    return response;
  }
  if (response && request.max_body != 0 && response->body.size() > request.max_body) {
    return std::unexpected(body_limit_error(request));
  }
  if (!response || !request.on_body) return response;
  std::string_view body = response->body;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::size_t n = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!request.on_body(body.substr(0, n))) break;
    body.remove_prefix(n);
  }
  response->body.clear();
  return response;
}

std::vector<Request> FakeTransport::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

}  // namespace velmora::http
