#pragma once

// The dependency manager: turns a project's dependencies (packages, git
// repositories, URLs, Kubernetes versions) into language bindings through the
// schema manager, records new dependencies in the project file, resolves
// package references for the render commands and cleans the schemas directory
// and the package cache.
//
// A manager lives for one command. add_all() and refresh_all() run one task
// per dependency; the package client and resolver must allow concurrent use.
// add_dependency() may be called from several threads: the update lock
// serialises the rewrites of the project file.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apis/dev/v1alpha1/project.h"
#include "internal/async/event.h"
#include "internal/git/git.h"
#include "internal/schemas/generator/generator.h"
#include "internal/schemas/manager/manager.h"
#include "internal/schemas/runner/runner.h"
#include "internal/vpkg/resolver.h"
#include "pkg/vpkg/client.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/http/http.h"
#include "platform/kube/gvk.h"
#include "platform/oci/reference.h"

namespace velmora::internal::dependency {

using apis::dev::v1alpha1::Dependency;
using apis::dev::v1alpha1::Project;

struct ManagerOptions {
  std::string project_file = "velmora-project.yaml";
  // How long add_dependency() waits for another run's lock on the project file.
  std::chrono::milliseconds project_file_lock_wait = std::chrono::seconds(30);
  // Null: the project filesystem restricted to the project's paths.schemas.
  std::shared_ptr<fs::FileSystem> schema_fs;
  // Unset: go, json, kcl and python, in this order.
  std::optional<std::vector<std::shared_ptr<const schemas::generator::Interface>>> generators;
  // Null: the container runner with the project's imageConfigs.
  std::shared_ptr<schemas::runner::SchemaRunner> schema_runner;
  // Null: anonymous.
  std::shared_ptr<const git::AuthProvider> git_auth;
  std::shared_ptr<const ::velmora::vpkg::Client> vpkg_client;
  std::shared_ptr<const vpkg::Resolver> resolver;
  // The transport of the URL and Kubernetes sources; null: a network transport.
  std::shared_ptr<http::Transport> http_transport;
  // Where the Kubernetes source reads the OpenAPI documents of a version.
  std::string kubernetes_raw_base = std::string(schemas::manager::kDefaultKubernetesRawBase);
};

using ManagerOption = std::function<void(ManagerOptions&)>;

ManagerOption with_project_file(std::string name);
ManagerOption with_schema_fs(std::shared_ptr<fs::FileSystem> fs);
ManagerOption with_schema_generators(
    std::vector<std::shared_ptr<const schemas::generator::Interface>> generators);
ManagerOption with_schema_runner(std::shared_ptr<schemas::runner::SchemaRunner> runner);
ManagerOption with_git_auth_provider(std::shared_ptr<const git::AuthProvider> provider);
// The client and the resolver over it; a manager that handles package
// dependencies or resolves references needs both.
ManagerOption with_vpkg_client(std::shared_ptr<const ::velmora::vpkg::Client> client);
ManagerOption with_resolver(std::shared_ptr<const vpkg::Resolver> resolver);
ManagerOption with_http_transport(std::shared_ptr<http::Transport> transport);
ManagerOption with_kubernetes_raw_base(std::string base);

// The generators of every language: go, json, kcl, python.
std::vector<std::shared_ptr<const schemas::generator::Interface>> all_languages();

class Manager {
 public:
  // `project` must have been parsed with defaults (its paths present);
  // `project_fs` is rooted at the project file's directory.
  Manager(Project project, std::shared_ptr<fs::FileSystem> project_fs, ManagerOptions options,
          std::shared_ptr<schemas::manager::Manager> schemas);

  // The resolver's reference for `ref`: a constraint gives the repository
  // tagged with the highest published version satisfying it, a digest
  // reference comes back unchanged, another tag as a tag reference. Fails as
  // the resolver does, or kFailedPrecondition without a resolver.
  Result<oci::Reference> resolve_ref(const Ctx& ctx, const std::string& ref) const;

  // The package references of the project's function dependencies, resolved
  // with resolve_ref(), in file order: every dependency of type "vpkg" with a
  // package that is not API-only. Fails with "cannot resolve function
  // dependency %s" (the reference as package_reference() writes it).
  Result<std::vector<oci::Reference>> resolve_function_dependencies(const Ctx& ctx) const;

  // Resolves and fetches a package (pull policy Always when `refresh`),
  // generates bindings for its CRDs and returns the kind the package installs
  // as ("cannot resolve %s", "failed to fetch %s", "cannot identify package
  // %s", "cannot extract CRDs from %s"; the schema manager's errors as they are).
  // `change` receives what the add changed in the schema lock, if anything.
  Result<kube::GroupVersionKind> add_package(const Ctx& ctx, const std::string& ref, bool refresh,
                                             std::optional<schemas::manager::LockChange>* change = nullptr);

  // Generates bindings for `dependency`, fills in a package's apiVersion and
  // kind, and upserts it into the project file and this manager's project.
  // Nothing is written when generation fails; when the project file cannot be
  // rewritten (its lock not taken in time, or the rewrite failing), the schema
  // lock file is put back as it was, so the project file and the lock stay
  // unchanged (bindings already generated stay).
  Result<void> add_dependency(const Ctx& ctx, Dependency dependency);

  // Generate bindings for every dependency at once, one task each, the first
  // failure cancelling the others; the project file is not rewritten.
  // refresh_all re-resolves and pulls packages again. Each task sends
  // {"Updating dependency <description>", started} and then success or
  // failure on `events` when it is present.
  Result<void> add_all(const Ctx& ctx, const async::EventChannel& events);
  Result<void> refresh_all(const Ctx& ctx, const async::EventChannel& events);

  // Removes the project's schemas directory; a missing one is no error.
  Result<void> clean();

  const Project& project() const { return project_; }
  // The schema manager the bindings are generated with, for callers that
  // generate bindings of their own into the same schemas directory.
  schemas::manager::Manager& schema_manager() const { return *schemas_; }

 private:
  // `change` receives what the add changed in the schema lock, if anything.
  Result<std::optional<kube::GroupVersionKind>> add_dependency_no_write(
      const Ctx& ctx, const Dependency& dep, bool refresh,
      std::optional<schemas::manager::LockChange>* change = nullptr);
  Result<void> add_all(const Ctx& ctx, const async::EventChannel& events, bool refresh);

  Project project_;
  std::shared_ptr<fs::FileSystem> project_fs_;
  ManagerOptions options_;
  std::shared_ptr<schemas::manager::Manager> schemas_;
  std::shared_ptr<const git::Cloner> cloner_;
  std::mutex update_lock_;
};

// Applies `options` over the defaults and builds the schema manager. Fails
// only when the default container runner refuses the project's imageConfigs.
Result<std::unique_ptr<Manager>> new_manager(Project project,
                                             std::shared_ptr<fs::FileSystem> project_fs,
                                             const std::vector<ManagerOption>& options = {});

// Removes the package cache directory `dir` of `fs` and everything in it; a
// missing directory is no error. Refuses ("cannot remove vpkg cache at %s:
// refusing to remove ...") the filesystem root, `home` or one of its
// ancestors, `cwd` or one of its ancestors, and a directory that holds
// anything but cache entries ("*.gz" files and the temporaries of their
// writes). `dir`, `home` and `cwd` are absolute or made so against `cwd`.
Result<void> clean_packages(const std::string& dir, fs::FileSystem& fs, const std::string& home,
                            const std::string& cwd);

// One line that names where a dependency comes from: a package (":" and the
// version when there is one), a git repository (" (" ref ")" and " at " path
// when set), a URL, "Kubernetes API " and the version, or "unknown source".
// User information in URLs is left out.
std::string get_source_description(const Dependency& dependency);

// Replaces the first dependency that matches `dependency` (same type and the
// same package, repository or URL, or both Kubernetes) or appends it.
void upsert_dependency(Project& project, const Dependency& dependency);
bool matches_dependency(const Dependency& existing, const Dependency& dependency);

// The reference of a package dependency: package, then "@" and the version
// when it is a digest, else ":" and the version when there is one.
std::string package_reference(const apis::dev::v1alpha1::VpkgDependency& vpkg);

}  // namespace velmora::internal::dependency
