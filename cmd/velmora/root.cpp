/*
 * Registers the top-level commands and the application-wide flags on the root record, and builds
 * the application's description text. Each command is tied to a field of Cli together with its
 * help line and, for some, a maturity label or a hidden mark. Flags mostly just fill fields, but
 * `--verbose` also changes the context's bindings during parsing.
 */
#include "cmd/velmora/root.h"

#include "platform/log/logger.h"

#ifndef VELMORA_ISSUES_URL
#error "VELMORA_ISSUES_URL is set by the build"
#endif

namespace velmora::cmd {

void Cli::describe(cli::Record<Cli>& r) {
  r.command("cluster", &Cli::cluster).help("Inspect a Velmora cluster.").maturity("beta");
  r.command("composition", &Cli::composition).help("Work with Velmora Compositions.");
  r.command("config", &Cli::config)
      .help("View and update the velmora CLI configuration file.")
      .tag("novale", "gitlab.SubstitutionWarning[\"config\"]");
  r.command("dependency", &Cli::dependency)
      .help("Manage dependencies of control plane Projects.")
      .maturity("beta");
  r.command("function", &Cli::function)
      .help("Work with functions in control plane Projects.")
      .maturity("beta");
  r.command("operation", &Cli::operation).help("Work with Velmora Operations.").maturity("alpha");
  r.command("project", &Cli::project).help("Work with control plane Projects.").maturity("beta");
  r.command("resource", &Cli::resource).help("Work with Velmora resources.").maturity("beta");
  r.command("version", &Cli::version)
      .help("Print the client and server version information for the current context.");
  r.command("vpkg", &Cli::vpkg).help("Work with Velmora packages.");
  r.command("vrd", &Cli::vrd)
      .help("Work with Velmora Composite Resource Definitions (VRDs).")
      .maturity("beta");
  // Uses the record type that also serves `composition render`, so changes to that command's flags
  // show up here as well.
  r.command("render", &Cli::render)
      .help("Render Velmora compositions locally using functions.")
      .hidden();
  r.command("generate-docs", &Cli::generate_docs)
      .help("Generate command-reference docs in markdown format.")
      .hidden();
  // Shares its name with the `config` command but not its field: `--config` fills config_path,
  // while `velmora config` selects the command.
  r.flag("config", &Cli::config_path)
      .env("VELMORA_CONFIG")
      .placeholder("PATH")
      .help("Path to the velmora CLI configuration file.");
  // Only the flag's presence counts: any form of --verbose installs the debug logger.
  r.flag("verbose", &Cli::verbose)
      .help("Print verbose logging statements.")
      .before_apply([](cli::Context& ctx) -> Result<void> {
        // Bound under the type log::Logger, the type that command methods such as `cluster top`'s
        // run take as a parameter.
        ctx.bindings().bind_shared<log::Logger>(log::new_debug_console_logger());
        return {};
      });
  r.command("completions", &Cli::completions)
      .help(
          "Get shell (bash/zsh/fish) completions. You can source this command to get "
          "completions for the login shell. Example: 'source <(velmora completions)'");
}

std::string app_description() {
  // Starting from a std::string lets `+` append the literals. VELMORA_ISSUES_URL must expand to
  // something that can be appended too, such as a quoted literal.
  return std::string("A command line tool for interacting with Velmora.\n\n") +
         "Please report issues and feature requests at " + VELMORA_ISSUES_URL + ".\n";
}

}  // namespace velmora::cmd
