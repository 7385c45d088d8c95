#include "cmd/velmora/project/run.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ostream>

#include "cmd/velmora/render/inputs.h"
#include "internal/dependency/commands.h"
#include "internal/dependency/manager.h"
#include "internal/project/builder.h"
#include "internal/project/functions/functions.h"
#include "internal/project/controlplane/devcp.h"
#include "internal/project/controlplane/install.h"
#include "internal/project/controlplane/kubeconfig.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/schemas/manager/manager.h"
#include "internal/schemas/runner/container.h"
#include "platform/fs/base_path.h"
#include "platform/gofmt/quote.h"
#include "platform/oci/reference.h"
#include "platform/task/group.h"
#include "platform/yaml/reader.h"
#include "platform/yaml/emitter.h"

namespace velmora::cmd::project {

::velmora::project::controlplane::Settings control_plane_settings(::velmora::docker::Client& lasting);

namespace {

namespace cp = ::velmora::project::controlplane;
namespace iproject = internal::project;
using errors::Code;

constexpr std::string_view kRunHelp = R"(The `run` command builds a project and runs it on a local development control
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

constexpr std::string_view kStopHelp = R"(The `stop` command removes the local cluster and the local OCI registry that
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

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// The raw resources of every path, in order: each YAML document as JSON.
Result<std::vector<std::string>> load_resources(const std::vector<std::string>& paths, const char* what) {
  auto os = fs::new_os_filesystem();
  std::vector<std::string> out;
  for (const auto& path : paths) {
    auto docs = render::load_yaml_stream(*os, path);
    if (!docs) return wrap(std::move(docs).error(), std::string("failed to read ") + what + " resources from " + path);
    for (const auto& doc : *docs) {
      auto json = yaml::to_json(doc);
      if (!json) return wrap(std::move(json).error(), std::string("failed to unmarshal ") + what + " resource from " + path);
      out.push_back(std::move(*json));
    }
  }
  return out;
}

// "Setting up control plane" as one step of the progress display.
Result<std::unique_ptr<cp::DevControlPlane>> set_up(const Ctx& ctx, const RunCmd& cmd, const std::string& name,
                                                    docker::Client& lasting, log::Logger& logger,
                                                    const async::EventChannel& events) {
  const std::string step = "Setting up control plane";
  events.send_event(step, async::kEventStatusStarted);
  auto plane = cp::ensure_local_dev_control_plane(
      ctx, {cp::with_name(name), cp::with_velmora_version(cmd.velmora_version), cp::with_registry_dir(cmd.registry_dir),
            cp::with_cluster_admin(cmd.cluster_admin), cp::with_logger(logger.with_values({})),
            cp::with_settings(control_plane_settings(lasting))});
  events.send_event(step, plane ? async::kEventStatusSuccess : async::kEventStatusFailure);
  return plane;
}



}  // namespace

// The images and servers the control plane is made from: the defaults, each
// replaced by its environment variable when set (VELMORA_DEVCP_NODE_IMAGE,
// VELMORA_DEVCP_REGISTRY_IMAGE, VELMORA_DEVCP_HELPER_IMAGE,
// VELMORA_DEVCP_CHART_REPOSITORY, and VELMORA_DEVCP_NODE_PRIVILEGED=false for
// a node image that needs no privileges).

cp::Settings control_plane_settings(::velmora::docker::Client& lasting) {
  cp::Settings s;
  // Borrowed: the run environment outlives the control plane's handle.
  s.docker = std::shared_ptr<::velmora::docker::Client>(std::shared_ptr<void>{}, &lasting);
  s.cluster.node_image = env_or("VELMORA_DEVCP_NODE_IMAGE", s.cluster.node_image);
  s.cluster.privileged = env_or("VELMORA_DEVCP_NODE_PRIVILEGED", "true") != "false";
  s.registry_image = env_or("VELMORA_DEVCP_REGISTRY_IMAGE", s.registry_image);
  s.helper_image = env_or("VELMORA_DEVCP_HELPER_IMAGE", s.helper_image);
  s.chart_repository = env_or("VELMORA_DEVCP_CHART_REPOSITORY", s.chart_repository);
  return s;
}

void RunCmd::describe(cli::Record<RunCmd>& r) {
  r.detail(std::string(kRunHelp));
  r.flag("project-file", &RunCmd::project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .predictor("yaml_file")
      .help("Path to project definition.");
  r.flag("repository", &RunCmd::repository).help("Override the repository.");
  r.flag("max-concurrency", &RunCmd::max_concurrency).default_value("8").help("Max concurrent builds.");
  r.flag("cache-dir", &RunCmd::cache_dir)
      .env("VELMORA_VPKG_CACHE")
      .help("Directory for cached vpkg package contents.");
  r.flag("control-plane-name", &RunCmd::control_plane_name)
      .help("Name of the dev control plane. Defaults to project name.");
  r.flag("velmora-version", &RunCmd::velmora_version).help("Version of Velmora to install.");
  r.flag("registry-dir", &RunCmd::registry_dir).help("Directory for local registry images.");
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

Result<void> RunCmd::after_apply() {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::absolute(project_file, ec);
  if (ec) return fail(Code::kInternal, "cannot make " + project_file + " absolute: " + ec.message());
  proj_fs = std::make_shared<fs::BasePathFileSystem>(file.parent_path().string());
  project_file_name = file.filename().string();
  auto parsed = iproject::projectfile::parse(*proj_fs, project_file_name);
  if (!parsed) return wrap(std::move(parsed).error(), "failed to parse project file " + gofmt::quote(project_file));
  proj = std::move(*parsed);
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
  if (!repository.empty()) {
    auto ref = oci::Reference::parse(repository + ":" + std::string(oci::kDefaultTag));
    if (!ref) return wrap(std::move(ref).error(), "failed to parse repository");
    proj.spec.repository = ref->repository_name();
  }
  if (control_plane_name.empty()) control_plane_name = "velmora-" + proj.metadata.name;

  // The schema machinery, the package client and the dependency manager.
  const std::string schemas = proj.spec.paths ? proj.spec.paths->schemas : "schemas";
  std::shared_ptr<fs::FileSystem> schema_fs(new fs::BasePathFileSystem(*proj_fs, schemas),
                                            [keep = proj_fs](fs::FileSystem* view) { delete view; });
  auto generators = internal::dependency::all_languages();
  auto runner = internal::dependency::schema_runner(env, proj);
  if (!runner) return std::unexpected(std::move(runner).error());
  std::shared_ptr<internal::schemas::runner::SchemaRunner> schema_runner = std::move(*runner);
  internal::schemas::manager::Manager schema_manager(schema_fs, generators, schema_runner);
  auto packages = internal::dependency::package_options(env, proj, internal::dependency::cache_dir_or_default(cache_dir));
  if (!packages) return std::unexpected(std::move(packages).error());
  std::vector<internal::dependency::ManagerOption> manager_options{
      internal::dependency::with_project_file(project_file), internal::dependency::with_schema_fs(schema_fs),
      internal::dependency::with_schema_generators(generators), internal::dependency::with_schema_runner(schema_runner)};
  manager_options.insert(manager_options.end(), packages->begin(), packages->end());
  auto dependencies = internal::dependency::new_manager(proj, proj_fs, manager_options);
  if (!dependencies) return std::unexpected(std::move(dependencies).error());
  auto identifier = iproject::functions::new_identifier(env);
  if (!identifier) return std::unexpected(std::move(identifier).error());
  auto lasting = env.lasting_docker();
  if (!lasting) return std::unexpected(std::move(lasting).error());
  auto builder = iproject::new_builder(
      **identifier,
      {iproject::build_with_max_concurrency(static_cast<unsigned>(std::max<std::uint64_t>(max_concurrency, 1))),
       iproject::build_with_schema_manager(&schema_manager), iproject::build_with_dependency_manager(dependencies->get())});

  // The control plane and the build at once; the first failure cancels the other.
  std::unique_ptr<cp::DevControlPlane> plane;
  iproject::ImageTagMap images;
  auto both = printer.wrap_async_with_success_spinners([&](async::EventChannel events) -> Result<void> {
    task::Group group(env.ctx(), 2);
    group.go([&](const Ctx& c) -> Result<void> {
      auto made = set_up(c, *this, control_plane_name, **lasting, logger, events);
      if (!made) return std::unexpected(std::move(made).error());
      plane = std::move(*made);
      return {};
    });
    group.go([&](const Ctx& c) -> Result<void> {
      auto built = builder->build(c, proj, *proj_fs,
                                  {iproject::build_with_logger(logger.with_values({})), iproject::build_with_event_channel(events)});
      if (!built) return std::unexpected(std::move(built).error());
      images = std::move(*built);
      return {};
    });
    return group.wait();
  });
  if (!both) return both;

  const std::string tag_text = proj.spec.repository + ":v0.0.0-" + std::to_string(std::time(nullptr));
  auto tag = oci::Reference::parse(tag_text, {.strict = true});
  if (!tag) return wrap(std::move(tag).error(), "failed to construct image tag");

  logger.debug("Loading packages into control plane");
  if (auto r = printer.wrap_with_success_spinner("Loading packages into control plane",
                                                 [&] { return plane->sideload(env.ctx(), images, *tag); });
      !r) {
    return wrap(std::move(r).error(), "failed to sideload packages");
  }
  if (!init_raw.empty()) {
    logger.debug("Applying init resources");
    if (auto r = printer.wrap_with_success_spinner("Applying init resources",
                                                   [&] { return cp::apply_resources(env.ctx(), plane->client(), init_raw); });
        !r) {
      return wrap(std::move(r).error(), "failed to apply init resources");
    }
  }
  Ctx install_ctx = timeout.count() > 0 ? env.ctx().with_timeout(timeout) : env.ctx();
  logger.debug("Installing configuration package");
  if (auto r = printer.wrap_with_success_spinner("Installing configuration", [&] {
        return cp::install_configuration(install_ctx, plane->client(), proj.metadata.name, logger, tag->to_string());
      });
      !r) {
    return wrap(std::move(r).error(), "failed to install configuration");
  }
  if (!extra_raw.empty()) {
    logger.debug("Applying extra resources");
    if (auto r = printer.wrap_with_success_spinner("Applying extra resources",
                                                   [&] { return cp::apply_resources(env.ctx(), plane->client(), extra_raw); });
        !r) {
      return wrap(std::move(r).error(), "failed to apply extra resources");
    }
  }

  auto parsed = yaml::parse(plane->kubeconfig());
  if (!parsed || !parsed->is_object()) {
    return wrap(parsed ? Error(Code::kInvalidArgument, "not a mapping") : std::move(parsed).error(), "failed to get kubeconfig");
  }
  auto path = cp::user_kubeconfig_path();
  if (!path) return wrap(std::move(path).error(), "failed to update kubeconfig");
  if (auto r = cp::write_kubeconfig(*path, plane->kubeconfig()); !r) return wrap(std::move(r).error(), "failed to update kubeconfig");

  const json::Value* current = parsed->find("current-context");
  auto name = cp::control_plane_name(control_plane_name);
  std::ostream& out = ctx.out();
  out << plane->info() << "\n";
  out << "Kubeconfig updated. Current context is " << gofmt::quote(current && current->is_string() ? current->as_string() : "")
      << ".\n";
  out << "Run `kubectl get configurations` to see the installed project configuration.\n";
  out << "Run `kind delete cluster --name " << (name ? *name : control_plane_name) << "` to clean up.\n";
  return {};
}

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
  auto lasting = env.lasting_docker();
  if (!lasting) return std::unexpected(std::move(lasting).error());
  std::string name = control_plane_name;
  if (name.empty()) {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::absolute(project_file, ec);
    if (ec) return fail(Code::kInternal, "cannot make " + project_file + " absolute: " + ec.message());
    fs::BasePathFileSystem dir(file.parent_path().string());
    auto parsed = iproject::projectfile::parse(dir, file.filename().string());
    if (!parsed) {
      return fail(Code::kFailedPrecondition,
                  "this is not a project directory; use --control-plane-name to specify the control plane name");
    }
    name = "velmora-" + parsed->metadata.name;
  }
  logger.debug("Tearing down local dev control plane", {{"name", name}});
  if (auto r = printer.wrap_with_success_spinner("Tearing down control plane", [&] {
        return cp::teardown_local_dev_control_plane(env.ctx(), name, registry_dir, control_plane_settings(**lasting));
      });
      !r) {
    return r;
  }
  ctx.out() << "Local dev control plane " << gofmt::quote(name) << " has been torn down.\n";
  return {};
}

}  // namespace velmora::cmd::project
