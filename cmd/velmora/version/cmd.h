#pragma once

// `version`: the tool's own version and, unless told not to, the version of
// the product installed in the cluster of the current kubeconfig context.

#include <string>

#include "internal/runenv/environment.h"
#include "platform/cli/parser.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kubeclient/client.h"

namespace velmora::cmd::version {

struct Cmd {
  bool client = false;
  static void describe(cli::Record<Cmd>& r) {
    r.flag("client", &Cmd::client).help("If true, shows client version only (no server required).");
    r.run(&Cmd::run);
  }
  Result<void> run(cli::Context& ctx, runenv::Environment& env);
};

// The product's version in the cluster of the user's kubeconfig. Fails with
// "failed to get kubeconfig" or "could not create the clientset for
// Kubernetes" around the cause, and as velmora_version_in does. The client
// comes from `env`.
Result<std::string> fetch_velmora_version(const Ctx& ctx, runenv::Environment& env);

// The version the first deployment labelled "app=velmora" (of any namespace,
// in list order) tells: its label app.kubernetes.io/version, else the tag of
// its first container's image, either with a "v" put in front when it has
// none; a digest reference tells nothing. Fails with "could not fetch
// deployments" or "error parsing image reference" around the cause, and with
// "Velmora version or image tag not found" when no deployment tells.
Result<std::string> velmora_version_in(const Ctx& ctx, kubeclient::Client& kube);

}  // namespace velmora::cmd::version
