#pragma once

// Runs the built velmora binary as a child process with a private HOME and
// XDG_CONFIG_HOME and none of the caller's VELMORA_* or COMP_* variables, and
// collects its output and exit status.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora::e2e {

struct Outcome {
  int status = -1;  // 128 + the signal for a run that died of one
  std::string out, err;
  int signal = 0;  // the signal the run died of, or 0
};

class Binary {
 public:
  Binary();   // makes the private home
  ~Binary();  // removes it
  Binary(const Binary&) = delete;
  Binary& operator=(const Binary&) = delete;
  const std::string& home() const { return home_; }
  // Extra environment for the next runs ("" removes a variable).
  void setenv(const std::string& name, const std::string& value) { env_[name] = value; }
  // Standard output of the next runs goes to the existing file at `path` instead of
  // being collected ("" collects it again).
  void stdout_to(const std::string& path) { stdout_path_ = path; }
  // The next runs start `prefix` with the binary and its arguments after it: a
  // command that sets something up and then executes its remaining arguments
  // (empty runs the binary itself again).
  void run_through(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }
  // Runs the binary in the home directory with `input` on its standard input.
  // `during`, when given, is called on a thread of its own with the child's process id
  // while the child runs (to signal it, say); the run waits for it to return.
  // A run that has not ended after two minutes is killed and gives status 137.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "",
              const std::function<void(int pid)>& during = {}) const;

 private:
  std::string home_;
  std::map<std::string, std::string> env_;
  std::string stdout_path_;
  std::vector<std::string> prefix_;
};

}  // namespace velmora::e2e
