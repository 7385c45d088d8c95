#include "cmd/velmora/vpkg/install.h"

#include <ostream>

#include "internal/vpkg/install.h"

namespace velmora::cmd::vpkg {
namespace {

namespace v1 = apis::pkg::v1;
using namespace std::chrono_literals;

constexpr const char* kInstallHelp =
    R"(The `install` command asks a control plane to install a package: it creates
a Provider, Configuration or Function object in the cluster of your current
Kubernetes context, and the package manager running there does the rest. The
cluster is reached through your kubeconfig: `~/.kube/config`, or the file that
`KUBECONFIG` names.

The synopsis is:

```
velmora vpkg install <package-kind> <oci-ref> [<optional-name>]
```

`<package-kind>` is one of `provider`, `configuration` or `function`.
`<oci-ref>` must be fully qualified: registry, repository and tag. Without a
name, the object is named after the package's repository path.

By default the command returns as soon as the cluster has accepted the object.
With `--wait` (`-w`) it waits up to the given time until the package reports
itself HEALTHY, and fails when the time runs out.

`--manual-activation` (`-m`) sets the revision activation policy to Manual, so
that new revisions are not activated, and the package not upgraded, on their own.

`--package-pull-secrets` names Kubernetes Secrets used to pull the package from
its registry; they must live in the namespace where Velmora runs.

`--revision-history-limit` (`-r`) sets how many revisions of the package are
kept before the oldest are collected.

## Examples

Install a provider and wait up to a minute for it to become healthy:

```shell
velmora vpkg install provider xpkg.example.io/velmora-contrib/provider-nop:v0.2.1 --wait=1m
```

Install a function with a custom runtime configuration:

```shell
velmora vpkg install function xpkg.example.io/velmora-contrib/function-patch:v0.7.0 )"
    R"(--runtime-config=debug
```
)";

constexpr const char* kUpdateHelp =
    R"(The `update` command points a package already installed in a control plane
at another package reference, by rewriting the `spec.package` of its Provider,
Configuration or Function object. The cluster is reached through your
kubeconfig: `~/.kube/config`, or the file that `KUBECONFIG` names.

The synopsis is:

```
velmora vpkg update <package-kind> <oci-ref> [<optional-name>]
```

`<oci-ref>` must be fully qualified: registry, repository and tag. Without a
name, the object looked up is the one named after the package's repository path.

## Examples

Update the function named `function-patch` to a new version:

```shell
velmora vpkg update function xpkg.example.io/velmora-contrib/function-patch:v0.8.0 function-patch
```

Update a provider, found by the name derived from its repository:

```shell
velmora vpkg update provider xpkg.example.io/velmora-contrib/provider-nop:v0.3.0
```
)";

const std::vector<std::string> kKinds = {"provider", "configuration", "function"};

// The positional arguments both commands share.
template <class T>
void describe_target(cli::Record<T>& r, const char* verb, const char* package_help,
                     const char* name_help) {
  r.arg("kind", &T::kind)
      .enum_values(kKinds)
      .help(std::string("The kind of package to ") + verb +
            ". One of 'provider', 'configuration', or 'function'.");
  r.arg("package", &T::package).help(package_help);
  r.arg("name", &T::name).optional().help(name_help);
}

}  // namespace

const char* const kGroupHelp =
    R"(Packages, called vpkgs, extend what a Velmora installation can do. There are
three kinds: a Configuration, a Provider and a Function.

A package is an opinionated OCI image that holds everything needed to extend a
control plane. Installing a Provider, for example, adds new kinds of managed
resources to the cluster.

See the Velmora documentation on packages to learn more.
)";

void InstallCmd::describe(cli::Record<InstallCmd>& r) {
  r.detail(kInstallHelp);
  describe_target(r, "install",
                  "The package to install, must be fully qualified, including the registry, "
                  "repository, and tag.",
                  "The name of the new package in the Velmora API. Derived from the package "
                  "repository and tag by default.");
  r.flag("runtime-config", &InstallCmd::runtime_config)
      .placeholder("NAME")
      .help("Install the package with a runtime configuration (for example a "
            "DeploymentRuntimeConfig).");
  r.flag("manual-activation", &InstallCmd::manual_activation)
      .short_name('m')
      .help("Require the new package's first revision to be manually activated.");
  r.flag("package-pull-secrets", &InstallCmd::package_pull_secrets)
      .placeholder("NAME")
      .help("A comma-separated list of secrets the package manager should use to pull the "
            "package from the registry.");
  r.flag("revision-history-limit", &InstallCmd::revision_history_limit)
      .short_name('r')
      .placeholder("LIMIT")
      .help("Number of package revisions that can exist before garbage collection.");
  r.flag("wait", &InstallCmd::wait)
      .short_name('w')
      .default_value("0s")
      .help("How long to wait for the package to install before returning. The command "
            "doesn't wait by default.");
  r.run(&InstallCmd::run);
}

Result<void> InstallCmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& log) {
  auto t = internal::vpkg::package_target(kind, package, name, log);
  if (!t) return std::unexpected(std::move(t).error());
  if (auto r = internal::vpkg::prepare_install(t->pkg, t->name, package,
                               {.runtime_config = runtime_config,
                                .manual_activation = manual_activation,
                                .package_pull_secrets = package_pull_secrets,
                                .revision_history_limit = revision_history_limit});
      !r) {
    return r;
  }
  auto client = internal::vpkg::connect_cluster(
      *t->logger, [&env](const kubeclient::RestConfig& rest) { return env.kube_client(rest); });
  if (!client) return std::unexpected(std::move(client).error());
  if (auto r = internal::vpkg::create_package(env.ctx(), **client, t->pkg, wait, 2s, *t->logger);
      !r) {
    return r;
  }
  ctx.out() << kind << "/" << t->pkg.package->get_object_meta().name << " created\n";
  return {};
}

void UpdateCmd::describe(cli::Record<UpdateCmd>& r) {
  r.detail(kUpdateHelp);
  describe_target(r, "update",
                  "The package to update to. Must be fully qualified, including the registry, "
                  "repository, and tag.",
                  "The name of the package to update in the Velmora API. Derived from the "
                  "package repository and tag by default.");
  r.run(&UpdateCmd::run);
}

Result<void> UpdateCmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& log) {
  auto t = internal::vpkg::package_target(kind, package, name, log);
  if (!t) return std::unexpected(std::move(t).error());
  auto client = internal::vpkg::connect_cluster(
      *t->logger, [&env](const kubeclient::RestConfig& rest) { return env.kube_client(rest); });
  if (!client) return std::unexpected(std::move(client).error());
  if (auto r =
          internal::vpkg::update_package(env.ctx(), **client, t->pkg, t->name, package, *t->logger);
      !r) {
    return wrap(std::move(r).error(), "cannot update " + kind + "/" + t->name);
  }
  ctx.out() << kind << "/" << t->pkg.package->get_object_meta().name << " updated\n";
  return {};
}

}  // namespace velmora::cmd::vpkg
