/*
 * Compares rendered text with exact escape sequences and checks what terminal detection answers.
 * The colour cases build a Renderer by hand and need no terminal; a pipe stands for output that is
 * no console. For the background query a forked child asks through a pseudo-terminal, while this
 * process reads the request, sends a prepared answer and turns the child's exit status into the
 * result.
 */
#include "platform/term/style.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace velmora::term {
namespace {

// In decimal the dark colour is 53, 208, 186 and the light one 24, 61, 84, the numbers the true
// colour cases expect.
const AdaptiveColor kBrand{.light = "#183D54", .dark = "#35D0BA"};

TEST(Style, ForegroundFollowsProfileAndBackground) {
  struct Case {
    const char* name;
    ColorProfile profile;
    bool dark;
    std::string want;
  };
  const Case cases[] = {
      {"no colour", ColorProfile::kAscii, true, "x"},
      {"true colour, dark", ColorProfile::kTrueColor, true, "\x1b[38;2;53;208;186mx\x1b[0m"},
      {"true colour, light", ColorProfile::kTrueColor, false, "\x1b[38;2;24;61;84mx\x1b[0m"},
      {"256 colours, dark", ColorProfile::kAnsi256, true, "\x1b[38;5;79mx\x1b[0m"},
      {"256 colours, light", ColorProfile::kAnsi256, false, "\x1b[38;5;237mx\x1b[0m"},
      {"16 colours, dark", ColorProfile::kAnsi, true, "\x1b[96mx\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Style(Renderer(c.profile, c.dark)).foreground(kBrand).render("x"), c.want);
  }
  EXPECT_EQ(Style(Renderer(ColorProfile::kTrueColor, true)).render("x"), "x");
}

TEST(Style, NonConsoleGetsNoColour) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Renderer r = Renderer::for_fd(fds[1]);
  EXPECT_EQ(r.profile(), ColorProfile::kAscii);
  EXPECT_EQ(Style(r).foreground(kBrand).render("x"), "x");
  EXPECT_EQ(query_dark_background(fds[1], std::chrono::milliseconds(50)), std::nullopt);
  close(fds[0]);
  close(fds[1]);
}

// Runs query_dark_background in a child whose controlling terminal is a new pty; this
// process plays the terminal and answers with `answer` (nothing when empty). The child's
// exit status: 0 dark, 1 light, 2 unknown.
int query_through_pty(const std::string& answer, std::chrono::milliseconds* took) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
  const std::string slave_name = ttyname(slave);
  close(slave);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal yet, so the pty opened next can become it; the
    // query asks only from the terminal's foreground group.
    setsid();
    const int fd = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    const auto dark = query_dark_background(fd, std::chrono::milliseconds(300));
    // _exit skips the exit handlers and buffered output the child took over from the test process.
    _exit(dark ? (*dark ? 0 : 1) : 2);
  }
  std::string got;
  // Holds the answer back until the request for device attributes has come in, which may take
  // several reads, or until the wait fails.
  while (got.find("\x1b[c") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    char buf[64];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (!answer.empty()) [[maybe_unused]] auto n = write(master, answer.data(), answer.size());
  int status = 0;
  waitpid(pid, &status, 0);
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start);
  close(master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Style, BackgroundQueryReadsTheTerminalsAnswerAndIsBounded) {
  struct Case {
    const char* name;
    std::string answer;
    int want;
  };
  // An attributes reply with no colour before it must give unknown, and silence must end with the
  // child's 300 ms limit.
  const Case cases[] = {
      {"light", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;22c", 1},
      {"dark", "\x1b]11;rgb:1c1c/1c1c/1c1c\x07\x1b[?1;2c", 0},
      {"no colour answer", "\x1b[?1;2c", 2},
      {"silent terminal", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds took{};
    EXPECT_EQ(query_through_pty(c.answer, &took), c.want);
    EXPECT_LT(took.count(), 1500);
  }
}

}  // namespace
}  // namespace velmora::term
