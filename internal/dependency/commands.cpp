#include "internal/dependency/commands.h"

#include <filesystem>

#include "internal/dependency/cache_dir.h"
#include "internal/dependency/redact.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/vpkg/client.h"
#include "internal/vpkg/fetcher.h"
#include "platform/fs/base_path.h"

namespace velmora::internal::dependency {
namespace {

namespace dev = apis::dev::v1alpha1;

Result<void> redacted(Result<void> r) {
  if (r) return r;
  return std::unexpected(redact_error(std::move(r).error()));
}

template <class T>
Result<T> redacted(Result<T> r) {
  if (r) return r;
  return std::unexpected(redact_error(std::move(r).error()));
}

Result<std::unique_ptr<Manager>> open_manager(runenv::Environment* env, const CommandOptions& options,
                                              bool with_packages, std::vector<ManagerOption> extra = {}) {
  auto opened = open_project(options.project_file);
  if (!opened) return std::unexpected(std::move(opened).error());
  std::vector<ManagerOption> manager_options{with_project_file(opened->file_name)};
  if (env) {
    auto runner = schema_runner(*env, opened->project);
    if (!runner) return std::unexpected(std::move(runner).error());
    manager_options.push_back(with_schema_runner(std::move(*runner)));
  }
  if (env && with_packages) {
    auto packages = package_options(*env, opened->project, cache_dir_or_default(options.cache_dir));
    if (!packages) return std::unexpected(std::move(packages).error());
    manager_options.insert(manager_options.end(), packages->begin(), packages->end());
  }
  manager_options.insert(manager_options.end(), extra.begin(), extra.end());
  manager_options.insert(manager_options.end(), options.manager_options.begin(),
                         options.manager_options.end());
  return new_manager(std::move(opened->project), std::move(opened->fs), manager_options);
}

}  // namespace

Result<Dependency> build_dependency(const AddRequest& request) {
  const std::string& p = request.package;
  auto no_api_only = [&]() -> Result<void> {
    if (request.api_only) {
      return fail(Code::kInvalidArgument, "--api-only is only valid for vpkg dependencies");
    }
    return {};
  };
  Dependency dep;
  if (p.starts_with("k8s:")) {
    std::string version = p.substr(4);
    if (version.empty()) {
      return fail(Code::kInvalidArgument, "k8s version is required (e.g., k8s:v1.33.0)");
    }
    if (auto ok = no_api_only(); !ok) return std::unexpected(ok.error());
    dep.type = dev::kDependencyTypeK8s;
    dep.k8s = dev::K8sDependency{.version = std::move(version)};
    return dep;
  }
  if (!request.git_ref.empty()) {
    if (p.empty()) {
      return fail(Code::kInvalidArgument,
                  "repository URL is required for git-based CRD dependencies");
    }
    if (auto ok = no_api_only(); !ok) return std::unexpected(ok.error());
    dep.type = dev::kDependencyTypeCRD;
    dep.git = dev::GitDependency{.repository = p, .ref = request.git_ref, .path = request.git_path};
    return dep;
  }
  if (p.starts_with("http://") || p.starts_with("https://")) {
    if (auto ok = no_api_only(); !ok) return std::unexpected(ok.error());
    dep.type = dev::kDependencyTypeCRD;
    dep.http = dev::HTTPDependency{.url = p};
    return dep;
  }
  dev::VpkgDependency vpkg{.api_only = request.api_only};
  auto ref = oci::Reference::parse(p, {.strict = true});
  if (ref && ref->is_digest()) {
    vpkg.package = ref->repository_name();
    vpkg.version = ref->digest->to_string();
  } else {
    const std::size_t colon = p.rfind(':');
    // A colon followed by a path is a registry's port, not a version.
    if (colon == std::string::npos || p.find('/', colon) != std::string::npos) {
      vpkg.package = p;
      vpkg.version = ">=v0.0.0";
    } else {
      vpkg.package = p.substr(0, colon);
      vpkg.version = p.substr(colon + 1);
    }
  }
  dep.type = dev::kDependencyTypeVpkg;
  dep.vpkg = std::move(vpkg);
  return dep;
}

Result<OpenedProject> open_project(const std::string& project_file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(project_file, ec);
  if (ec) {
    return fail(Code::kInvalidArgument,
                "cannot make " + project_file + " absolute: " + ec.message());
  }
  OpenedProject out;
  out.fs = std::make_shared<fs::BasePathFileSystem>(absolute.parent_path().string());
  out.file_name = absolute.filename().string();
  auto project = project::projectfile::parse(*out.fs, out.file_name);
  if (!project) return std::unexpected(std::move(project).error());
  out.project = std::move(*project);
  return out;
}

std::string cache_dir_or_default(const std::string& flag) {
  return flag.empty() ? default_cache_dir() : flag;
}

Result<std::vector<ManagerOption>> package_options(runenv::Environment& env, const Project& project,
                                                   const std::string& cache_dir) {
  auto transport = env.transport();
  if (!transport) return std::unexpected(std::move(transport).error());
  auto client = vpkg::new_client(
      std::shared_ptr<const ::velmora::vpkg::Fetcher>(
          // What the fetches read is noted for later pushes into other repositories.
          vpkg::new_remote_fetcher({.keychain = env.keychain(),
                                    .transport = **transport,
                                    .blob_record_dir = default_blob_record_dir()})),
      {vpkg::with_cache_dir(cache_dir), vpkg::with_image_configs(project.spec.image_configs.items()),
       vpkg::with_cluster_client_maker(
           [&env](const kubeclient::RestConfig& rest) { return env.kube_client(rest); })});
  if (!client) return std::unexpected(std::move(client).error());
  std::shared_ptr<const ::velmora::vpkg::Client> shared(std::move(*client));
  auto resolver = std::make_shared<const vpkg::Resolver>(*shared);
  // Borrowed from the environment, which outlives the manager.
  std::shared_ptr<http::Transport> downloads(std::shared_ptr<void>{}, *transport);
  return std::vector<ManagerOption>{with_vpkg_client(shared), with_resolver(resolver),
                                    with_http_transport(std::move(downloads))};
}

Result<std::shared_ptr<schemas::runner::SchemaRunner>> schema_runner(runenv::Environment& env,
                                                                     const Project& project) {
  auto docker = env.docker();
  if (!docker) return std::unexpected(std::move(docker).error());
  auto runner = schemas::runner::new_real_schema_runner(project.spec.image_configs.items(), **docker,
                                                          env.runner());
  if (!runner) return std::unexpected(std::move(runner).error());
  return std::shared_ptr<schemas::runner::SchemaRunner>(std::move(*runner));
}

Result<void> add(runenv::Environment& env, const CommandOptions& options, const AddRequest& request,
                 log::Logger& logger, terminal::SpinnerPrinter& printer) {
  auto manager = redacted(open_manager(&env, options, true));
  if (!manager) return std::unexpected(std::move(manager).error());
  auto dep = build_dependency(request);
  if (!dep) return std::unexpected(std::move(dep).error());
  const std::string description = get_source_description(*dep);
  logger.debug("Adding dependency", {{"dependency", description}});
  return redacted(printer.wrap_with_success_spinner(
      "Adding " + description, [&] { return (*manager)->add_dependency(env.ctx(), *dep); }));
}

Result<void> update_cache(runenv::Environment& env, const CommandOptions& options, const std::string& git_username,
                          const std::string& git_token, log::Logger& logger,
                          terminal::SpinnerPrinter& printer) {
  std::vector<ManagerOption> extra;
  if (!git_token.empty()) {
    extra.push_back(
        with_git_auth_provider(std::make_shared<git::HTTPSAuthProvider>(git_username, git_token)));
  }
  auto manager = redacted(open_manager(&env, options, true, std::move(extra)));
  if (!manager) return std::unexpected(std::move(manager).error());
  logger.debug("Updating all dependencies");
  return redacted(printer.wrap_async_with_success_spinners(
      [&](async::EventChannel events) { return (*manager)->refresh_all(env.ctx(), events); }));
}

Result<void> clean_cache(const CommandOptions& options, bool keep_packages,
                         const std::string& home, const std::string& cwd, std::ostream& out) {
  auto manager = redacted(open_manager(nullptr, options, false));
  if (!manager) return std::unexpected(std::move(manager).error());
  if (auto cleaned = (*manager)->clean(); !cleaned) return cleaned;
  if (!keep_packages) {
    auto os = fs::new_os_filesystem();
    if (auto removed = clean_packages(cache_dir_or_default(options.cache_dir), *os, home, cwd);
        !removed) {
      return removed;
    }
  }
  out << "Schema cache cleaned\n";
  return {};
}

}  // namespace velmora::internal::dependency
