/*
 * Runs the Go command-line tools through one shell wrapper that merges standard error into the
 * captured output and appends the exit status, which is then parsed off so that a failure carries
 * the tool's own message.
 */
#include "test/gotool/gotool.h"

namespace velmora::test {
namespace {

// Runs `program args...` and fails, when it exits with a status other than
// 0, with what it printed: the runner itself keeps no output of a failed child.
Result<proc::Output> run(std::string program, const std::vector<std::string>& args,
                         proc::Command base = {}) {
  proc::Command cmd = std::move(base);
  cmd.program = "/bin/sh";
  // The closing echo makes the shell itself exit with 0, so the runner keeps the output; the
  // program and its arguments arrive as "$@" and need no quoting.
  cmd.args = {"-c", "\"$@\" 2>&1; echo \"exit status $?\"", "sh", std::move(program)};
  for (const std::string& a : args) cmd.args.push_back(a);
  auto runner = proc::new_os_runner();
  auto out = runner->run(Ctx{}, cmd);
  if (!out) return std::unexpected(std::move(out).error());
  std::string& text = out->out;
  // The last match is the wrapper's own line, even if the tool printed the same words: "bad\nexit
  // status 2\n" splits into "bad\n" and "2\n".
  const std::size_t last = text.rfind("exit status ");
  if (last == std::string::npos) return fail(Code::kInternal, "no exit status in: " + text);
  const std::string status = text.substr(last + 12);
  text.resize(last);
  if (status != "0\n") {
    // 127 is the shell's status for a command it cannot find.
    return fail(status == "127\n" ? Code::kNotFound : Code::kInvalidArgument,
                cmd.args[3] + " exited with status " + status.substr(0, status.size() - 1) + ":\n" + text);
  }
  return out;
}

}  // namespace

bool have_go() {
  return run("go", {"version"}).has_value() && run("gofmt", {}, proc::Command{.input = "package p\n"}).has_value();
}

Result<std::string> gofmt(const std::string& source) {
  auto out = run("gofmt", {}, proc::Command{.input = source});
  if (!out) return std::unexpected(std::move(out).error());
  return out->out;
}

Result<proc::Output> go(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& scratch) {
  proc::Command cmd{.dir = dir};
  // GOENV=off keeps the user's saved go settings out of the run.
  cmd.env = {{"HOME", scratch},
             {"GOPATH", scratch + "/gopath"},
             {"GOCACHE", scratch + "/gocache"},
             {"GOMODCACHE", scratch + "/gopath/pkg/mod"},
             {"GOENV", "off"},
             {"GOFLAGS", "-mod=mod"},
             {"GOPROXY", "off"},
             {"GOSUMDB", "off"},
             {"GOTOOLCHAIN", "local"},
             {"GO111MODULE", "on"},
             {"CGO_ENABLED", "0"}};
  return run("go", args, std::move(cmd));
}

}  // namespace velmora::test
