/*
 * Connects the command line of `project run` and `project stop` to the module that does the work.
 * describe registers the flags and the hooks; for a run, after_apply then opens the project file
 * and reads the init and extra resources into memory, and run hands these to a session and to
 * run_project. Bad input files are thus reported before run_project is called. Stop has no such
 * step and passes its options straight to stop_project. The prepared members are moved out by run,
 * so a RunCmd serves for one run after one after_apply.
 */
#include "cmd/velmora/project/run.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include "internal/project/projectfile/projectfile.h"
#include "internal/render/inputs.h"
#include "platform/fs/base_path.h"
#include "platform/gofmt/quote.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::cmd::project {
namespace {

namespace project_run = ::velmora::internal::project::run;
using errors::Code;

// RunCmd::describe attaches this text to the flags it registers. The flag names and defaults
// mentioned here are written by hand and have to be kept in step with that list.
constexpr std::string_view kRunHelp =
    R"(The `run` command builds a project and runs it on a local development control
plane:

1. It builds the project's embedded functions and packages.
2. It creates, or reuses, a local development control plane: a local cluster
   in Docker with a local OCI registry beside it for the project's packages.
3. It loads the project's packages into that registry.
4. It installs the project's Configuration and waits until it is healthy.
5. It updates your kubeconfig so that `kubectl` points at the control plane.

The control plane is named after the project unless `--control-plane-name` is
given, which is useful for running several projects side by side.

`--velmora-version` installs a version of Velmora other than the newest
stable one.

`--init-resources` names resources to apply before the Configuration is
installed, for example an `ImageConfig`. `--extra-resources` names resources
to apply after the Configuration and its dependencies are healthy, for
example a provider configuration.

## Examples

Run the project in the current directory:

```shell
velmora project run
```

Run on a control plane with a name of your choice:

```shell
velmora project run --control-plane-name my-dev
```

Run with a pinned Velmora version:

```shell
velmora project run --velmora-version 2.0.0
```

Apply resources before and after installing:

```shell
velmora project run --init-resources init/ --extra-resources examples/providerconfig.yaml
```
)";

constexpr std::string_view kStopHelp =
    R"(The `stop` command removes the local cluster and the local OCI registry that
`project run` made.

Inside a project directory it tears down the control plane named after the
project; elsewhere, give the name with `--control-plane-name`. When
`project run` was given `--registry-dir`, give the same directory here so that
the registry's data is removed too.

## Examples

Tear down the control plane of the project in the current directory:

```shell
velmora project stop
```

Tear down a control plane by name:

```shell
velmora project stop --control-plane-name my-dev
```
)";

// The raw resources of every path, in order: each YAML document as JSON.
Result<std::vector<std::string>> load_resources(const std::vector<std::string>& paths,
                                                const char* what) {
  // Resource paths are taken from the operating system's file system, not from the project's, so
  // they may lie outside the project directory.
  auto os = fs::new_os_filesystem();
  std::vector<std::string> out;
  // Order is kept, first by path and then by document within a path: a path with two documents
  // followed by one with a single document gives three strings in that order. No paths give an
  // empty list. The first failure ends the load, and nothing read so far is returned. `what`
  // serves the messages alone, as in "failed to read init resources from ...".
  for (const auto& path : paths) {
    auto docs = render::load_yaml_stream(*os, path);
    if (!docs)
      return wrap(std::move(docs).error(),
                  std::string("failed to read ") + what + " resources from " + path);
    for (const auto& doc : *docs) {
      auto json = yaml::to_json(doc);
      if (!json)
        return wrap(std::move(json).error(),
                    std::string("failed to unmarshal ") + what + " resource from " + path);
      out.push_back(std::move(*json));
    }
  }
  return out;
}

}  // namespace

// The flags bind to members by pointer, and apart from the two resource lists those members are
// inherited from the run module's Options. That is why run can later pass *this as the options
// without copying any field.
void RunCmd::describe(cli::Record<RunCmd>& r) {
  r.detail(std::string(kRunHelp));
  r.flag("project-file", &RunCmd::project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .predictor("yaml_file")
      .help("Path to project definition.");
  r.flag("repository", &RunCmd::repository).help("Override the repository.");
  r.flag("max-concurrency", &RunCmd::max_concurrency)
      .default_value("8")
      .help("Max concurrent builds.");
  r.flag("cache-dir", &RunCmd::cache_dir)
      .env("VELMORA_VPKG_CACHE")
      .help("Directory for cached vpkg package contents.");
  r.flag("control-plane-name", &RunCmd::control_plane_name)
      .help("Name of the dev control plane. Defaults to project name.");
  r.flag("velmora-version", &RunCmd::velmora_version).help("Version of Velmora to install.");
  r.flag("registry-dir", &RunCmd::registry_dir).help("Directory for local registry images.");
  // The default is true, so the flag has to be negatable for a user to withhold the role.
  r.flag("cluster-admin", &RunCmd::cluster_admin)
      .negatable()
      .default_value("true")
      .help("Grant Velmora the cluster-admin role.");
  r.flag("timeout", &RunCmd::timeout).default_value("5m").help("Max wait for project readiness.");
  r.flag("init-resources", &RunCmd::init_resources).help("Resources to apply before installing.");
  r.flag("extra-resources", &RunCmd::extra_resources).help("Resources to apply after installing.");
  r.after_apply(&RunCmd::after_apply);
  r.run(&RunCmd::run);
}

// The project is opened first, so a bad project file is reported ahead of a bad resource file.
// Each member is set only once its own load has succeeded, and run relies on all three being set.
Result<void> RunCmd::after_apply() {
  auto made = ::velmora::internal::project::projectfile::open(project_file);
  if (!made)
    return wrap(std::move(made).error(),
                "failed to parse project file " + gofmt::quote(project_file));
  opened = std::move(*made);
  auto init = load_resources(init_resources, "init");
  if (!init) return std::unexpected(std::move(init).error());
  init_raw = std::move(*init);
  auto extra = load_resources(extra_resources, "extra");
  if (!extra) return std::unexpected(std::move(extra).error());
  extra_raw = std::move(*extra);
  return {};
}

Result<void> RunCmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                         terminal::SpinnerPrinter& printer) {
  namespace session = ::velmora::internal::project::session;
  // The flag is 64 bits wide and the session takes an unsigned, so the value is clamped before the
  // cast. 0 becomes 1 and 8 stays 8; with a 32-bit unsigned, 4294967296 becomes 4294967295, where
  // a bare cast would wrap it to 0.
  const auto concurrency = static_cast<unsigned>(
      std::clamp<std::uint64_t>(max_concurrency, 1, std::numeric_limits<unsigned>::max()));
  // The session takes over the opened project, leaving `opened` moved from. It is a local that
  // lives until run_project returns.
  session::Session project(env, std::move(opened),
                           {.cache_dir = cache_dir, .max_concurrency = concurrency});
  return project_run::run_project(
      *this, project, {.init_raw = std::move(init_raw), .extra_raw = std::move(extra_raw)},
      ctx.out(), logger, printer);
}

// No after_apply is registered, so this command does not open the project file itself. That leaves
// room for a stop outside a project directory, with the name given by flag.
void StopCmd::describe(cli::Record<StopCmd>& r) {
  r.detail(std::string(kStopHelp));
  r.flag("project-file", &StopCmd::project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .predictor("yaml_file")
      .help("Path to project definition.");
  r.flag("control-plane-name", &StopCmd::control_plane_name)
      .help("Name of the dev control plane. Defaults to project name.");
  r.flag("registry-dir", &StopCmd::registry_dir).help("Directory for local registry images.");
  r.run(&StopCmd::run);
}

Result<void> StopCmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                          terminal::SpinnerPrinter& printer) {
  return project_run::stop_project(*this, ctx.out(), env, logger, printer);
}

}  // namespace velmora::cmd::project
