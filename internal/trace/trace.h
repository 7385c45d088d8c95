#pragma once

// A trace: a composite resource, claim or managed resource with everything it
// is made of, or a package with its revisions, runtime configuration and
// dependencies, printed as a tree (or in another format), or kept up to date
// on the terminal in watch mode. Reads the cluster, never writes to it.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/resource/resource.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/kubeclient/mapper.h"
#include "platform/log/logger.h"

namespace velmora::internal::trace {

// The request budget a trace grants itself when the kubeconfig sets none.
inline constexpr float kTraceQPS = 20;
inline constexpr int kTraceBurst = 30;

// What to trace and how to show it.
struct Options {
  std::string resource;  // "TYPE[.VERSION][.GROUP][/NAME]"
  std::string name;
  std::string context;     // of the kubeconfig; empty: its current one
  std::string namespace_;  // empty: the kubeconfig's
  std::string output = "default";
  bool show_connection_secrets = false;
  std::string show_package_dependencies = "unique";
  std::string show_package_revisions = "active";
  bool show_package_runtime_configs = false;
  int concurrency = 5;
  bool watch = false;
};

// Traces what `options` name and prints it to `out`; in watch mode the tree
// stays on `out` (reading keys from standard input) until it is quit or the
// root is deleted.
Result<void> run_trace(const Ctx& ctx, std::ostream& out, const Options& options,
                       const kubeclient::ClientMaker& make_client,
                       log::Logger& logger);

// The tree below `root`, from the package tree client for a package kind
// and from the resource-model client for anything else; a fresh client each
// time, so nothing is cached between trees.
Result<::velmora::internal::resource::Resource> get_resource_tree(
    const Ctx& ctx, kubeclient::Client& kube, const kubeclient::RESTMapping& mapping,
    ::velmora::internal::resource::Resource root, const Options& options, log::Logger& logger);

// The type and name a trace names.
struct ResourceAndName {
  std::string type;
  std::string name;
  friend bool operator==(const ResourceAndName&, const ResourceAndName&) = default;
};

// Splits `resource` at "/": "TYPE" takes `name`; "TYPE/NAME" needs `name`
// empty (fails with "name provided twice, ..."); an empty text or more than
// one "/" fails with "invalid resource, must be provided in the
// 'TYPE[.VERSION][.GROUP][/NAME]' format".
Result<ResourceAndName> get_resource_and_name(std::string_view resource, std::string_view name);

// The kubeconfig's connection settings (KUBECONFIG, else ~/.kube/config),
// with the current context replaced by `context` when it is set, and the
// trace's request budget where the configuration has none.
struct KubeSetup {
  kubeclient::ClientConfig config;
  std::unique_ptr<kubeclient::Client> client;
};
// The client is made by `make_client`. Fails with "failed to get kubeconfig" or
// "cannot init kubeclient" around the cause.
Result<KubeSetup> setup_kube_client(const std::string& context,
                                    const kubeclient::ClientMaker& make_client,
                                    log::Logger& logger);

// A rate of 0 becomes kTraceQPS and a burst of 0 kTraceBurst; values set stay.
void apply_rate_defaults(kubeclient::RestConfig& rest);

}  // namespace velmora::internal::trace
