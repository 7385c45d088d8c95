#pragma once

// An in-memory transport: a handler answers every request, nothing touches the
// network. Requests are recorded so tests can look at what was sent. A streamed
// body is handed to the request's sink line by line, as a server writes a watch.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/http/http.h"

namespace velmora::http {

class FakeTransport final : public Transport {
 public:
  using Handler = std::function<Result<Response>(const Request&)>;
  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  // Fails as a real transport does when the context has already ended, else
  // answers with the handler.
  Result<Response> round_trip(const Ctx& ctx, const Request& request) override;

  // The requests seen so far, without their sinks.
  std::vector<Request> requests() const;

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Request> seen_;
};

}  // namespace velmora::http
