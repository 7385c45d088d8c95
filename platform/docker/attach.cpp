/*
 * Opens a raw stream to a container and carries its input and output. hijack() dials the endpoint,
 * sends the request head and reads to the end of the response head; on status 101 or 200 the
 * connection passes to a ConnAttachment, along with any stream bytes already read. Its exchange()
 * then alternates between draining output through a Demuxer and offering input, until the stream
 * ends. When nothing can move, wait_ready() sleeps briefly so that the context is checked again.
 */
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/docker/internal.h"
#include "platform/docker/stream.h"

namespace velmora::docker::internal {
namespace {

using namespace std::chrono_literals;

Error step_error(AttachStep step, Error e) {
  return std::move(e).with_payload(std::make_shared<AttachFailure>(step));
}

// The context's end as an error, or nothing while it runs.
std::optional<Error> ended(const Ctx& ctx, std::string_view what) {
  if (ctx.cancelled()) return Error(Code::kCancelled, std::string(what) + ": context canceled");
  if (ctx.expired())
    return Error(Code::kDeadlineExceeded, std::string(what) + ": context deadline exceeded");
  return std::nullopt;
}

// Waits for `events` on the connection for a short slice, so that the context
// is looked at again soon.
void wait_ready(const Ctx& ctx, const http::Conn& conn, short events) {
  // poll() does not watch the stop token, so the slice bounds how late a stop request is noticed.
  auto slice = 100ms;
  if (ctx.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - std::chrono::steady_clock::now());
    // With 30 ms left the wait is 30 ms; a deadline already past gives 0, since a negative timeout
    // would make poll() wait without limit.
    slice = std::clamp(left, 0ms, slice);
  }
  pollfd p{.fd = conn.fd(), .events = events, .revents = 0};
  (void)::poll(&p, 1, static_cast<int>(slice.count()));
}

Result<void> send_all(const Ctx& ctx, http::Conn& conn, std::string_view data,
                      std::string_view what) {
  while (!data.empty()) {
    if (auto e = ended(ctx, what)) return std::unexpected(*e);
    auto n = conn.send_some(data);
    if (!n) return wrap(std::move(n).error(), std::string(what));
    data.remove_prefix(*n);
    // Nothing was taken, so the socket has no room for now; waiting here keeps the loop from
    // spinning.
    if (*n == 0) wait_ready(ctx, conn, POLLOUT);
  }
  return {};
}

class ConnAttachment final : public Attachment {
 public:
  ConnAttachment(std::unique_ptr<http::Conn> conn, std::string rest)
      : conn_(std::move(conn)), rest_(std::move(rest)) {}

  Result<void> exchange(const Ctx& ctx, std::optional<std::string_view> input, io::Writer& out,
                        io::Writer& err) override {
    Demuxer demux(out, err);
    // These bytes arrived before anything still in the socket, so they are fed first to keep the
    // stream in order.
    if (auto r = demux.feed(rest_); !r)
      return std::unexpected(step_error(AttachStep::kRead, r.error()));
    rest_.clear();
    std::string_view left = input.value_or(std::string_view());
    // Empty input still counts as feeding, so the write side is closed at once; no input leaves it
    // open.
    bool feeding = input.has_value();
    char buf[64 * 1024];
    for (;;) {
      if (auto e = ended(ctx, feeding ? "writing to the container" : "reading from the container"))
        return std::unexpected(step_error(feeding ? AttachStep::kWrite : AttachStep::kRead, *e));
      // Output first: whatever the container has written is taken before more
      // input is offered, so neither side waits on the other.
      bool progressed = false;
      for (;;) {
        auto n = conn_->recv_some(buf);
        if (!n) return std::unexpected(step_error(AttachStep::kRead, n.error()));
        // No value means nothing is ready yet, while a value of 0 is the end of the stream.
        if (!*n) break;
        if (**n == 0) {
          auto r = demux.finish();
          if (!r) return std::unexpected(step_error(AttachStep::kRead, r.error()));
          return {};
        }
        progressed = true;
        auto r = demux.feed(std::string_view(buf, **n));
        if (!r) return std::unexpected(step_error(AttachStep::kRead, r.error()));
      }
      if (feeding && !left.empty()) {
        // At most 1 MiB is offered at a time, so output is drained between the pieces of a large
        // input.
        auto n = conn_->send_some(left.substr(0, 1 << 20));
        if (!n) {
          // The daemon closed its side: the container no longer reads. Its exit
          // status, not this write, tells how the run went.
          feeding = false;
        } else {
          left.remove_prefix(*n);
          progressed = progressed || *n > 0;
        }
      }
      // Closing only the write side signals the end of input while output can still be read. A
      // failed send has already cleared `feeding`, so this step is skipped then.
      if (feeding && left.empty()) {
        feeding = false;
        if (auto r = conn_->shutdown_write(); !r)
          return std::unexpected(step_error(AttachStep::kCloseWrite, r.error()));
      }
      // POLLOUT is asked for only while input is left: a writable socket would otherwise end each
      // wait at once and turn the loop into a spin.
      if (!progressed) wait_ready(ctx, *conn_, feeding ? POLLIN | POLLOUT : POLLIN);
    }
  }

 private:
  std::unique_ptr<http::Conn> conn_;
  std::string rest_;  // stream bytes that came with the response head
};

}  // namespace

Result<std::unique_ptr<Attachment>> hijack(const Ctx& ctx, const Endpoint& endpoint,
                                           const http::TLSConfig& tls,
                                           const std::string& request_head) {
  http::CurlOptions options{.unix_socket = endpoint.unix_socket};
  if (endpoint.tls) options.tls = tls;
  auto conn = http::dial(ctx, options, endpoint.base_url + "/");
  if (!conn) return std::unexpected(std::move(conn).error());
  auto sent = send_all(ctx, **conn, request_head, "attach: sending the request");
  if (!sent) return std::unexpected(std::move(sent).error());
  std::string got;
  char buf[4096];
  std::size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    if (got.size() > 64 * 1024) return fail(Code::kDataLoss, "attach: response head too long");
    if (auto e = ended(ctx, "attach: reading the response")) return std::unexpected(*e);
    auto n = (*conn)->recv_some(buf);
    if (!n) return wrap(std::move(n).error(), "attach: reading the response");
    if (!*n) {
      wait_ready(ctx, **conn, POLLIN);
      continue;
    }
    if (**n == 0) return fail(Code::kUnavailable, "attach: connection closed before the response");
    got.append(buf, **n);
  }
  // "HTTP/1.1 101 UPGRADED" or, from some daemons, "HTTP/1.1 200 OK".
  int status = 0;
  // In "HTTP/1.1 101 UPGRADED" the first blank is at index 8, so atoi() reads from "101" and stops
  // at the next blank. Without the "HTTP/" prefix the status stays 0 and is refused below.
  if (got.size() > 12 && got.starts_with("HTTP/"))
    status = std::atoi(got.c_str() + got.find(' ') + 1);
  // What follows the four bytes of the blank line is the start of the stream or, on a refusal, of
  // the error body.
  std::string rest = got.substr(end + 4);
  if (status != 101 && status != 200) return std::unexpected(daemon_error(status, rest));
  return std::unique_ptr<Attachment>(
      std::make_unique<ConnAttachment>(std::move(*conn), std::move(rest)));
}

}  // namespace velmora::docker::internal
