/*
 * Keeps a terminal display of a resource tree current while a watch reports changes to its root. A
 * thread owned by WatchEvents queues the type of each reported event, and Producer::run() waits on
 * that queue with the next tick as its deadline. A tick or a change then fetches the root,
 * rebuilds and renders the tree, and sends the text to TreeModel if it differs. The watch thread
 * and next() share the queue, the closed flag and the error under one mutex.
 */
#include "internal/trace/watch.h"

#include "platform/io/io.h"
#include "platform/kubeclient/status.h"
#include "platform/term/input.h"

namespace velmora::internal::trace {

using ::velmora::internal::resource::Resource;

namespace {
constexpr std::chrono::seconds kRewatchPause{1};
}  // namespace

term::Command TreeModel::update(const term::Msg& msg) {
  if (const auto* m = std::any_cast<TreeUpdateMsg>(&msg)) {
    rendered_ = m->rendered;
  } else if (const auto* e = std::any_cast<TreeErrMsg>(&msg)) {
    err_ = e->err;
    return term::Command::quit();
  } else if (msg.type() == typeid(TreeQuitMsg)) {
    return term::Command::quit();
  } else if (const auto* k = std::any_cast<term::KeyMsg>(&msg)) {
    if (k->name == "q" || k->name == "esc" || k->name == "ctrl+c") return term::Command::quit();
  }
  return {};
}

std::string TreeModel::view() {
  if (err_) return "error: " + err_->text() + "\n";
  return rendered_;
}

Result<std::unique_ptr<WatchEvents>> WatchEvents::start(kubeclient::Client& kube,
                                                        const kube::GroupVersionKind& gvk,
                                                        const kubeclient::ListOptions& options,
                                                        std::chrono::milliseconds grace) {
  std::unique_ptr<WatchEvents> w(new WatchEvents());
  WatchEvents* self = w.get();
  // The thread outlives this call, so it copies gvk and options; kube is held by reference and
  // must outlive the WatchEvents. The raw pointer stays good because handing on the unique_ptr
  // does not move the object.
  self->thread_ = std::thread([self, &kube, gvk, options] {
    const Ctx ctx{.stop = self->stop_.get_token()};
    for (;;) {
      auto done = kube.watch(ctx, gvk, options, [self](const kubeclient::WatchEvent& e) {
        std::lock_guard lock(self->mu_);
        self->events_.push_back(e.type);
        self->cv_.notify_all();
        return !self->stop_.stop_requested();
      });
      // The mutex is taken only after watch() has returned, because the callback above locks it
      // for each event.
      std::unique_lock lock(self->mu_);
      if (!done && !self->stop_.stop_requested() &&
          kubeclient::is_watch_error_event(done.error())) {
        // The server ended the watch with an error event (its history moved
        // past the watch): it counts as an event, and the watch starts again
        // from the current state, after a pause so that a server that keeps
        // doing so is not asked without end.
        self->events_.push_back("ERROR");
        self->cv_.notify_all();
        // The predicate is constantly false, so a notification cannot cut the pause short; it ends
        // when the time runs out or a stop is requested. The wait releases the mutex, which lets
        // next() hand out the ERROR event meanwhile.
        self->cv_.wait_for(lock, ctx.stop, kRewatchPause, [] { return false; });
        if (self->stop_.stop_requested()) break;
        continue;
      }
      if (!done && !self->stop_.stop_requested()) self->error_ = std::move(done).error();
      break;
    }
    std::lock_guard lock(self->mu_);
    self->closed_ = true;
    self->cv_.notify_all();
  });
  // The client's watch returns only when the stream ends, so whether it
  // started shows in its first event (the current object, as ADDED) or its end.
  std::unique_lock lock(self->mu_);
  self->cv_.wait_for(lock, grace, [self] { return !self->events_.empty() || self->closed_; });
  if (self->events_.empty() && self->error_) {
    Error e = *self->error_;
    lock.unlock();
    return std::unexpected(std::move(e));
  }
  lock.unlock();
  return w;
}

WatchEvents::~WatchEvents() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

WatchEvents::Next WatchEvents::next(std::chrono::steady_clock::time_point until,
                                    std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, until, [this] { return !events_.empty() || closed_; });
  // Queued events go out before the end of the stream: DELETED followed by a close gives kEvent
  // now and kClosed on the next call.
  if (!events_.empty()) {
    Next n{.kind = Next::Kind::kEvent};
    for (const std::string& type : events_) {
      // ADDED, DELETED, MODIFIED fold to DELETED, while ADDED, MODIFIED fold to MODIFIED.
      if (n.type != "DELETED") n.type = type;
    }
    events_.clear();
    return n;
  }
  if (closed_) return {.kind = Next::Kind::kClosed, .error = error_};
  return {};
}

Result<std::string> render_tree_to_string(printer::Printer& printer,
                                          const Resource& tree) {
  std::string text;
  io::StringWriter out(text);
  if (auto r = printer.print(out, tree); !r) return std::unexpected(std::move(r).error());
  return text;
}

Result<bool> Producer::update(const Ctx& ctx) {
  ::velmora::internal::resource::Client wrapped(*o_.kube);
  Resource node = ::velmora::internal::resource::get_resource(ctx, wrapped, o_.root);
  if (node.error) {
    if (kubeclient::is_not_found(*node.error)) {
      o_.logger->debug("Resource deleted, stopping watch");
      o_.send(TreeQuitMsg{});
      return false;
    }
    return std::unexpected(std::move(*node.error));
  }
  auto tree = o_.build_tree(ctx, std::move(node));
  if (!tree) return std::unexpected(std::move(tree).error());
  if (o_.logger->enabled()) {
    o_.logger->debug("Got resource tree",
                     {{"root", ::velmora::internal::resource::to_json(*tree)}});
  }
  auto text = render_tree_to_string(*o_.printer, *tree);
  if (!text) return std::unexpected(std::move(text).error());
  if (*text != last_) {
    // last_ is copied before the text is moved into the message. It starts empty, so an empty
    // first rendering sends nothing.
    last_ = *text;
    o_.send(TreeUpdateMsg{std::move(*text)});
  }
  return true;
}

void Producer::handle_producer_error(Error err) {
  // update() handles a missing root itself; a not-found error it returns comes from a later step,
  // such as building the tree, and also ends the display quietly.
  if (kubeclient::is_not_found(err)) {
    o_.send(TreeQuitMsg{});
    return;
  }
  o_.send(TreeErrMsg{Error::wrap(std::move(err), "cannot get requested resource")});
}

void Producer::run(const Ctx& ctx, WatchEvents& events) {
  // Runs one refresh; false when the producer is done.
  auto refresh = [&] {
    auto r = update(ctx);
    // Cancellation is tested before the result, so an error caused by a cancelled fetch is not
    // sent to the display.
    if (ctx.cancelled()) return false;  // the display has ended
    if (!r) {
      handle_producer_error(std::move(r).error());
      return false;
    }
    return *r;
  };
  auto next_tick = std::chrono::steady_clock::now() + o_.tick;
  if (!refresh()) return;
  for (;;) {
    WatchEvents::Next n = events.next(next_tick, ctx.stop);
    // next() reports a requested stop as kTimeout, so it has to be told from a real tick here.
    if (ctx.cancelled()) return;
    switch (n.kind) {
      case WatchEvents::Next::Kind::kTimeout:
        // A ticker drops the ticks a slow refresh missed.
        next_tick += o_.tick;
        // With a 2 s tick due at 10 s and a wake-up at 15 s, 12 s is already past, so the next
        // tick is due at 17 s.
        if (const auto now = std::chrono::steady_clock::now(); next_tick <= now) {
          next_tick = now + o_.tick;
        }
        break;
      case WatchEvents::Next::Kind::kClosed:
        // A stream that ended, cleanly or broken off, ends the watch quietly.
        if (n.error)
          o_.logger->debug("Watch stream broke, stopping watch", {{"error", n.error->text()}});
        o_.send(TreeQuitMsg{});
        return;
      case WatchEvents::Next::Kind::kEvent:
        if (n.type == "DELETED") {
          o_.send(TreeQuitMsg{});
          return;
        }
        break;
    }
    if (!refresh()) return;
  }
}

}  // namespace velmora::internal::trace
