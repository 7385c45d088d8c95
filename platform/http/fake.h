#pragma once

// An in-memory transport: a handler answers every request, nothing touches the
// network. Requests are recorded so tests can look at what was sent. A streamed
// body is handed to the request's sink line by line, as a server writes a watch.
// A request body from a source is read whole, in pieces of kSourcePiece bytes,
// before the handler sees it in `body`.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/http/http.h"

namespace velmora::http {

class FakeTransport final : public Transport {
 public:
  using Handler = std::function<Result<Response>(const Request&)>;
  static constexpr std::size_t kSourcePiece = 64 << 10;

  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  // Fails as a real transport does when the context has already ended, else
  // answers with the handler. A failing body source fails the request before
  // the handler runs, with the source's error.
  Result<Response> round_trip(const Ctx& ctx, const Request& request) override;

  // The requests seen so far, without their sinks, streamed bodies read into `body`.
  std::vector<Request> requests() const;

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Request> seen_;
};

}  // namespace velmora::http
