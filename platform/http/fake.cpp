#include "platform/http/fake.h"

namespace velmora::http {

Result<Response> FakeTransport::round_trip(const Ctx& ctx, const Request& request) {
  const std::string what = request.method + " " + shown_url(request.url);
  if (ctx.cancelled()) return fail(Code::kCancelled, what + ": context canceled");
  if (ctx.expired()) return fail(Code::kDeadlineExceeded, what + ": context deadline exceeded");
  {
    std::lock_guard lock(mu_);
    Request copy = request;
    copy.on_body = nullptr;
    copy.on_head = nullptr;
    seen_.push_back(std::move(copy));
  }
  auto response = handler_(request);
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
