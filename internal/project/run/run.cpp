/*
 * Runs a project on a local development control plane and tears that control plane down again.
 * run_project sets up the control plane and builds the images in parallel, then works strictly in
 * sequence: load the packages, apply the init resources, install the configuration, apply the
 * extra resources, write the kubeconfig and print what to do next. The first error ends the run.
 * stop_project finds the control plane by the same default name, and both take their settings from
 * control_plane_settings.
 */
#include "internal/project/run/run.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/project/builder.h"
#include "internal/project/controlplane/devcp.h"
#include "internal/project/controlplane/install.h"
#include "internal/project/controlplane/kubeconfig.h"
#include "internal/project/projectfile/projectfile.h"
#include "platform/fs/base_path.h"
#include "platform/gofmt/quote.h"
#include "platform/oci/reference.h"
#include "platform/task/group.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::internal::project::run {
namespace {

namespace cp = ::velmora::project::controlplane;
namespace iproject = ::velmora::internal::project;
using errors::Code;

// A variable that is set but empty counts as unset, so VELMORA_DEVCP_NODE_IMAGE="" keeps the
// default image.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// "Setting up control plane" as one step of the progress display.
Result<std::unique_ptr<cp::DevControlPlane>> set_up(const Ctx& ctx, const Options& options,
                                                    const std::string& name,
                                                    runenv::Environment& env,
                                                    docker::Client& lasting, log::Logger& logger,
                                                    const async::EventChannel& events) {
  // The step starts before the settings are made, so an error in making them also ends it with a
  // failure event and does not leave it open.
  const std::string step = "Setting up control plane";
  events.send_event(step, async::kEventStatusStarted);
  auto settings = control_plane_settings(env, lasting);
  Result<std::unique_ptr<cp::DevControlPlane>> plane =
      settings ? cp::ensure_local_dev_control_plane(
                     ctx, {cp::with_name(name), cp::with_velmora_version(options.velmora_version),
                           cp::with_registry_dir(options.registry_dir),
                           cp::with_cluster_admin(options.cluster_admin),
                           cp::with_logger(logger.with_values({})),
                           cp::with_settings(std::move(*settings))})
               : std::unexpected(std::move(settings).error());
  events.send_event(step, plane ? async::kEventStatusSuccess : async::kEventStatusFailure);
  return plane;
}

}  // namespace

// Fails only when the registry transport cannot be had. The result holds pointers and lambdas that
// refer to `env` and `lasting`, so it must not be used after either is gone.
Result<cp::Settings> control_plane_settings(runenv::Environment& env,
                                            ::velmora::docker::Client& lasting) {
  auto chart_transport = env.transport();
  if (!chart_transport) return std::unexpected(std::move(chart_transport).error());
  cp::Settings s;
  // Borrowed: the run environment outlives the control plane's handle.
  s.docker = std::shared_ptr<::velmora::docker::Client>(std::shared_ptr<void>{}, &lasting);
  s.processes = &env.runner();
  s.owner = &env.owner();
  s.kube = [&env](const kubeclient::RestConfig& rest) { return env.kube_client(rest); };
  s.kube_transport = [&env](const kubeclient::RestConfig& rest) {
    return env.kube_transport(rest);
  };
  s.chart_transport = *chart_transport;
  s.cluster.node_image = env_or("VELMORA_DEVCP_NODE_IMAGE", s.cluster.node_image);
  // Only the exact text "false" turns privileges off; "0", "False" or an empty value leave them
  // on.
  s.cluster.privileged = env_or("VELMORA_DEVCP_NODE_PRIVILEGED", "true") != "false";
  s.registry_image = env_or("VELMORA_DEVCP_REGISTRY_IMAGE", s.registry_image);
  s.helper_image = env_or("VELMORA_DEVCP_HELPER_IMAGE", s.helper_image);
  s.chart_repository = env_or("VELMORA_DEVCP_CHART_REPOSITORY", s.chart_repository);
  return s;
}

Result<void> run_project(const Options& options, session::Session& session, Inputs inputs,
                         std::ostream& out, log::Logger& logger,
                         terminal::SpinnerPrinter& printer) {
  // A structured binding has to name all the members in the order of their declaration, so a field
  // added to or moved within Options must be followed here.
  const auto& [project_file, repository, max_concurrency, cache_dir, control_plane_name_flag,
               velmora_version, registry_dir, cluster_admin, timeout] = options;
  auto& [init_raw, extra_raw] = inputs;
  runenv::Environment& env = session.environment();
  // A copy, so the repository override below reaches this build and tag without changing the
  // session's project.
  apis::dev::v1alpha1::Project proj = session.project();
  std::string control_plane_name = control_plane_name_flag;
  if (!repository.empty()) {
    // The tag is added only to make a full reference to parse; repository_name() leaves it out
    // again.
    auto ref = oci::Reference::parse(repository + ":" + std::string(oci::kDefaultTag));
    if (!ref) return wrap(std::move(ref).error(), "failed to parse repository");
    proj.spec.repository = ref->repository_name();
  }
  // For a project named "demo" this gives "velmora-demo". stop_project forms the same default, and
  // the two must stay alike or a stop without a name looks for another control plane.
  if (control_plane_name.empty()) control_plane_name = "velmora-" + proj.metadata.name;

  // The builder and the Docker client are fetched before the tasks start, so a failure here comes
  // before any control plane is touched.
  auto builder = session.builder();
  if (!builder) return std::unexpected(std::move(builder).error());
  auto lasting = env.lasting_docker();
  if (!lasting) return std::unexpected(std::move(lasting).error());

  // The control plane and the build at once; the first failure cancels the other.
  std::unique_ptr<cp::DevControlPlane> plane;
  // One task writes plane and the other writes images, and both are read only after group.wait()
  // has returned, so neither needs a lock.
  iproject::ImageTagMap images;
  auto both =
      printer.wrap_async_with_success_spinners([&](async::EventChannel events) -> Result<void> {
        task::Group group(env.ctx(), 2);
        group.go([&](const Ctx& c) -> Result<void> {
          auto made = set_up(c, options, control_plane_name, env, **lasting, logger, events);
          if (!made) return std::unexpected(std::move(made).error());
          plane = std::move(*made);
          return {};
        });
        group.go([&](const Ctx& c) -> Result<void> {
          auto built = (*builder)->build(c, proj, session.project_fs(),
                                         {iproject::build_with_logger(logger.with_values({})),
                                          iproject::build_with_event_channel(events)});
          if (!built) return std::unexpected(std::move(built).error());
          images = std::move(*built);
          return {};
        });
        // Has to be waited for inside this lambda, since both tasks use `events` by reference.
        return group.wait();
      });
  if (!both) return both;

  // Gives for example "registry.example/org/p:v0.0.0-1700000000". The seconds give a later run a
  // new tag. The strict parse below fails if the repository does not write out its registry.
  const std::string tag_text =
      proj.spec.repository + ":v0.0.0-" + std::to_string(std::time(nullptr));
  auto tag = oci::Reference::parse(tag_text, {.strict = true});
  if (!tag) return wrap(std::move(tag).error(), "failed to construct image tag");

  logger.debug("Loading packages into control plane");
  // Loading comes before the installation because the configuration is installed by this same tag
  // and its package has to be in the control plane by then.
  if (auto r = printer.wrap_with_success_spinner(
          "Loading packages into control plane",
          [&] { return plane->sideload(env.ctx(), images, *tag); });
      !r) {
    return wrap(std::move(r).error(), "failed to sideload packages");
  }
  if (!init_raw.empty()) {
    logger.debug("Applying init resources");
    if (auto r = printer.wrap_with_success_spinner(
            "Applying init resources",
            [&] { return cp::apply_resources(env.ctx(), plane->client(), init_raw); });
        !r) {
      return wrap(std::move(r).error(), "failed to apply init resources");
    }
  }
  // Made only now because the time starts to run at this call: loading and init resources use up
  // none of it, and the extra resources are not bound by it. A timeout of 0 leaves the
  // installation without a limit of its own.
  Ctx install_ctx = timeout.count() > 0 ? env.ctx().with_timeout(timeout) : env.ctx();
  logger.debug("Installing configuration package");
  if (auto r = printer.wrap_with_success_spinner(
          "Installing configuration",
          [&] {
            return cp::install_configuration(install_ctx, plane->client(), proj.metadata.name,
                                             logger, tag->to_string());
          });
      !r) {
    return wrap(std::move(r).error(), "failed to install configuration");
  }
  if (!extra_raw.empty()) {
    logger.debug("Applying extra resources");
    if (auto r = printer.wrap_with_success_spinner(
            "Applying extra resources",
            [&] { return cp::apply_resources(env.ctx(), plane->client(), extra_raw); });
        !r) {
      return wrap(std::move(r).error(), "failed to apply extra resources");
    }
  }

  // Checked before anything is written, so text that is not a YAML mapping never reaches the
  // user's kubeconfig. Text that parses to something else, such as a list, gets the "not a
  // mapping" error.
  auto parsed = yaml::parse(plane->kubeconfig());
  if (!parsed || !parsed->is_object()) {
    return wrap(parsed ? Error(Code::kInvalidArgument, "not a mapping") : std::move(parsed).error(),
                "failed to get kubeconfig");
  }
  auto path = cp::user_kubeconfig_path();
  if (!path) return wrap(std::move(path).error(), "failed to update kubeconfig");
  if (auto r = cp::write_kubeconfig(*path, plane->kubeconfig()); !r)
    return wrap(std::move(r).error(), "failed to update kubeconfig");

  // Points into `parsed`, or is null when the key is missing; a missing or non-string value is
  // printed as an empty quoted string.
  const json::Value* current = parsed->find("current-context");
  // The clean-up command shows the name this call returns, and falls back to the name as given if
  // the call fails.
  auto name = cp::control_plane_name(control_plane_name);
  out << plane->info() << "\n";
  out << "Kubeconfig updated. Current context is "
      << gofmt::quote(current && current->is_string() ? current->as_string() : "") << ".\n";
  out << "Run `kubectl get configurations` to see the installed project configuration.\n";
  out << "Run `kind delete cluster --name " << (name ? *name : control_plane_name)
      << "` to clean up.\n";
  return {};
}

Result<void> stop_project(const StopOptions& options, std::ostream& out, runenv::Environment& env,
                          log::Logger& logger, terminal::SpinnerPrinter& printer) {
  const auto& [project_file, control_plane_name, registry_dir] = options;
  auto lasting = env.lasting_docker();
  if (!lasting) return std::unexpected(std::move(lasting).error());
  std::string name = control_plane_name;
  if (name.empty()) {
    std::error_code ec;
    // Made absolute because a bare "velmora-project.yaml" has no parent path to open.
    // "/work/app/velmora-project.yaml" splits into the directory "/work/app" and the file name.
    const std::filesystem::path file = std::filesystem::absolute(project_file, ec);
    if (ec)
      return fail(Code::kInternal, "cannot make " + project_file + " absolute: " + ec.message());
    fs::BasePathFileSystem dir(file.parent_path().string());
    auto parsed = iproject::projectfile::parse(dir, file.filename().string());
    // The parser's own error is replaced, whatever it was, by the advice to pass a name.
    if (!parsed) {
      return fail(Code::kFailedPrecondition,
                  "this is not a project directory; use --control-plane-name to specify the "
                  "control plane name");
    }
    // Matches only a control plane started under the default name; one started with a name of its
    // own has to be stopped by that name.
    name = "velmora-" + parsed->metadata.name;
  }
  logger.debug("Tearing down local dev control plane", {{"name", name}});
  if (auto r = printer.wrap_with_success_spinner("Tearing down control plane", [&] {
        auto settings = control_plane_settings(env, **lasting);
        // The lambda's return type is deduced, so the error is put into a Result<void> to agree
        // with the other return.
        if (!settings) return Result<void>(std::unexpected(std::move(settings).error()));
        return cp::teardown_local_dev_control_plane(env.ctx(), name, registry_dir,
                                                    std::move(*settings));
      });
      !r) {
    return r;
  }
  out << "Local dev control plane " << gofmt::quote(name) << " has been torn down.\n";
  return {};
}

}  // namespace velmora::internal::project::run
