#pragma once

// Key presses from a terminal: raw mode while a program reads them, the bytes
// of one read decoded into named keys, and a reader that delivers them from a
// thread of its own.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <termios.h>

namespace velmora::term {

// One key press, by name: the character itself for printable text ("q", "é"),
// "ctrl+" and the letter for control bytes ("ctrl+c"), "alt+" and the key for
// a key pressed with Alt (Escape then the key), and "esc", "enter", "tab",
// "backspace", "up", "down", "right", "left", "home", "end", "delete",
// "pgup", "pgdown". A sequence it does not know is "unknown".
struct KeyMsg {
  std::string name;
  friend bool operator==(const KeyMsg&, const KeyMsg&) = default;
};

// The keys in `bytes`, what one read from a terminal gave, in order. An Escape
// byte at the end of a read is the Escape key by itself.
std::vector<KeyMsg> decode_keys(std::string_view bytes);

// Raw input on the terminal behind `fd` for as long as this lives: no echo, no
// line editing, and no signals from keys (ctrl+c arrives as a key). Output
// processing is left on, so other writers' line breaks still work. A `fd` that
// is not a terminal is left alone. Thread-safe.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode() { restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Whether the terminal is in raw mode now.
  bool active() const;
  // Puts the terminal back as it was; later calls do nothing.
  void restore();

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  bool active_ = false;
  termios saved_{};
};

// Reads `fd` on a thread of its own and hands each key to `on_key`, until
// stop() or the end of the input (a read error counts as the end). `on_key`
// may block; stop() waits for it to return.
class KeyReader {
 public:
  KeyReader(int fd, std::function<void(const KeyMsg&)> on_key);
  ~KeyReader() { stop(); }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  void stop();

 private:
  int fd_;
  std::function<void(const KeyMsg&)> on_key_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread reader_;
};

}  // namespace velmora::term
