/*
 * Turns a list of ImageConfigs into a config store by loading them into an in-memory Kubernetes
 * client and putting new_image_config_store on top, so the rules are read through the client
 * interface. Names are checked while the objects are encoded; the client then gets the objects
 * together with a resource table built from the kinds registered in the scheme.
 */
#include "internal/vpkg/imageconfig.h"

#include <cctype>
#include <set>
#include <string>

#include "apis/pkg/v1beta1/register.h"
#include "platform/kube/codec.h"
#include "platform/kube/scheme.h"
#include "platform/kubeclient/memory.h"
#include "platform/text/text.h"

namespace velmora::internal::vpkg {
namespace v1beta1 = apis::pkg::v1beta1;
namespace {

// The cluster-scoped resources of the kinds of pkg.velmora.io/v1beta1.
Result<std::vector<kubeclient::APIGroupResources>> resources() {
  kube::Scheme scheme;
  if (auto r = v1beta1::add_to_scheme(scheme); !r) return std::unexpected(std::move(r).error());
  const kube::GroupVersion gv{std::string(v1beta1::kGroup), std::string(v1beta1::kVersion)};
  kubeclient::APIVersionResources version{.version = gv.version};
  for (const std::string& kind : scheme.known_kinds(gv)) {
    // List kinds name collections of a kind and are no resources of their own.
    if (kind.ends_with("List")) continue;
    // ImageConfig gives the singular imageconfig and the plural imageconfigs. Only an s is added,
    // so this naming fits kinds with a regular plural.
    const std::string singular = text::ascii_lower(kind);
    version.resources.push_back(
        {.name = singular + "s",
         .singular_name = singular,
         .group = gv.group,
         .version = gv.version,
         .kind = kind,
         .namespaced = false,
         .verbs = {"get", "list", "watch", "create", "update", "patch", "delete"}});
  }
  return std::vector<kubeclient::APIGroupResources>{{.name = gv.group, .versions = {version}}};
}

}  // namespace

Result<std::unique_ptr<::velmora::vpkg::ConfigStore>> new_static_image_config_store(
    const std::vector<v1beta1::ImageConfig>& configs) {
  std::set<std::string> names;
  std::vector<kube::Unstructured> objects;
  objects.reserve(configs.size());
  for (const auto& ic : configs) {
    if (ic.metadata.name.empty()) return fail(Code::kInvalidArgument, "an ImageConfig has no name");
    if (!names.insert(ic.metadata.name).second) {
      return fail(Code::kInvalidArgument,
                  "ImageConfig \"" + ic.metadata.name + "\" is listed twice");
    }
    auto u = kube::Unstructured::from_value(kube::encode(ic));
    if (!u) return std::unexpected(std::move(u).error());
    // Set after encoding, so the object carries the right kind and API version even when the
    // config left its own empty.
    u->set_group_version_kind(v1beta1::kImageConfigGroupVersionKind);
    objects.push_back(std::move(*u));
  }
  auto res = resources();
  if (!res) return std::unexpected(std::move(res).error());
  auto client = kubeclient::new_memory_client(objects, std::move(*res));
  if (!client) return wrap(std::move(client).error(), "cannot hold ImageConfigs");
  // The client is passed as a shared pointer, so the caller has only the store to keep.
  return ::velmora::vpkg::new_image_config_store(
      std::shared_ptr<kubeclient::Client>(std::move(*client)));
}

}  // namespace velmora::internal::vpkg
