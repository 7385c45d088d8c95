/*
 * Declares the demo commands to the parser and assembles that parser. Each describe() ties names
 * to member pointers of its struct, and a parent names its child commands with r.command().
 * new_parser() builds the parser on the caller's root with help_printer as its help function, then
 * applies the maturity levels to the model. The expected pages in the tests hold this wording and
 * order, so a changed text here changes them too.
 */
#include "cmd/velmora/help/demo_tree.h"

#include <map>

#include "cmd/velmora/help/printer.h"
#include "internal/maturity/maturity.h"

namespace velmora::cmd::help::demo {

void BuildCmd::describe(cli::Record<BuildCmd>& r) {
  r.detail("Builds the package in the current directory.");
  // Only source is needed: the usage line reads "<source> [<extra> ...]".
  r.arg("source", &BuildCmd::source).help("Directory to build.");
  r.arg("extra", &BuildCmd::extra).optional().help("More directories.");
  r.flag("output", &BuildCmd::output)
      .short_name('o')
      .default_value("out.pkg")
      .help("Where to write the package.");
  r.flag("jobs", &BuildCmd::jobs).env("DEMO_JOBS").env("DEMO_THREADS").help("Parallel jobs.");
  r.flag("dry-run", &BuildCmd::dry_run).negatable();
  r.run(&BuildCmd::run);
}

void PushCmd::describe(cli::Record<PushCmd>& r) {
  r.flag("registry", &PushCmd::registry).required().help("Registry to push to.");
  r.run(&PushCmd::run);
}

void PackageCmd::describe(cli::Record<PackageCmd>& r) {
  // The fenced block gives the detail text something other than plain prose to render.
  r.detail("Packages bundle resources.\n\n```yaml\nkind: Package\n```");
  r.command("build", &PackageCmd::build).help("Build a package.");
  r.command("push", &PackageCmd::push).help("Push a package to a registry.").alias("p");
}

void Demo::describe(cli::Record<Demo>& r) {
  r.command("package", &Demo::package)
      .help(
          "Work with packages: build them from a directory of resources, push them to a "
          "registry, and inspect what they hold.");
  r.command("beta-thing", &Demo::beta_thing).help("Do a beta thing.").maturity("beta");
  r.command("experiment", &Demo::experiment).help("Try an experiment.").maturity("alpha");
  r.command("secret", &Demo::secret).help("Not for everyone.").hidden();
  r.command("version", &Demo::version).help("Print the version.");
  // The page shows this as "--config=PATH" and puts the variable before the full stop: "Path to
  // the configuration file ($DEMO_CONFIG)."
  r.flag("config", &Demo::config)
      .env("DEMO_CONFIG")
      .placeholder("PATH")
      .help("Path to the configuration file.");
  r.flag("verbose", &Demo::verbose).help("Print verbose logging statements.");
}

std::unique_ptr<cli::Parser> new_parser(Demo& root) {
  auto parser = cli::Parser::build(
      root, {.name = "demo",
             .description = "A tool for testing help pages.\n\nRead the guide before you *start*.",
             .help = help_printer});
  std::map<maturity::Level, bool> enabled{{maturity::kBeta, true}, {maturity::kAlpha, false}};
  // The levels are declared in describe(), so the model has to be built before they can be
  // applied.
  maturity::apply(parser->model(), enabled);
  return parser;
}

}  // namespace velmora::cmd::help::demo
