#include "internal/vpkg/install.h"

#include <condition_variable>
#include <mutex>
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

namespace velmora::internal::vpkg {
namespace {

namespace v1 = apis::pkg::v1;
using namespace std::chrono_literals;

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

}  // namespace

kube::Unstructured PackageObject::to_unstructured() const {
  return *kube::Unstructured::from_value(object->to_json());
}

Result<void> PackageObject::read(const kube::Unstructured& u) {
  return object->read_json(u.value());
}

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
    return Error::wrap(std::move(e), "velmora CLI (version " + std::string(version::version()) +
                                         ") might be out of date");
  }
  return e;
}

Result<std::unique_ptr<kubeclient::Client>> connect_cluster(log::Logger& logger,
                                                            const ClusterClientMaker& make) {
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, kubeclient::default_loading_rules(), {});
  if (!config) return wrap(std::move(config).error(), "failed to get kubeconfig");
  logger.debug("Found kubeconfig");
  auto client = make(config->rest);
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

Result<void> create_package(const Ctx& run_ctx, kubeclient::Client& client, PackageObject& pkg,
                            std::chrono::nanoseconds wait, std::chrono::nanoseconds interval,
                            log::Logger& logger) {
  const Ctx ctx = run_ctx.with_timeout(wait > 0ns ? wait : std::chrono::nanoseconds(10s));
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

Result<void> update_package(const Ctx& run_ctx, kubeclient::Client& client, PackageObject& pkg,
                            const std::string& name, const std::string& package,
                            log::Logger& logger) {
  const Ctx ctx = run_ctx.with_timeout(30s);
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

Result<PackageTarget> package_target(const std::string& kind, const std::string& package,
                      const std::string& name, log::Logger& log) {
  auto pkg_name = package_name(name, package, log);
  if (!pkg_name) return std::unexpected(std::move(pkg_name).error());
  auto logger = log.with_values({{"kind", kind}, {"ref", package}, {"name", *pkg_name}});
  auto scheme = package_scheme();
  if (!scheme) return wrap(std::move(scheme).error(), "failed to create kube client");
  auto pkg = new_package_object(**scheme, kind);
  if (!pkg) return std::unexpected(std::move(pkg).error());
  return PackageTarget{std::move(*pkg_name), std::move(logger), std::move(*pkg)};
}

}  // namespace velmora::internal::vpkg
