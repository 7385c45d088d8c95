#include "cmd/velmora/vpkg/install.h"

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <thread>

#include "apis/pkg/v1/kinds.h"
#include "apis/pkg/v1/register.h"
#include "apis/pkg/v1beta1/register.h"
#include "internal/version/version.h"
#include "pkg/vpkg/names.h"
#include "platform/fs/filesystem.h"
#include "platform/gofmt/quote.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/kubeclient/mapper.h"
#include "platform/kubeclient/retry.h"
#include "platform/kubeclient/status.h"
#include "platform/oci/reference.h"

namespace velmora::cmd::vpkg {
namespace {

namespace v1 = apis::pkg::v1;
using namespace std::chrono_literals;

constexpr const char* kInstallHelp = R"(The `install` command asks a control plane to install a package: it creates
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
velmora vpkg install function xpkg.example.io/velmora-contrib/function-patch:v0.7.0 --runtime-config=debug
```
)";

constexpr const char* kUpdateHelp = R"(The `update` command points a package already installed in a control plane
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

template <class T>
PackageObject make_object(const kube::Scheme& scheme, const kube::GroupVersionKind& gvk) {
  PackageObject pkg;
  pkg.object = *scheme.new_object(gvk);
  T* record = kube::object_as<T>(*pkg.object);
  pkg.package = record;
  if constexpr (std::is_base_of_v<v1::PackageWithRuntime, T>) pkg.runtime = record;
  pkg.type_name = "*" + std::string(kube::go_type_name<T>());
  return pkg;
}

// Runs the polls of a wait on a task of its own until a poll sees the package
// healthy (it then cancels the wait) or the wait's deadline passes.
class HealthPoller {
 public:
  HealthPoller(kubeclient::Client& client, PackageObject& pkg, const Ctx& ctx,
               std::chrono::nanoseconds interval, log::Logger& logger)
      : client_(client), pkg_(pkg), ctx_(ctx), interval_(interval), logger_(logger) {
    ctx_.stop = ready_.get_token();
  }

  // True when the package became ready, false when the deadline passed first.
  bool wait() {
    std::jthread task([this](std::stop_token stop) { poll(stop); });
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, ctx_.stop, *ctx_.deadline, [] { return false; });
    return ready_.stop_requested();
  }

 private:
  void poll(std::stop_token stop) {
    const std::string name = pkg_.package->get_object_meta().name;
    while (!stop.stop_requested() && !ctx_.expired() && !ctx_.cancelled()) {
      auto got = client_.get(ctx_, pkg_.gvk(), {"", name});
      Result<void> read = got ? pkg_.read(*got) : Result<void>(std::unexpected(got.error()));
      if (!read) {
        logger_.debug("Cannot get package", {{"error", read.error().text()}});
      } else if (pkg_.package->get_condition("Healthy").status != "True") {
        logger_.debug("Package is not yet ready");
      } else {
        logger_.debug("Package is ready");
        ready_.request_stop();
        cv_.notify_all();
        return;
      }
      std::unique_lock lock(mu_);
      auto next = std::chrono::steady_clock::now() + interval_;
      if (*ctx_.deadline < next) next = *ctx_.deadline;
      cv_.wait_until(lock, stop, next, [] { return false; });
    }
  }

  kubeclient::Client& client_;
  PackageObject& pkg_;
  Ctx ctx_;
  std::chrono::nanoseconds interval_;
  log::Logger& logger_;
  std::stop_source ready_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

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

// What both commands start from: the object's name, a logger that carries
// the kind, the reference and the name, and an empty object of the kind.
struct Target {
  std::string name;
  std::shared_ptr<log::Logger> logger;
  PackageObject pkg;
};

Result<Target> target(const std::string& kind, const std::string& package,
                      const std::string& name, log::Logger& log) {
  auto pkg_name = package_name(name, package, log);
  if (!pkg_name) return std::unexpected(std::move(pkg_name).error());
  auto logger = log.with_values({{"kind", kind}, {"ref", package}, {"name", *pkg_name}});
  auto scheme = package_scheme();
  if (!scheme) return wrap(std::move(scheme).error(), "failed to create kube client");
  auto pkg = new_package_object(**scheme, kind);
  if (!pkg) return std::unexpected(std::move(pkg).error());
  return Target{std::move(*pkg_name), std::move(logger), std::move(*pkg)};
}

}  // namespace

const char* const kGroupHelp = R"(Packages, called vpkgs, extend what a Velmora installation can do. There are
three kinds: a Configuration, a Provider and a Function.

A package is an opinionated OCI image that holds everything needed to extend a
control plane. Installing a Provider, for example, adds new kinds of managed
resources to the cluster.

See the Velmora documentation on packages to learn more.
)";

kube::Unstructured PackageObject::to_unstructured() const {
  return *kube::Unstructured::from_value(object->to_json());
}

Result<void> PackageObject::read(const kube::Unstructured& u) { return object->read_json(u.value()); }

Result<std::unique_ptr<kube::Scheme>> package_scheme() {
  auto scheme = std::make_unique<kube::Scheme>();
  if (auto r = v1::add_to_scheme(*scheme); !r) return std::unexpected(std::move(r).error());
  if (auto r = apis::pkg::v1beta1::add_to_scheme(*scheme); !r) {
    return std::unexpected(std::move(r).error());
  }
  return scheme;
}

Result<PackageObject> new_package_object(const kube::Scheme& scheme, std::string_view kind) {
  if (kind == "provider") return make_object<v1::Provider>(scheme, v1::kProviderGroupVersionKind);
  if (kind == "configuration") {
    return make_object<v1::Configuration>(scheme, v1::kConfigurationGroupVersionKind);
  }
  if (kind == "function") return make_object<v1::Function>(scheme, v1::kFunctionGroupVersionKind);
  return fail(Code::kInvalidArgument, "unsupported package kind " + gofmt::quote(kind));
}

Result<std::string> package_name(const std::string& name, const std::string& package,
                                 log::Logger& logger) {
  if (!name.empty()) return name;
  auto ref = oci::Reference::parse(package, {.strict = true});
  if (!ref) {
    logger.debug("invalid package image identifier", {{"error", ref.error().text()}});
    return wrap(std::move(ref).error(), "invalid package image identifier");
  }
  return velmora::vpkg::to_dns_label(ref->repository);
}

Error warn_if_not_found(Error e) {
  // The client maps a kind to its resource through discovery before it sends
  // anything, so a cluster that serves no package kinds answers with no
  // match instead of a 404; both mean the same to the user.
  const auto* status = kubeclient::find_status(e);
  if ((status && status->code == 404) || kubeclient::is_no_match(e)) {
    return Error::wrap(std::move(e), "velmora CLI (version " + std::string(velmora::version::version()) +
                                         ") might be out of date");
  }
  return e;
}

Result<std::unique_ptr<kubeclient::Client>> connect_cluster(log::Logger& logger) {
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, kubeclient::default_loading_rules(), {});
  if (!config) return wrap(std::move(config).error(), "failed to get kubeconfig");
  logger.debug("Found kubeconfig");
  auto client = kubeclient::new_client(config->rest);
  if (!client) return wrap(std::move(client).error(), "failed to create kube client");
  logger.debug("Created kubernetes client");
  return std::move(*client);
}

Result<void> prepare_install(PackageObject& pkg, const std::string& name,
                             const std::string& package, const InstallOptions& options) {
  pkg.package->get_object_meta().name = name;
  pkg.package->set_source(package);
  pkg.package->set_activation_policy(std::string(options.manual_activation
                                                     ? v1::kManualActivation
                                                     : v1::kAutomaticActivation));
  pkg.package->set_revision_history_limit(options.revision_history_limit);
  if (!options.package_pull_secrets.empty()) {
    kube::List<kube::LocalObjectReference> secrets;
    for (const std::string& s : options.package_pull_secrets) secrets.push_back({.name = s});
    pkg.package->set_package_pull_secrets(std::move(secrets));
  }
  if (!options.runtime_config.empty()) {
    if (!pkg.runtime) {
      return fail(Code::kInvalidArgument,
                  "package kind " + pkg.type_name + " does not support runtime configuration");
    }
    pkg.runtime->set_runtime_config_ref(v1::RuntimeConfigReference{.name = options.runtime_config});
  }
  return {};
}

Result<void> create_package(kubeclient::Client& client, PackageObject& pkg,
                            std::chrono::nanoseconds wait, std::chrono::nanoseconds interval,
                            log::Logger& logger) {
  const Ctx ctx = Ctx{}.with_timeout(wait > 0ns ? wait : std::chrono::nanoseconds(10s));
  if (auto made = client.create(ctx, pkg.to_unstructured()); !made) {
    return wrap(warn_if_not_found(std::move(made).error()), "cannot create package");
  } else if (auto r = pkg.read(*made); !r) {
    return wrap(std::move(r).error(), "cannot create package");
  }
  if (wait <= 0ns) return {};
  logger.debug("Waiting for package to be ready", {{"timeout", log::duration(wait)}});
  if (!HealthPoller(client, pkg, ctx, interval, logger).wait()) {
    return fail(Code::kDeadlineExceeded, "Package did not become ready: context deadline exceeded");
  }
  return {};
}

Result<void> update_package(kubeclient::Client& client, PackageObject& pkg,
                            const std::string& name, const std::string& package,
                            log::Logger& logger) {
  const Ctx ctx = Ctx{}.with_timeout(30s);
  return kubeclient::retry_on_conflict(ctx, {}, [&]() -> Result<void> {
    auto got = client.get(ctx, pkg.gvk(), {"", name});
    if (!got) return wrap(warn_if_not_found(std::move(got).error()), "cannot get package");
    logger.debug("Found existing package");
    if (auto r = pkg.read(*got); !r) return wrap(std::move(r).error(), "cannot get package");
    pkg.package->set_source(package);
    auto written = client.update(ctx, pkg.to_unstructured());
    if (!written) return std::unexpected(std::move(written).error());
    return pkg.read(*written);
  });
}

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

Result<void> InstallCmd::run(cli::Context& ctx, log::Logger& log) {
  auto t = target(kind, package, name, log);
  if (!t) return std::unexpected(std::move(t).error());
  if (auto r = prepare_install(t->pkg, t->name, package,
                               {.runtime_config = runtime_config,
                                .manual_activation = manual_activation,
                                .package_pull_secrets = package_pull_secrets,
                                .revision_history_limit = revision_history_limit});
      !r) {
    return r;
  }
  auto client = connect_cluster(*t->logger);
  if (!client) return std::unexpected(std::move(client).error());
  if (auto r = create_package(**client, t->pkg, wait, 2s, *t->logger); !r) return r;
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

Result<void> UpdateCmd::run(cli::Context& ctx, log::Logger& log) {
  auto t = target(kind, package, name, log);
  if (!t) return std::unexpected(std::move(t).error());
  auto client = connect_cluster(*t->logger);
  if (!client) return std::unexpected(std::move(client).error());
  if (auto r = update_package(**client, t->pkg, t->name, package, *t->logger); !r) {
    return wrap(std::move(r).error(), "cannot update " + kind + "/" + t->name);
  }
  ctx.out() << kind << "/" << t->pkg.package->get_object_meta().name << " updated\n";
  return {};
}

}  // namespace velmora::cmd::vpkg
