#include "cmd/velmora/completion/cmd.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "cmd/velmora/completion/predictors.h"

namespace velmora::cmd::completion {
namespace {

bool plain(const std::string& s) {
  for (unsigned char c : s) {
    bool ok = std::isalnum(c) || std::strchr("_./+:@%,=-", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return !s.empty();
}

std::string quoted(const std::string& s, bool fish) {
  if (plain(s)) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += fish ? "\\'" : "'\\''";
    } else if (c == '\\' && fish) {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Result<std::string> login_shell() {
  if (const char* s = std::getenv("SHELL"); s && *s) return std::string(s);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) {
    return std::string(pw->pw_shell);
  }
  return std::unexpected(
      Error::wrap(Error(Code::kNotFound, "$SHELL is not set and the user has no login shell"),
                  "couldn't determine user's shell"));
}

Result<std::string> own_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    return std::unexpected(Error::wrap(Error(Code::kNotFound, std::strerror(errno)),
                                       "couldn't find absolute path to ourselves"));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// `complete -C` keeps its argument as a command line that the shell parses
// again each time it completes, so a path that needs quoting is quoted twice:
// once for that later parse, once for the line the user sources.
std::string command_word(const std::string& bin) { return quoted(quoted(bin, false), false); }

}  // namespace

Result<std::string> script(const std::string& shell, const std::string& cmd,
                           const std::string& bin) {
  std::string base = shell.substr(shell.rfind('/') + 1);
  if (base == "bash") return "complete -C " + command_word(bin) + " " + cmd + "\n";
  if (base == "zsh") {
    return "autoload -U +X bashcompinit && bashcompinit\ncomplete -C " + command_word(bin) + " " +
           cmd + "\n";
  }
  if (base == "fish") {
    const std::string fn = "__complete_" + cmd;
    return "function " + fn + "\n"
           "    set -lx COMP_LINE (commandline -cp)\n"
           "    test -z (commandline -ct)\n"
           "    and set COMP_LINE \"$COMP_LINE \"\n"
           "    " + quoted(bin, true) + "\n"
           "end\n"
           "complete -f -c " + cmd + " -a \"(" + fn + ")\"\n";
  }
  return fail(Code::kInvalidArgument, "unsupported shell " + base);
}

Result<void> Cmd::before_apply(cli::Context& ctx) {
  auto shell = login_shell();
  if (!shell) return std::unexpected(std::move(shell).error());
  auto bin = own_path();
  if (!bin) return std::unexpected(std::move(bin).error());
  auto text = script(*shell, ctx.model().name, *bin);
  if (!text) return std::unexpected(std::move(text).error());
  ctx.out() << *text;
  ctx.out().flush();
  ctx.request_exit(0);
  return {};
}

Result<bool> answer(const cli::Node& root, std::ostream& out) {
  // Without a request (an empty COMP_LINE is none) the predictors are not built.
  const char* line = std::getenv("COMP_LINE");
  if (!line || !*line) return false;
  // The request is a run of its own, made only now: plain start-up pays nothing for it.
  runenv::Owner owner;
  runenv::Environment env(owner);
  return complete::answer(root, predictors(env), out);
}

}  // namespace velmora::cmd::completion
