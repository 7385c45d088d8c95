/*
 * A bounded blocking queue whose handles work on one shared State under its mutex. Senders wait
 * for room and receivers for an event on the same condition variable, so a change to the queue or
 * the closed flag wakes all waiters, and each tests its own condition again.
 */
#include "internal/async/event.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace velmora::async {

struct EventChannel::State {
  explicit State(std::size_t c) : capacity(c) {}
  std::size_t capacity;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Event> events;
  bool closed = false;
};

// With a capacity of 0 the room test could not hold and a send would wait until close, hence the
// minimum of 1.
EventChannel::EventChannel(std::size_t capacity)
    : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}

void EventChannel::send_event(std::string text, EventStatus status) const {
  send(Event{.text = std::move(text), .status = std::move(status)});
}

void EventChannel::send(Event event) const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->changed.wait(
      lock, [&] { return state_->closed || state_->events.size() < state_->capacity; });
  // A send after the operation returned is dropped: the reader has gone.
  if (state_->closed) return;
  state_->events.push_back(std::move(event));
  state_->changed.notify_all();
}

std::optional<Event> EventChannel::receive() const {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->closed || !state_->events.empty(); });
  // The wait ended with nothing queued, so the channel must be closed; events queued before the
  // close come out first.
  if (state_->events.empty()) return std::nullopt;
  Event e = std::move(state_->events.front());
  state_->events.pop_front();
  state_->changed.notify_all();
  return e;
}

void EventChannel::close() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->changed.notify_all();
}

}  // namespace velmora::async
