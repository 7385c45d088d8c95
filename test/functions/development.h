#pragma once

// The test function run on this machine, as a user runs a development target:
// started on a port of loopback the system picks, killed when the value goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velmora::test::functions {

class DevelopmentFunction {
 public:
  // `program` is the test function's path.
  explicit DevelopmentFunction(const char* program) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(program, program, "--address", "127.0.0.1:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.starts_with("listening on ")) target_ = line.substr(13);
  }
  ~DevelopmentFunction() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DevelopmentFunction(const DevelopmentFunction&) = delete;
  DevelopmentFunction& operator=(const DevelopmentFunction&) = delete;

  // "127.0.0.1:<port>", or empty when the function did not start.
  const std::string& target() const { return target_; }

 private:
  pid_t pid_ = -1;
  std::string target_;
};

}  // namespace velmora::test::functions
