#pragma once

// Progress events: what a multi-step operation reports about its steps, and
// the channel it reports them on.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace velmora::async {

// A text type; the three values below are the ones the progress printer knows, any
// other is carried but ignored by it.
struct EventStatus {
  std::string text;
  friend bool operator==(const EventStatus&, const EventStatus&) = default;
};
inline const EventStatus kEventStatusStarted{"started"};
inline const EventStatus kEventStatusSuccess{"success"};
inline const EventStatus kEventStatusFailure{"failure"};

// One progress report. Events with the same text are the same step.
struct Event {
  std::string text;
  EventStatus status;
  friend bool operator==(const Event&, const Event&) = default;
};

// The room of the channel the progress printer hands out.
inline constexpr std::size_t kEventChannelCapacity = 10;

// A bounded channel of events: a cheap, copyable handle; copies share one channel. A
// default-constructed handle is absent: sending on it does nothing. Once closed, the
// channel drops what is sent (a sender that was waiting for room returns too) and
// `receive` drains what is left. Thread-safe.
class EventChannel {
 public:
  EventChannel() = default;
  // A channel with room for `capacity` events (at least 1).
  explicit EventChannel(std::size_t capacity);

  explicit operator bool() const { return state_ != nullptr; }

  // Sends an event with that text and status, waiting while the channel is full.
  void send_event(std::string text, EventStatus status) const;
  void send(Event event) const;
  // The next event, waiting for one; nullopt once the channel is closed and empty (and at
  // once on an absent channel).
  std::optional<Event> receive() const;
  // Closes the channel; further sends are dropped. Closing twice is harmless.
  void close() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::async
