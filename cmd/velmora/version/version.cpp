/*
 * Prints the client version and, unless only that was asked for, the product's version in the
 * cluster. Cmd::run writes the client line first, then calls fetch_velmora_version, which loads
 * the kubeconfig, takes a client for it from the environment and passes that to velmora_version_in
 * to read the deployments. An error at one step ends the lookup and goes back up through these
 * calls, gaining context on the way.
 */
#include <ostream>

#include "cmd/velmora/version/cmd.h"
#include "internal/version/version.h"
#include "platform/fs/filesystem.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/kubeconfig.h"
#include "platform/oci/reference.h"

namespace velmora::cmd::version {
namespace {

using namespace std::chrono_literals;

// An empty text comes back as "v", so a version label that is present but empty still decides the
// result.
std::string with_v(std::string text) { return text.starts_with("v") ? text : "v" + text; }

}  // namespace

Result<std::string> velmora_version_in(const Ctx& ctx, kubeclient::Client& kube) {
  auto deployments =
      kube.list(ctx, {"apps", "v1", "Deployment"}, {.label_selector = "app=velmora"});
  if (!deployments) return wrap(std::move(deployments).error(), "could not fetch deployments");
  for (const kube::Unstructured& d : deployments->items) {
    const json::Value* label =
        kube::nested_field(d.value(), {"metadata", "labels", "app.kubernetes.io/version"});
    if (label && label->is_string()) return with_v(label->as_string());
    const json::Value* containers =
        kube::nested_field(d.value(), {"spec", "template", "spec", "containers"});
    if (!containers || !containers->is_array() || containers->as_array().empty()) continue;
    const json::Value* image = containers->as_array().front().find("image");
    auto ref = oci::Reference::parse(image && image->is_string() ? image->as_string() : "");
    // A reference that does not parse ends the whole search, even if a later deployment could
    // tell; a digest reference only moves on to the next one.
    if (!ref) return wrap(std::move(ref).error(), "error parsing image reference");
    if (!ref->is_digest()) return with_v(ref->tag);
  }
  return fail(Code::kNotFound, "Velmora version or image tag not found");
}

Result<std::string> fetch_velmora_version(const Ctx& ctx, runenv::Environment& env) {
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, kubeclient::default_loading_rules(), {});
  if (!config) return wrap(std::move(config).error(), "failed to get kubeconfig");
  auto kube = env.kube_client(config->rest);
  if (!kube) return wrap(std::move(kube).error(), "could not create the clientset for Kubernetes");
  return velmora_version_in(ctx, **kube);
}

Result<void> Cmd::run(cli::Context& ctx, runenv::Environment& env) {
  ctx.out() << "Client Version: " << velmora::version::version() << "\n";
  // Flushed here because the lookup below may take up to 30 seconds or fail, and the client
  // version should be out by then.
  ctx.out().flush();
  if (client) return {};
  auto server = fetch_velmora_version(env.owner().with_timeout(30s), env);
  if (!server) return wrap(std::move(server).error(), "unable to get velmora version");
  if (!server->empty()) ctx.out() << "Server Version: " << *server << "\n";
  return {};
}

}  // namespace velmora::cmd::version
