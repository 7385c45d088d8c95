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

// What a manager reaches beyond its project. Everything is borrowed and
// outlives the manager.
struct ManagerOptions {
  // The file add_dependency() rewrites, in the project filesystem.
  std::string project_file = "velmora-project.yaml";
  // How long add_dependency() waits for another run's lock on the project file.
  std::chrono::milliseconds project_file_lock_wait = std::chrono::seconds(30);
  // The package client and the resolver over it; a manager that handles
  // package dependencies or resolves references needs both (null: those
  // calls fail with kFailedPrecondition).
  const ::velmora::vpkg::Client* vpkg_client = nullptr;
  const vpkg::Resolver* resolver = nullptr;
  // The transport of the URL and Kubernetes sources; null: those sources fail
  // with kFailedPrecondition.
  http::Transport* http_transport = nullptr;
  // Null: anonymous.
  const git::AuthProvider* git_auth = nullptr;
  // Where the Kubernetes source reads the OpenAPI documents of a version.
  std::string kubernetes_raw_base = std::string(schemas::manager::kDefaultKubernetesRawBase);
};

// The generators of every language: go, json, kcl, python.
std::vector<std::shared_ptr<const schemas::generator::Interface>> all_languages();

class Manager {
 public:
  // `project` must have been parsed with defaults (its paths present);
  // `project_fs` is rooted at the project file's directory; `schemas` is the
  // schema manager of the project's schemas directory. Both are borrowed and
  // outlive the manager.
  Manager(Project project, fs::FileSystem& project_fs, schemas::manager::Manager& schemas,
          ManagerOptions options = {});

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
  Result<kube::GroupVersionKind> add_package(
      const Ctx& ctx, const std::string& ref, bool refresh,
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
  schemas::manager::Manager& schema_manager() const { return schemas_; }

 private:
  // `change` receives what the add changed in the schema lock, if anything.
  Result<std::optional<kube::GroupVersionKind>> add_dependency_no_write(
      const Ctx& ctx, const Dependency& dep, bool refresh,
      std::optional<schemas::manager::LockChange>* change = nullptr);
  Result<void> add_all(const Ctx& ctx, const async::EventChannel& events, bool refresh);

  Project project_;
  fs::FileSystem& project_fs_;
  schemas::manager::Manager& schemas_;
  ManagerOptions options_;
  std::shared_ptr<const git::Cloner> cloner_;
  std::mutex update_lock_;
};

// Removes the `paths.schemas` directory of `project` (parsed with defaults)
// from `project_fs`, rooted at the project file's directory; a missing one is
// no error.
Result<void> clean_schemas(const Project& project, fs::FileSystem& project_fs);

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
