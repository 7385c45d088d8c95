#pragma once

// A process runner that answers as a test tells it and keeps the commands it
// was given. Its answers take the shapes the operating system's runner gives
// (exited() for a child's ending), and like that runner it refuses to start
// anything once the context has ended; the conformance suite of
// proc_conformance_test.cpp holds the two to the same results. Thread-safe.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proc/proc.h"

namespace velmora::proc {

class FakeRunner final : public Runner {
 public:
  // Answers each run whose context has not ended (by default an empty success).
  std::function<Result<Output>(const Ctx&, const Command&)> answer;

  Result<Output> run(const Ctx& ctx, const Command& cmd) override;
  // Every command given, in order, those refused for an ended context included.
  std::vector<Command> commands() const;

  // What the operating system's runner returns for a child that wrote `out`
  // and `err` and exited with `status` (0: success), or was killed by
  // `signal` when that is not 0.
  static Result<Output> exited(int status, std::string out = {}, std::string err = {},
                               int signal = 0);

 private:
  mutable std::mutex mu_;
  std::vector<Command> commands_;
};

}  // namespace velmora::proc
