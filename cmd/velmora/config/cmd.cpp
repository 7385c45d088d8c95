/*
 * Implements viewing and changing the configuration file. Both commands create their file system
 * in after_apply and use it in run, so that order has to hold. Setting a value is a full read,
 * change and write of the configuration, while viewing loads it and prints it as YAML. The path to
 * work on is handed to run from outside.
 */
#include "cmd/velmora/config/cmd.h"

#include <ostream>

namespace velmora::cmd::config {

namespace cfg = velmora::config;

void Cmd::describe(cli::Record<Cmd>& r) {
  r.detail(
      "The `config` command manages the configuration file for the `velmora`\n"
      "CLI. The configuration file location is, in priority order:\n"
      "\n"
      "1. The `--config` flag.\n"
      "2. The `VELMORA_CONFIG` environment variable.\n"
      "3. `$XDG_CONFIG_HOME/velmora/config.yaml` (or `~/.config/velmora/config.yaml`).\n"
      "\n"
      "## Examples\n"
      "\n"
      "Show the current effective configuration:\n"
      "\n"
      "```shell\n"
      "velmora config view\n"
      "```\n"
      "\n"
      "Enable alpha commands:\n"
      "\n"
      "```shell\n"
      "velmora config set features.enableAlpha true\n"
      "```\n");
  const std::string novale = "gitlab.SubstitutionWarning[\"config\"]";
  r.command("set", &Cmd::set)
      .help("Set a value and write it to the configuration file.")
      .tag("novale", novale);
  r.command("view", &Cmd::view)
      .help("Print the current effective configuration as YAML.")
      .tag("novale", novale);
}

Result<void> SetCmd::after_apply() {
  fs = fs::new_os_filesystem();
  return {};
}

Result<void> SetCmd::run(cfg::ConfigPath& path) {
  // Without a path there is no file to write, so this ends the command before anything is read.
  if (path.path.empty()) {
    return fail(Code::kInvalidArgument,
                "cannot determine config file path; pass --config or set VELMORA_CONFIG");
  }
  // The setter is made before the file is loaded, so a key or value it refuses leaves the file
  // untouched.
  auto setter = cfg::setter_for(key, value);
  if (!setter) return std::unexpected(std::move(setter).error());
  auto loaded = cfg::load(*fs, path.path);
  if (!loaded) return wrap(std::move(loaded).error(), "cannot load config");
  (*setter)(*loaded);
  return cfg::save(*fs, path.path, *loaded);
}

Result<void> ViewCmd::after_apply() {
  fs = fs::new_os_filesystem();
  return {};
}

Result<void> ViewCmd::run(cli::Context& ctx, cfg::ConfigPath& path) {
  auto loaded = cfg::load(*fs, path.path);
  if (!loaded) return wrap(std::move(loaded).error(), "cannot load config");
  auto text = cfg::marshal(*loaded);
  if (!text) return wrap(std::move(text).error(), "cannot marshal config");
  ctx.out() << *text;
  ctx.out().flush();
  // The flush above forces buffered text out, so a failed write, for example to a full disk, shows
  // in the stream state here and not after the command has reported success.
  if (!ctx.out())
    return fail(Code::kUnavailable, "cannot write config: write error on standard output");
  return {};
}

}  // namespace velmora::cmd::config
