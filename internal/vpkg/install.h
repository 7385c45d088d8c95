#pragma once

// Package objects in a cluster: a Provider, Configuration or Function object
// made from a package reference, created (and waited for) or pointed at
// another package. Nothing here reads the package itself.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pkg/v1/interfaces.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kube/object.h"
#include "platform/kube/scheme.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/log/logger.h"

namespace velmora::internal::vpkg {

// A package object of one of the three kinds as its typed record, with the
// views the commands work through.
struct PackageObject {
  std::unique_ptr<kube::Object> object;
  apis::pkg::v1::Package* package = nullptr;
  apis::pkg::v1::PackageWithRuntime* runtime = nullptr;  // null for a Configuration
  std::string type_name;                                 // Go's %T: "*v1.Provider"

  kube::GroupVersionKind gvk() const { return object->group_version_kind(); }
  kube::Unstructured to_unstructured() const;
  // Decodes `u` over the record (what a read returns).
  Result<void> read(const kube::Unstructured& u);
};

// The type registry of the package kinds: pkg.velmora.io v1 and v1beta1.
Result<std::unique_ptr<kube::Scheme>> package_scheme();

// An empty object of `kind` ("provider", "configuration", "function"), its
// apiVersion and kind set; anything else fails with "unsupported package kind %q".
Result<PackageObject> new_package_object(const kube::Scheme& scheme, std::string_view kind);

// `name` when given (the reference is then never parsed); else the DNS label
// of the repository path of `package`, parsed strictly. A reference that does
// not parse is logged and fails with "invalid package image identifier".
Result<std::string> package_name(const std::string& name, const std::string& package,
                                 log::Logger& logger);

// `e` wrapped in the out-of-date hint when it is, or wraps, a 404 from the
// server, or the client found that the server serves no such kind; else `e`.
Error warn_if_not_found(Error e);

// Makes a cluster client for a kubeconfig's connection (the run environment's
// kube_client, in the tool).
using ClusterClientMaker = kubeclient::ClientMaker;

// A client of the cluster the user's kubeconfig names (KUBECONFIG, else
// ~/.kube/config, else the pod's settings), made by `make`.
Result<std::unique_ptr<kubeclient::Client>> connect_cluster(log::Logger& logger,
                                                            const ClusterClientMaker& make);

struct InstallOptions {
  std::string runtime_config;
  bool manual_activation = false;
  std::vector<std::string> package_pull_secrets;
  std::int64_t revision_history_limit = 0;
};

// Fills the new object's name and spec for `package`. A runtime configuration
// for a kind without a runtime fails with "package kind %T does not support
// runtime configuration".
Result<void> prepare_install(PackageObject& pkg, const std::string& name,
                             const std::string& package, const InstallOptions& options);

// Creates the object. With `wait` > 0 polls it every `interval` (at once, then
// `interval` after each poll ends) until its Healthy condition is True, and
// fails with "Package did not become ready" when `wait` passes first.
// Without it the create alone is bounded by 10 seconds. Both bounds are within
// `ctx`, the run's context.
Result<void> create_package(const Ctx& ctx, kubeclient::Client& client, PackageObject& pkg,
                            std::chrono::nanoseconds wait, std::chrono::nanoseconds interval,
                            log::Logger& logger);

// Points the existing object `name` of the kind at `package`: read, set
// spec.package, write the whole object back, again on a conflict (5 attempts
// in all), within 30 seconds of `ctx`, the run's context.
Result<void> update_package(const Ctx& run_ctx, kubeclient::Client& client, PackageObject& pkg,
                            const std::string& name, const std::string& package,
                            log::Logger& logger);

// What installing or updating a package starts from: the object's name, a
// logger that carries the kind, the reference and the name, and an empty
// object of the kind.
struct PackageTarget {
  std::string name;
  std::shared_ptr<log::Logger> logger;
  PackageObject pkg;
};

// The target of `package` as a `kind` object named `name` (package_name's
// rules); fails as package_name and new_package_object do.
Result<PackageTarget> package_target(const std::string& kind, const std::string& package,
                                     const std::string& name, log::Logger& log);

}  // namespace velmora::internal::vpkg
