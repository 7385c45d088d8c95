#pragma once

// The resource-model tree client: fills in the tree of a composite resource,
// a claim or a managed resource by following the references those objects
// carry (a claim's composite, a composite's composed resources, and the
// Secrets their connection details go to), loading them with a pool of
// workers.

#include <functional>
#include <memory>
#include <vector>

#include "internal/resource/resource.h"
#include "internal/resource/vrm/loader.h"
#include "platform/kubeclient/client.h"

namespace velmora::internal::resource::vrm {

// The references to the children of `node` (see the rules below); `node` may
// be changed meanwhile but is as it was on return.
//  - a Secret, a Usage or an EnvironmentConfig (group apiextensions.velmora.io,
//    any version) has none;
//  - an object with "spec.resourceRef" is a claim: its composite (with the
//    namespace written there, if any) and, with `connection_secrets`, the
//    Secret named by "spec.writeConnectionSecretToRef" in the claim's own
//    namespace;
//  - any other object: "spec.velmora.resourceRefs", then "spec.resourceRefs",
//    then with `connection_secrets` the Secret of the legacy layout's
//    "spec.writeConnectionSecretToRef"; references without a namespace take
//    the object's namespace when it has one.
// Lists or references that do not read count as absent.
std::vector<ObjectReference> get_resource_children_refs(Resource& node, bool connection_secrets);

class Client final : public TreeClient, public ResourceLoader {
 public:
  struct Config {
    bool get_connection_secrets = false;
    int concurrency = 5;  // below 1 means 5
  };
  using Option = std::function<void(Config&)>;

  // Borrows `kube`, which must outlive the client.
  Client(kubeclient::Client& kube, Config config) : client_(kube), config_(config) {}

  // Loads the root's descendants; never fails: fetch errors sit in the nodes.
  // Each call loads afresh: nothing is cached between trees.
  Result<Resource> get_resource_tree(const Ctx& ctx, Resource root) override;

  std::vector<ObjectReference> get_resource_children_refs(Resource& node) override;
  Resource load_resource(const Ctx& ctx, const ObjectReference& ref) override;

 private:
  resource::Client client_;
  Config config_;
};

Client::Option with_connection_secrets(bool show);
Client::Option with_concurrency(int workers);

// A client over `kube` (borrowed): concurrency 5, no connection secrets, then
// the options in order.
std::unique_ptr<Client> new_client(kubeclient::Client& kube,
                                   const std::vector<Client::Option>& options = {});

}  // namespace velmora::internal::resource::vrm
