#pragma once

// Child processes: run a program with arguments, feed its standard input,
// capture or pass through its output, and read how it ended.
//
// A child that exits with a non-zero status, or is killed by a signal, makes
// run() fail with an error that carries the status the tool passes on (the
// child's own, or 128 + the signal number) and Go's texts "exit status 3" and
// "signal: killed"; callers wrap it, and the process's exit status follows it.
// Every failure after the child started carries what it wrote until then as a
// ChildOutput payload (find_payload<ChildOutput>), so a caller can read
// the output of a child that failed or was killed.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"

namespace velmora::proc {

enum class Stream { kCapture, kInherit, kDiscard };

struct Command {
  std::string program;  // a path, or a name looked up in $PATH
  std::vector<std::string> args;
  std::optional<std::string> input;  // written to standard input, then closed
  bool inherit_input = false;        // the caller's own standard input instead (no `input`)
  Stream out = Stream::kCapture;
  Stream err = Stream::kCapture;
  std::string
      out_file;  // when set, standard output goes to this existing file instead (`out` unused)
  std::string dir;                           // working directory; empty: the caller's
  // Inherited variables left out of the child's environment: a name, or a
  // prefix ended by "*" ("VELMORA_*"). `env` is applied after, so a name may be
  // both left out and set.
  std::vector<std::string> unset;
  std::map<std::string, std::string> env;    // added to (or replacing in) the environment
  // Every child runs in a process group of its own (unless it reads the caller's
  // input: then it shares the caller's, so that it may read the terminal) and is
  // killed when the tool ends, however it ends (what it started in its group, by
  // whoever RunnerOptions tells of groups). The group is ended with the child
  // when the context ends and after the child has been reaped. With `own_group`,
  // it is also ended as soon as the child exits, so that processes it left behind
  // cannot hold its output open (for helpers whose answer is awaited).
  bool own_group = false;
  // When above 0, the most a captured stream may hold: a child that writes more is
  // killed and the run fails with kDataLoss. The capture never takes more memory
  // than the bound.
  std::size_t max_output = 0;
  // When above 0, captured standard error keeps only the last `err_tail` bytes the
  // child wrote there (max_output then bounds standard output alone), however
  // much it writes: for output that only a report quotes.
  std::size_t err_tail = 0;
  // Called on a thread of its own with the child's process id once it has
  // started (to signal it, say); run() returns only after it has.
  std::function<void(int pid)> during;
};

struct Output {
  std::string out, err;  // what was captured
  std::size_t err_dropped = 0;  // with Command::err_tail, the bytes before `err` not kept
};

// Carried by the error of a child that ended with a failure status or was
// killed when its context ended: what it wrote to the captured streams until
// then (find_payload<ChildOutput>).
struct ChildOutput final : errors::Payload {
  std::string out, err;
  std::size_t err_dropped = 0;  // with Command::err_tail, the bytes before `err` not kept
  int signal = 0;               // the signal the child died of, when one ended it
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `cmd` to its end. Fails with kNotFound when the program cannot be found
  // or started, kDeadlineExceeded or kCancelled when `ctx` ends first (the child is
  // killed), and an exit-status error when the child fails; the last two carry
  // the output captured so far as a ChildOutput payload.
  virtual Result<Output> run(const Ctx& ctx, const Command& cmd) = 0;
};

struct RunnerOptions {
  // Told of the process group each child leads (its process id) once the child
  // has started, and once the group was ended after the child: for a process
  // that ends the groups left should the tool be killed outright (the child
  // itself ends with the tool). Called on the thread that runs the child.
  std::function<void(int pgid)> group_started, group_ended;
};

std::unique_ptr<Runner> new_os_runner(RunnerOptions options = {});

// The program `name` runs as: `name` itself when it holds a "/", else the first
// executable of that name in PATH's directories; empty when there is none.
std::string find_program(const std::string& name);

// The error of a child that ended with wait status `wait_status` (as waitpid gives
// it), or nullopt when it exited with 0.
std::optional<Error> exit_error(int wait_status);

}  // namespace velmora::proc
