#include "cmd/velmora/app.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <ostream>

#include "cmd/velmora/completion/cmd.h"
#include "cmd/velmora/help/printer.h"
#include "cmd/velmora/root.h"
#include "internal/config/config.h"
#include "internal/maturity/maturity.h"
#include "internal/runenv/environment.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/fs/filesystem.h"
#include "platform/heap/heap.h"
#include "platform/log/logger.h"
#include "platform/term/console.h"

namespace velmora::cmd {

Result<std::string> config_flag(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (!w.starts_with("--config")) continue;
    std::string path;
    if (w.starts_with("--config=")) {
      path = w.substr(9);
    } else if (i + 1 < args.size()) {
      path = args[i + 1];
    }
    if (path.empty() && (w.starts_with("--config=") || i + 1 >= args.size())) {
      return fail(Code::kInvalidArgument, "flag --config requires a value");
    }
    return path;
  }
  return std::string();
}

std::string format_report(std::string_view app, std::string_view message) {
  const std::string prefix = std::string(app) + ": error: ";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? nl : nl - start);
    out += first ? prefix : std::string(prefix.size(), ' ');
    out += line;
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

namespace {

bool g_work_began = false;

// Whether `out` is standard output, lost (the stream failed) because its reader
// went away: a pipe or socket whose other end was closed, where writes fail with
// EPIPE (SIGPIPE is ignored). Other write failures (a full disk) are errors.
bool reader_gone(const std::ostream& out) {
  if (out.good() || &out != &std::cout) return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    return false;
  }
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

int fatal(const Error& e, std::ostream& out, std::ostream& err) {
  // A reader that went away (`| head -1`) ends the run quietly, as SIGPIPE would.
  if (reader_gone(out)) return kClosedOutputStatus;
  if (const auto* pe = errors::find_payload<cli::ParseError>(e); pe && pe->context) {
    (void)pe->context->print_help();
    out << "\n";
    out.flush();
  }
  err << format_report(kAppName, e.text());
  err.flush();
  return errors::exit_status(e);
}

// Output that never reached standard output fails the command that wrote it, whichever
// way it ends.
Result<void> output_written(std::ostream& out) {
  out.flush();
  if (!out) return fail(Code::kUnavailable, "write error on standard output");
  return {};
}

}  // namespace

bool work_began() { return g_work_began; }

int run_app(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::string& guard) {
  auto flag = config_flag(args);
  if (!flag) {
    err << kAppName << ": " << flag.error().text() << "\n";
    return 1;
  }
  velmora::config::ConfigPath config_path{velmora::config::resolve_path(*flag)};
  auto os = fs::new_os_filesystem();
  auto loaded = velmora::config::load(*os, config_path.path);
  if (!loaded) {
    err << kAppName << ": " << loaded.error().text() << "\n";
    return 1;
  }

  Cli root;
  auto parser = cli::Parser::build(
      root, {.name = kAppName, .description = app_description(), .help = help::help_printer});
  parser->bindings().bind_shared<log::Logger>(log::new_nop_logger());
  parser->bindings().bind(config_path);

  // Completion comes before gating, so it offers alpha and beta commands whatever
  // the configuration says.
  auto answered = completion::answer(parser->model(), out);
  if (!answered) {
    return fatal(Error::wrap(std::move(answered).error(), "error running command completion"), out,
                 err);
  }
  if (*answered) {
    if (auto written = output_written(out); !written) {
      return fatal(Error::wrap(std::move(written).error(), "error running command completion"), out,
                   err);
    }
    return 0;
  }

  std::map<maturity::Level, bool> enabled{{maturity::kBeta, !loaded->features.disable_beta},
                                          {maturity::kAlpha, loaded->features.enable_alpha}};
  maturity::apply(parser->model(), enabled);

  auto ctx = parser->parse(args, out, err);
  if (!ctx) return fatal(ctx.error(), out, err);
  if (auto status = (*ctx)->exit_requested()) {
    if (auto written = output_written(out); !written && *status == 0) {
      return fatal(written.error(), out, err);
    }
    return *status;
  }
  // What follows is the command's own work, which may grow the heap by far
  // more than start-up did.
  g_work_began = true;
  heap::start_work();
  auto printer = terminal::new_spinner_printer(err, term::can_redraw(err));
  (*ctx)->bindings().bind(*printer);
  // One owner and one environment for the run: its deadline, signals and
  // clean-up, and the clients every command takes.
  runenv::Owner owner(
      {.watch_signals = true, .report = &err, .app_name = kAppName, .guard = guard});
  runenv::Environment env(owner);
  (*ctx)->bindings().bind(owner);
  (*ctx)->bindings().bind(env);
  auto ran = parser->run(**ctx);
  owner.returned();
  // A run the user interrupted ends as its owner says, whatever the command made
  // of the interrupt, and without an error report.
  if (owner.signal() != 0) owner.end_interrupted();
  if (ran) ran = output_written(out);
  const int status = ran ? 0 : fatal(ran.error(), out, err);
  // After the report: what the clean-up could not remove is said below it.
  owner.clean_up();
  return status;
}

}  // namespace velmora::cmd
