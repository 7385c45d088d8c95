/*
 * Turns the bytes a terminal sends into named keys and hands them to a callback. RawMode makes the
 * terminal pass each byte on at once, unechoed and unchanged, and restore() puts the saved
 * settings back. KeyReader's thread waits on the terminal and on a pipe; it decodes each read on
 * its own through decode_keys, and a byte in the pipe, written by stop(), ends it.
 */
#include "platform/term/input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::term {
namespace {

// The name of one control byte (below 0x20, and DEL).
std::string control_name(unsigned char c) {
  switch (c) {
    case 0x00: return "ctrl+@";
    case 0x09: return "tab";
    case 0x0d: return "enter";
    case 0x1b: return "esc";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    case 0x7f: return "backspace";
    // Control bytes count from 1 for the letter a: 0x03 gives 'a' + 3 - 1, so "ctrl+c".
    default: return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  }
}

// The length of the UTF-8 sequence a leading byte starts; 1 for a stray byte.
std::size_t utf8_length(unsigned char c) {
  if (c >= 0xf0 && c < 0xf8) return 4;
  if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
  if (c >= 0xc0) return 2;
  return 1;
}

// The key of a CSI or SS3 sequence from its parameters and final byte.
std::string sequence_name(std::string_view params, char final) {
  // Parameters matter only for '~'. With a letter they are ignored, so ESC [1;5A is plain "up".
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case '~':
      if (params == "1" || params == "7") return "home";
      if (params == "4" || params == "8") return "end";
      if (params == "2") return "insert";
      if (params == "3") return "delete";
      if (params == "5") return "pgup";
      if (params == "6") return "pgdown";
      return "unknown";
    default: return "unknown";
  }
}

// One key from the front of `bytes`; returns its name and how many bytes it took.
std::pair<std::string, std::size_t> next_key(std::string_view bytes) {
  // `bytes` must not be empty. At least one byte is always taken, which is what ends the loop in
  // decode_keys.
  const auto c = static_cast<unsigned char>(bytes[0]);
  if (c == 0x1b) {
    if (bytes.size() == 1) return {"esc", 1};
    const char second = bytes[1];
    if (second == '[' || second == 'O') {
      // Skips to the final byte, 0x40 to 0x7e. For ESC [5~ the parameters are "5", the final byte
      // is at index 3, and 4 bytes are taken: "pgup".
      std::size_t i = 2;
      while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
      if (i == bytes.size()) return {"unknown", bytes.size()};  // cut off mid-sequence
      return {sequence_name(bytes.substr(2, i - 2), bytes[i]), i + 1};
    }
    // The second ESC may start a sequence of its own, so only the first is taken. This also keeps
    // the recursion below one level deep.
    if (second == 0x1b) return {"esc", 1};
    auto [name, used] = next_key(bytes.substr(1));
    return {"alt+" + name, used + 1};
  }
  if (c < 0x20 || c == 0x7f) return {control_name(c), 1};
  if (c == ' ') return {"space", 1};
  // A character cut off at the end of the input takes the bytes that are there.
  const std::size_t n = std::min(utf8_length(c), bytes.size());
  return {std::string(bytes.substr(0, n)), n};
}

}  // namespace

std::vector<KeyMsg> decode_keys(std::string_view bytes) {
  std::vector<KeyMsg> keys;
  while (!bytes.empty()) {
    auto [name, used] = next_key(bytes);
    keys.push_back({std::move(name)});
    bytes.remove_prefix(used);
  }
  return keys;
}

RawMode::RawMode(int fd) : fd_(fd) {
  if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
  termios raw = saved_;
  // Without ICRNL off, enter would arrive as 0x0a and be named "ctrl+j"; without ISIG off, ctrl+c
  // would raise a signal and never arrive as a key.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | INPCK | ISTRIP);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  // A read waits for one byte and returns as soon as it has it.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
}

bool RawMode::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void RawMode::restore() {
  std::lock_guard lock(mu_);
  if (!active_) return;
  ::tcsetattr(fd_, TCSANOW, &saved_);
  active_ = false;
}

KeyReader::KeyReader(int fd, std::function<void(const KeyMsg&)> on_key)
    : fd_(fd), on_key_(std::move(on_key)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no reader: keys are not delivered
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  // Started last, since the thread uses the pipe set up above.
  reader_ = std::thread([this] {
    char buf[256];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the input, so stop() wins over keys still waiting.
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      for (const KeyMsg& key : decode_keys(std::string_view(buf, static_cast<std::size_t>(n)))) {
        // Runs on the reader thread, so the callback must not call stop(), which joins that
        // thread.
        on_key_(key);
      }
    }
  });
}

void KeyReader::stop() {
  if (wake_write_ < 0) return;
  const char byte = 0;
  [[maybe_unused]] auto n = ::write(wake_write_, &byte, 1);
  // The thread must have ended before the pipe it polls is closed.
  if (reader_.joinable()) reader_.join();
  ::close(wake_read_);
  ::close(wake_write_);
  wake_read_ = wake_write_ = -1;
}

}  // namespace velmora::term
