/*
 * Generates language bindings for a project's dependencies and keeps the project file in step with
 * them. add_dependency() and both bulk calls go through add_dependency_no_write(), which chooses a
 * source for the dependency and hands it to the schema manager; packages take the route through
 * add_package(), which resolves and fetches them first. add_dependency() alone rewrites the
 * project file, after generation has succeeded, and takes back its schema lock entry if the
 * rewrite fails. The free functions at the end clean directories and describe, match and format
 * dependencies without a manager.
 */
#include "internal/dependency/manager.h"

#include <algorithm>

#include "internal/dependency/redact.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/vpkg/crdfs.h"
#include "platform/fs/lock.h"
#include "platform/heap/heap.h"
#include "platform/task/group.h"

namespace velmora::internal::dependency {
namespace {

namespace dev = apis::dev::v1alpha1;
using schemas::manager::SourceType;

// Accepts exactly 71 characters: "sha256:" and 64 lowercase hex digits. With an uppercase digit
// the value counts as a plain version, and package_reference() joins it with ":" instead of "@".
bool is_digest(std::string_view v) {
  constexpr std::string_view kPrefix = "sha256:";
  if (!v.starts_with(kPrefix) || v.size() != kPrefix.size() + 64) return false;
  return std::all_of(v.begin() + kPrefix.size(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// The kind a package installs as: its metadata kind with the "meta." prefix
// taken off the group.
Result<kube::GroupVersionKind> runtime_gvk_for_package(const ::velmora::vpkg::Package& pkg) {
  if (!pkg.meta) {
    return fail(Code::kInvalidArgument, "package does not hold exactly one metadata object");
  }
  kube::GroupVersionKind gvk = pkg.meta->type_meta().group_version_kind();
  if (!gvk.group.starts_with("meta.")) {
    return fail(Code::kInvalidArgument,
                "package metadata group " + gvk.group + " does not start with \"meta.\"");
  }
  // Drops the 5 characters of "meta.", so "meta.fn.test" becomes "fn.test". A group of just
  // "meta." leaves an empty group, which add_dependency() writes as an apiVersion without a slash.
  gvk.group = gvk.group.substr(5);
  return gvk;
}

// Goes by the declared type, not by which source is set: a git or HTTP dependency of type k8s is
// read as OpenAPI, and of any other type as CRDs.
SourceType content_type(const Dependency& dep) {
  return std::string(dep.type == dev::kDependencyTypeK8s ? schemas::manager::kSourceTypeOpenAPI
                                                        : schemas::manager::kSourceTypeCRD);
}

}  // namespace

std::vector<std::shared_ptr<const schemas::generator::Interface>> all_languages() {
  namespace g = schemas::generator;
  return {g::new_go_generator(), g::new_json_generator(), g::new_kcl_generator(),
          g::new_python_generator()};
}

namespace {

// A borrowed object as the sources take it; null stays null.
template <class T>
std::shared_ptr<T> borrowed(T* p) {
  // Aliasing an empty owner gives a shared_ptr that never deletes `p` and does not extend its
  // life, so the object must outlive every source that holds the pointer.
  return std::shared_ptr<T>(std::shared_ptr<void>{}, p);
}

}  // namespace

Manager::Manager(Project project, fs::FileSystem& project_fs, schemas::manager::Manager& schemas,
                 ManagerOptions options)
    : project_(std::move(project)),
      project_fs_(project_fs),
      schemas_(schemas),
      options_(std::move(options)),
      cloner_(std::make_shared<git::DefaultCloner>()) {}

Result<oci::Reference> Manager::resolve_ref(const Ctx& ctx, const std::string& ref) const {
  if (!options_.resolver) return fail(Code::kFailedPrecondition, "no package resolver configured");
  auto resolved = options_.resolver->resolve(ctx, ref);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  return std::move(resolved->ref);
}

// The first reference that fails to resolve ends the walk, and those already resolved are dropped
// with it.
Result<std::vector<oci::Reference>> Manager::resolve_function_dependencies(const Ctx& ctx) const {
  std::vector<oci::Reference> out;
  for (const Dependency& dep : project_.spec.dependencies) {
    if (dep.type != dev::kDependencyTypeVpkg || !dep.vpkg || dep.vpkg->api_only) continue;
    const std::string ref = package_reference(*dep.vpkg);
    auto resolved = resolve_ref(ctx, ref);
    if (!resolved) {
      return wrap(std::move(resolved).error(), "cannot resolve function dependency " + ref);
    }
    out.push_back(std::move(*resolved));
  }
  return out;
}

Result<kube::GroupVersionKind> Manager::add_package(
    const Ctx& ctx, const std::string& ref, bool refresh,
    std::optional<schemas::manager::LockChange>* change) {
  // Both are checked up front because this path needs both, while resolve_ref() makes do with the
  // resolver.
  if (!options_.resolver || !options_.vpkg_client) {
    return fail(Code::kFailedPrecondition, "no package client configured");
  }
  auto resolved = options_.resolver->resolve(ctx, ref);
  if (!resolved) return wrap(std::move(resolved).error(), "cannot resolve " + ref);
  // The client is asked for the reference the resolver chose, not for `ref`, so a constraint is
  // settled once and the fetch follows that choice.
  const std::string resolved_ref = resolved->ref.to_string();
  const std::string policy(refresh ? ::velmora::vpkg::kPullAlways
                                   : ::velmora::vpkg::kPullIfNotPresent);
  auto pkg =
      options_.vpkg_client->get(ctx, resolved_ref, {::velmora::vpkg::with_pull_policy(policy)});
  if (!pkg) return wrap(std::move(pkg).error(), "failed to fetch " + resolved_ref);
  // The kind is copied out here, before the parsed package is released further down, and is
  // returned once the bindings exist.
  auto gvk = runtime_gvk_for_package(*pkg);
  if (!gvk) return wrap(std::move(gvk).error(), "cannot identify package " + ref);
  auto crds = vpkg::crd_filesystem(*pkg->package);
  if (!crds) return wrap(std::move(crds).error(), "cannot extract CRDs from " + resolved_ref);
  // The CRDs are files now: the objects need not stay while the bindings are
  // made, nor the pages of what the pull and the parse freed. The generators'
  // threads free much that the others do not reuse: its pages go back at once.
  pkg->package.reset();
  heap::return_free_pages_at_once();
  // The source is identified by version when the resolver gave one, as in "reg/a/b:v1.2.0", and
  // otherwise by digest, as in "reg/a/b@sha256:...". The digest is also passed on separately in
  // both cases.
  const std::string id = resolved->version.empty() ? pkg->source + "@" + pkg->digest
                                                   : pkg->source + ":" + resolved->version;
  // Ownership of the extracted files moves into the source, so `crds` must not be used after this.
  auto source = schemas::manager::new_vpkg_source(
      id, pkg->digest, std::shared_ptr<const fs::FileSystem>(std::move(*crds)));
  if (auto added = schemas_.add(ctx, *source, change); !added)
    return std::unexpected(added.error());
  return std::move(*gvk);
}

Result<std::optional<kube::GroupVersionKind>> Manager::add_dependency_no_write(
    const Ctx& ctx, const Dependency& dep, bool refresh,
    std::optional<schemas::manager::LockChange>* change) {
  // Packages are chosen by type, the other sources by which field is set, tried in the order git,
  // http, k8s. A dependency of another type that carries just a package ends in the error below.
  if (dep.type == dev::kDependencyTypeVpkg) {
    if (!dep.vpkg) return fail(Code::kInvalidArgument, "vpkg dependency has no package reference");
    auto gvk = add_package(ctx, package_reference(*dep.vpkg), refresh, change);
    if (!gvk) return std::unexpected(std::move(gvk).error());
    return std::optional<kube::GroupVersionKind>(std::move(*gvk));
  }
  std::unique_ptr<schemas::manager::Source> source;
  if (dep.git) {
    // A configured provider is borrowed, while the default one, made without credentials, is owned
    // by the source that receives it.
    std::shared_ptr<const git::AuthProvider> auth =
        options_.git_auth ? borrowed(options_.git_auth)
                          : std::make_shared<const git::HTTPSAuthProvider>();
    source =
        schemas::manager::new_git_source(*dep.git, cloner_, std::move(auth), content_type(dep));
  } else if (dep.http) {
    source = schemas::manager::new_http_source(*dep.http, content_type(dep),
                                               borrowed(options_.http_transport));
  } else if (dep.k8s) {
    source = schemas::manager::new_k8s_source(*dep.k8s, borrowed(options_.http_transport),
                                              options_.kubernetes_raw_base);
  } else {
    return fail(Code::kInvalidArgument, "dependency has no source configured");
  }
  if (auto added = schemas_.add(ctx, *source, change); !added)
    return std::unexpected(added.error());
  // Success without a kind: these sources install no package, so add_dependency() has no
  // apiVersion or kind to fill in.
  return std::optional<kube::GroupVersionKind>();
}

Result<void> Manager::add_dependency(const Ctx& ctx, Dependency dependency) {
  // What the add changes in the schema lock, so that a failed rewrite of the
  // project file can put back this add's entry alone: other runs may have
  // recorded theirs in the meantime.
  std::optional<schemas::manager::LockChange> change;
  // Generation runs before update_lock_ is taken, so concurrent adds can fetch and generate side
  // by side and queue just for the rewrite of the project file.
  auto gvk = add_dependency_no_write(ctx, dependency, false, &change);
  if (!gvk) return std::unexpected(std::move(gvk).error());
  if (dependency.type == dev::kDependencyTypeVpkg && dependency.vpkg && *gvk) {
    // Group "fn.test" with version "v1" gives "fn.test/v1"; an empty group gives plain "v1".
    dependency.vpkg->api_version = (*gvk)->group.empty()
                                       ? (*gvk)->version
                                       : (*gvk)->group + "/" + (*gvk)->version;
    dependency.vpkg->kind = (*gvk)->kind;
  }

  // Every failure from here on takes back what the add changed in the lock.
  auto undone = [&](Error failed) -> Result<void> {
    // With no recorded change there is nothing to undo, and the original error goes back alone. If
    // the undo itself fails, both errors are joined so that neither hides the other.
    if (!change) return std::unexpected(std::move(failed));
    Result<void> restored = schemas_.undo(*change);
    if (!restored) {
      return std::unexpected(
          Error::join({std::move(failed),
                       Error::wrap(restored.error(), "failed to restore the schema lock file")}));
    }
    return std::unexpected(std::move(failed));
  };
  // Threads of this process queue here first, so they do not use up project_file_lock_wait against
  // each other on the file lock. The mutex also covers the change to project_ at the end. Being
  // declared first, it is released after the file lock.
  std::lock_guard lock(update_lock_);
  // Another run may rewrite the project file at the same time: the read,
  // change and write happen under a lock that holds across processes.
  auto across =
      fs::lock_file_in(project_fs_, options_.project_file, options_.project_file_lock_wait);
  if (!across) return undone(std::move(across).error());
  // The change is applied to the project as read from disk, not to project_, so dependencies that
  // another run has written since this manager was made are kept.
  auto updated = project::projectfile::update(
      project_fs_, options_.project_file,
      [&](Project& on_disk) { upsert_dependency(on_disk, dependency); });
  if (!updated) return undone(std::move(updated).error());
  // The copy in memory follows once the file is written, so after a failure it does not hold a
  // dependency that the file lacks.
  upsert_dependency(project_, dependency);
  return {};
}

Result<void> Manager::add_all(const Ctx& ctx, const async::EventChannel& events) {
  return add_all(ctx, events, false);
}

Result<void> Manager::refresh_all(const Ctx& ctx, const async::EventChannel& events) {
  return add_all(ctx, events, true);
}

// The public overloads differ just in `refresh`, which for packages selects the pull policy in
// add_package(); the other sources are built the same way with either value.
Result<void> Manager::add_all(const Ctx& ctx, const async::EventChannel& events, bool refresh) {
  const auto& deps = project_.spec.dependencies.items();
  if (deps.empty()) return {};
  task::Group group(ctx, static_cast<int>(deps.size()));
  for (const Dependency& dep : deps) {
    // The tasks hold references to the dependency and to `events`. Both stay valid because
    // group.wait() is called before this function returns; project_ must not change while the
    // tasks run.
    group.go([this, &dep, &events, refresh](const Ctx& task_ctx) -> Result<void> {
      const std::string text = "Updating dependency " + get_source_description(dep);
      if (events) events.send_event(text, async::kEventStatusStarted);
      // No LockChange is asked for, so schema lock entries of dependencies that succeeded stay
      // when another one fails.
      auto added = add_dependency_no_write(task_ctx, dep, refresh);
      if (!added) {
        if (events) events.send_event(text, async::kEventStatusFailure);
        return std::unexpected(std::move(added).error());
      }
      if (events) events.send_event(text, async::kEventStatusSuccess);
      return {};
    });
  }
  return group.wait();
}

Result<void> Manager::clean() { return clean_schemas(project_, project_fs_); }

Result<void> clean_schemas(const Project& project, fs::FileSystem& project_fs) {
  // A project without a paths section falls back to "schemas", so the optional is not read when it
  // is empty.
  return project_fs.remove_all(project.spec.paths ? project.spec.paths->schemas : "schemas");
}

namespace {

// Whether `dir` is `path` or lies above it; both clean and absolute.
bool is_same_or_ancestor(const std::string& dir, const std::string& path) {
  // An empty path has no ancestors, so an unset home directory does not block the removal.
  if (path.empty()) return false;
  if (dir == path) return true;
  if (dir == "/") return true;
  // The character after the prefix must be a slash: "/home/u" lies above "/home/u/x" but not above
  // "/home/user". The root is handled earlier because it already ends in the slash this test looks
  // for.
  return path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/';
}

// Empty stays empty instead of turning into `cwd`: clean_packages() can then refuse an empty
// target, and an empty home matches nothing. Otherwise "a/../b" under "/w" becomes "/w/b".
std::string absolute(const std::string& path, const std::string& cwd) {
  if (path.empty()) return path;
  return fs::clean(path.front() == '/' ? path : cwd + "/" + path);
}

// A file the package cache writes: an entry, or the temporary of an entry
// whose write was interrupted.
bool is_cache_entry(const std::string& name, const fs::FileInfo& info) {
  // The type is checked before the name, so a directory called "x.gz" is no entry. ".x.gz.tmp-1"
  // passes as a temporary, "x.gz.tmp-1" without the leading dot does not.
  if (!info.is_regular()) return false;
  if (name.ends_with(".gz")) return true;
  return name.starts_with(".") && name.find(".gz.tmp-") != std::string::npos;
}

}  // namespace

Result<void> clean_packages(const std::string& dir, fs::FileSystem& fs, const std::string& home,
                            const std::string& cwd) {
  // The comparisons below work on text, so the path is made absolute and cleaned first; otherwise
  // "/home/u/../u" would not be recognised as "/home/u". They run before the disk is read.
  const std::string target = absolute(dir, cwd);
  auto refuse = [&](const std::string& why) {
    return fail(Code::kFailedPrecondition,
                "cannot remove vpkg cache at " + dir + ": refusing to remove " + why);
  };
  if (target.empty()) return refuse("an empty path");
  if (target == "/") return refuse("the filesystem root");
  if (is_same_or_ancestor(target, absolute(home, cwd))) {
    return refuse("the home directory or one of its ancestors");
  }
  if (is_same_or_ancestor(target, fs::clean(cwd))) {
    return refuse("the current directory or one of its ancestors");
  }
  // lstat() describes a link itself, so a target that is a symbolic link is told apart from a
  // directory and skips the check of its contents.
  auto info = fs.lstat(target);
  if (!info) {
    if (info.error().code() == Code::kNotFound) return {};
    return wrap(std::move(info).error(), "cannot remove vpkg cache at " + dir);
  }
  if (!info->is_symlink) {
    if (!info->is_dir) return refuse(target + ", which is not a directory");
    auto names = fs.read_dir(target);
    if (!names) return wrap(std::move(names).error(), "cannot remove vpkg cache at " + dir);
    // Every name is checked before anything is removed, so one foreign file makes the call refuse
    // with the directory still whole.
    for (const std::string& name : *names) {
      auto entry = fs.lstat(target + "/" + name);
      if (!entry) return wrap(std::move(entry).error(), "cannot remove vpkg cache at " + dir);
      if (!is_cache_entry(name, *entry)) {
        return refuse(target + ", which holds " + name + " besides package cache entries");
      }
    }
  }
  if (auto removed = fs.remove_all(target); !removed) {
    return wrap(std::move(removed).error(), "cannot remove vpkg cache at " + dir);
  }
  return {};
}

std::string get_source_description(const Dependency& dep) {
  // A digest follows its package after "@", as in a reference.
  if (dep.vpkg) return package_reference(*dep.vpkg);
  if (dep.git) {
    std::string out = redact_user_info(dep.git->repository);
    if (!dep.git->ref.empty()) out += " (" + dep.git->ref + ")";
    if (!dep.git->path.empty()) out += " at " + dep.git->path;
    return out;
  }
  if (dep.http) return redact_user_info(dep.http->url);
  if (dep.k8s) return "Kubernetes API " + dep.k8s->version;
  return "unknown source";
}

// Versions, refs and paths are not compared, so adding a package at another version replaces the
// old entry, and so does adding a second path of the same git repository.
bool matches_dependency(const Dependency& existing, const Dependency& dep) {
  if (existing.type != dep.type) return false;
  if (existing.vpkg && dep.vpkg) return existing.vpkg->package == dep.vpkg->package;
  if (existing.git && dep.git) return existing.git->repository == dep.git->repository;
  if (existing.http && dep.http) return existing.http->url == dep.http->url;
  // Any two Kubernetes dependencies match, whatever their versions, so an upsert replaces the one
  // already there. A git and an HTTP dependency of the same type also get here and do not match.
  return existing.k8s && dep.k8s;
}

void upsert_dependency(Project& project, const Dependency& dependency) {
  for (Dependency& existing : project.spec.dependencies) {
    if (matches_dependency(existing, dependency)) {
      // The whole entry is replaced, with nothing merged: fields of the old one that the new one
      // leaves unset are lost. Later matches, if there are any, stay as they are.
      existing = dependency;
      return;
    }
  }
  project.spec.dependencies.push_back(dependency);
}

std::string package_reference(const dev::VpkgDependency& vpkg) {
  // A digest needs "@" to read as one: "reg/a/b" gives "reg/a/b@sha256:...", with version "v1" it
  // gives "reg/a/b:v1", and an empty version leaves the package name alone.
  if (is_digest(vpkg.version)) return vpkg.package + "@" + vpkg.version;
  if (!vpkg.version.empty()) return vpkg.package + ":" + vpkg.version;
  return vpkg.package;
}

}  // namespace velmora::internal::dependency
