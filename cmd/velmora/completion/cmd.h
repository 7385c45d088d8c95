#pragma once

// The `completions` command: prints the shell set-up that makes the shell ask
// this program for completions, and ends the process there.

#include <string>

#include "platform/cli/parser.h"

namespace velmora::cmd::completion {

struct Cmd {
  bool uninstall = false;  // accepted for compatibility; changes nothing

  static void describe(cli::Record<Cmd>& r) {
    r.flag("uninstall", &Cmd::uninstall);
    r.before_apply(&Cmd::before_apply);
  }
  // Finds the login shell and our own path, prints the script, requests exit 0.
  Result<void> before_apply(cli::Context& ctx);
};

// The set-up script of `shell` ("bash", "zsh" or "fish") for command `cmd`
// run as `bin`; `bin` is quoted for the shell when it holds characters outside
// [A-Za-z0-9_./+:@%,=-] (for bash and zsh twice, as `complete -C` parses its
// command again when it runs it). Other shells fail with "unsupported shell %s".
Result<std::string> script(const std::string& shell, const std::string& cmd,
                           const std::string& bin);

// Answers a completion request (COMP_LINE) over `root` with the tool's
// predictors: true when it answered, false when there was no request.
Result<bool> answer(const cli::Node& root, std::ostream& out);

}  // namespace velmora::cmd::completion
