/*
 * Checks key decoding on literal byte strings, and the key reader and raw mode on pipes, so no
 * real terminal is needed. Decoding runs through one table whose rows give the bytes of a read and
 * the key names they must yield, in order. The reader tests cover both ways its thread can end:
 * the input closing and a call to stop().
 */
#include "platform/term/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::term {
namespace {

std::vector<std::string> names(std::string_view bytes) {
  std::vector<std::string> out;
  for (const KeyMsg& k : decode_keys(bytes)) out.push_back(k.name);
  return out;
}

TEST(DecodeKeys, NamesWhatTerminalsSend) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  // Each string stands for one whole read, so what follows an Escape decides its meaning: alone it
  // is "esc", before q it makes "alt+q", before [A it is "up". Parameters do not show in the name
  // (1;5C is still "right"), and a byte that is not valid UTF-8 comes back as itself.
  const Case cases[] = {
      {"q", {"q"}},
      {"qQ", {"q", "Q"}},
      {"\x03", {"ctrl+c"}},
      {"\x1b", {"esc"}},
      {"\x1b\x1b", {"esc", "esc"}},
      {"\r\t\x7f \x01\x1a", {"enter", "tab", "backspace", "space", "ctrl+a", "ctrl+z"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1b[H\x1b[F", {"up", "home", "end"}},
      {"\x1b[3~\x1b[5~\x1b[6~\x1b[1;5C", {"delete", "pgup", "pgdown", "right"}},
      {"\x1b[200~", {"unknown"}},
      {"\x1b[1;", {"unknown"}},  // a sequence cut off by the end of the read
      {"\x1bq", {"alt+q"}},
      {"\x1b\x03", {"alt+ctrl+c"}},
      {"é€😀", {"é", "€", "😀"}},
      {"\xff", {"\xff"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(names(c.bytes), c.want);
  }
}

// Owns both ends; -1 marks an end that is already closed, so the destructor does not close it
// twice.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void close_write() {
    ::close(w);
    w = -1;
  }
};

TEST(KeyReader, DeliversKeysUntilTheInputEnds) {
  Pipe p;
  std::mutex mu;
  std::vector<std::string> got;
  {
    KeyReader reader(p.r, [&](const KeyMsg& k) {
      std::lock_guard lock(mu);
      got.push_back(k.name);
    });
    ASSERT_EQ(::write(p.w, "q\x1b[A", 4), 4);
    p.close_write();
    // The end of the input ends the reader; stop() then only joins it.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (got.size() == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"q", "up"}));
}

TEST(KeyReader, StopEndsAReaderWaitingOnAnOpenInput) {
  Pipe p;
  int calls = 0;
  KeyReader reader(p.r, [&](const KeyMsg&) { ++calls; });
  reader.stop();
  reader.stop();  // twice is fine
  EXPECT_EQ(calls, 0);
}

TEST(RawMode, LeavesAnythingButATerminalAlone) {
  Pipe p;
  RawMode raw(p.r);
  EXPECT_FALSE(raw.active());
  raw.restore();
  RawMode none(-1);
  EXPECT_FALSE(none.active());
}

}  // namespace
}  // namespace velmora::term
