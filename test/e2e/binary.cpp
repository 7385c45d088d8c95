/*
 * Runs the binary under test in a throwaway home directory. The constructor makes the home and
 * points the environment at it; run() combines that environment with the current prefix and output
 * path into one command, then turns the runner's result or error into an Outcome.
 */
#include "test/e2e/binary.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "platform/proc/proc.h"

namespace velmora::e2e {

Binary::Binary() {
  char tmpl[] = "/tmp/velmora-e2e-XXXXXX";
  // mkdtemp() fills in the X's in place, so tmpl must be a writable array.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  env_["HOME"] = home_;
  env_["XDG_CONFIG_HOME"] = home_ + "/.config";
}

Binary::~Binary() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

Outcome Binary::run(const std::vector<std::string>& args, const std::string& input,
                    const std::function<void(int pid)>& during) const {
  std::vector<std::string> all = args;
  std::string program = VELMORA_BINARY;
  if (!prefix_.empty()) {
    all.insert(all.begin(), program);
    // Goes in ahead of the binary: prefix {a, b} with args {x} runs a with b, binary, x.
    all.insert(all.begin(), prefix_.begin() + 1, prefix_.end());
    program = prefix_.front();
  }
  proc::Command cmd{.program = program,
                    .args = all,
                    .input = input,
                    .out_file = stdout_path_,
                    .dir = home_,
                    .unset = {"VELMORA_*", "COMP_*"},
                    .during = during};
  for (const auto& [name, value] : env_) {
    if (value.empty()) {
      cmd.unset.push_back(name);
    } else {
      cmd.env[name] = value;
    }
  }
  auto runner = proc::new_os_runner();
  auto r = runner->run(Ctx{}.with_timeout(std::chrono::minutes(2)), cmd);
  if (r) return {.status = 0, .out = std::move(r->out), .err = std::move(r->err)};
  const auto* o = errors::find_payload<proc::ChildOutput>(r.error());
  // A run past its deadline may carry output too, but must fall through to 137.
  if (o && r.error().code() != Code::kDeadlineExceeded) {
    return {.status = errors::exit_status(r.error()),
            .out = o->out,
            .err = o->err,
            .signal = o->signal};
  }
  // Killed at the deadline, or not started: the test fails on the status.
  return {.status = 137, .out = o ? o->out : "", .err = o ? o->err : r.error().text()};
}

}  // namespace velmora::e2e
