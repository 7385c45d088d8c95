/*
 * Maps the `dependency` command lines onto the functions in internal/dependency. Each describe
 * binds arguments and flags to fields, and each run packs these fields into options and forwards
 * them with the environment it was given. The two options that locate the project and the package
 * cache are shared through helpers, so they look the same in all three commands. Rules about which
 * options go together are not checked here but by the called functions.
 */
#include "cmd/velmora/dependency/cmd.h"

#include <cstdlib>
#include <filesystem>

#include "internal/dependency/commands.h"

namespace velmora::cmd::dependency {
namespace {

namespace dep = internal::dependency;

// The text consists of two adjacent raw strings, which the compiler joins. The first ends in a
// space and without a newline, so --git-ref and --git-path print on one line of the example.
constexpr std::string_view kAddHelp =
    R"(The `add` command adds a dependency to the project file and generates language
bindings for the CRDs it provides.

A dependency is one of:

- a package from an OCI registry, at a version, a semantic-version constraint
  or a digest (without one, the latest semantic version);
- CRDs from a URL or from a git repository;
- the core APIs of a Kubernetes version.

Package dependencies are runtime dependencies by default: they become
dependencies of the Configuration that `project build` and `project run`
produce. With `--api-only` a package is a build-time dependency: only its
bindings are generated. All other dependencies are always build-time.

## Examples

Add a package at its latest semantic version:

```shell
velmora dependency add registry.example.com/acme/provider-storage
```

Add a package with a version constraint, as a build-time dependency only:

```shell
velmora dependency add "registry.example.com/acme/provider-storage:>=v1.1.0" --api-only
```

Add the core APIs of Kubernetes v1.33.0:

```shell
velmora dependency add k8s:v1.33.0
```

Add a CRD file by URL:

```shell
velmora dependency add https://example.com/crds/bucket.yaml
```

Add the CRDs of a git repository at a ref and path:

```shell
velmora dependency add https://git.example.com/acme/operator --git-ref=release-1.11 )"
    R"(--git-path=config/crd/bases
```
)";

constexpr std::string_view kUpdateCacheHelp =
    R"(The `update-cache` command re-resolves the semantic-version constraints of the
project's dependencies to concrete versions, fetching newer versions when they
are available, caches every dependency and regenerates their language bindings
where they changed.
)";

constexpr std::string_view kCleanCacheHelp =
    R"(The `clean-cache` command removes the cached packages from the local cache
directory and the generated schemas of the project: to free disk space, to
force the bindings to be generated again or to get rid of damaged cache
entries. Use `--keep-packages` to remove only the generated schemas.
)";

// A template, because a pointer to member needs the concrete record type. A record used here must
// have the fields project_file and cache_dir.
template <class T>
void project_and_cache_flags(cli::Record<T>& r) {
  // The default is repeated as an initializer in each record in the header; keep them equal.
  r.flag("project-file", &T::project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .help("Path to project definition file.");
  // A value on the command line wins over the environment variable.
  r.flag("cache-dir", &T::cache_dir)
      .env("VELMORA_VPKG_CACHE")
      .help("Directory for cached vpkg package contents.");
}

dep::CommandOptions command_options(const std::string& project_file, const std::string& cache_dir) {
  return {.project_file = project_file, .cache_dir = cache_dir};
}

}  // namespace

void AddCmd::describe(cli::Record<AddCmd>& r) {
  r.detail(std::string(kAddHelp));
  r.arg("package", &AddCmd::package)
      .help("Package to add (vpkg OCI reference, k8s:<version>, git repository URL, or HTTP(S) "
            "URL).");
  project_and_cache_flags(r);
  // The flag is accepted with any kind of dependency at this point. For k8s:v1.33.0, for example,
  // parsing succeeds and the command then fails with status 1.
  r.flag("api-only", &AddCmd::api_only)
      .help("Mark an vpkg dependency as API-only (not a runtime dependency).");
  r.flag("git-ref", &AddCmd::git_ref)
      .help("Git ref for CRD dependencies (branch, tag, or commit SHA).");
  r.flag("git-path", &AddCmd::git_path).help("Path to CRDs in the git repository.");
  r.run(&AddCmd::run);
}

Result<void> AddCmd::run(runenv::Environment& env, log::Logger& logger,
                         terminal::SpinnerPrinter& printer) {
  return dep::add(env, command_options(project_file, cache_dir),
                  {.package = package, .api_only = api_only, .git_ref = git_ref,
                   .git_path = git_path},
                  logger, printer);
}

void UpdateCacheCmd::describe(cli::Record<UpdateCacheCmd>& r) {
  r.detail(std::string(kUpdateCacheHelp));
  project_and_cache_flags(r);
  // Only update-cache takes git credentials as options; for add they can be part of the repository
  // URL.
  r.flag("git-token", &UpdateCacheCmd::git_token)
      .env("VELMORA_GIT_TOKEN")
      .help("Token for git HTTPS authentication.");
  r.flag("git-username", &UpdateCacheCmd::git_username)
      .default_value("x-access-token")
      .env("VELMORA_GIT_USERNAME")
      .help("Username for git HTTPS authentication.");
  r.run(&UpdateCacheCmd::run);
}

Result<void> UpdateCacheCmd::run(runenv::Environment& env, log::Logger& logger,
                                 terminal::SpinnerPrinter& printer) {
  // User name and token are both strings, so their order matters: the user name comes first.
  return dep::update_cache(env, command_options(project_file, cache_dir), git_username, git_token,
                           logger, printer);
}

void CleanCacheCmd::describe(cli::Record<CleanCacheCmd>& r) {
  r.detail(std::string(kCleanCacheHelp));
  project_and_cache_flags(r);
  r.flag("keep-packages", &CleanCacheCmd::keep_packages)
      .help("Keep cached vpkg package contents; remove only generated schemas.");
  r.run(&CleanCacheCmd::run);
}

Result<void> CleanCacheCmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger&) {
  // The pointer is null when HOME is not set, and a string must not be built from a null pointer;
  // the call below passes an empty string in that case.
  const char* home = std::getenv("HOME");
  std::error_code ec;
  // With an error code this call does not throw. If the current directory has been removed, for
  // example, the path is empty and the command goes on.
  const std::string cwd = std::filesystem::current_path(ec).string();
  // The home directory is passed along because clean_cache refuses to remove it or one of its
  // ancestors, even when --cache-dir names it. Its messages go to the command's own output stream.
  return dep::clean_cache(env, command_options(project_file, cache_dir), keep_packages,
                          home ? home : "", cwd, ctx.out());
}

}  // namespace velmora::cmd::dependency
