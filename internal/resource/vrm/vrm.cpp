/*
 * Turns an object into the references its tree node leads to, and hands the client to load() as
 * the loader that supplies those references and fetches the objects. An object is tried as a claim
 * first; only one without a composite reference is then read as a composite, once in each schema.
 * The views take the object over while they read it, so nothing else may use the node meanwhile.
 */
#include "internal/resource/vrm/vrm.h"

#include <utility>

#include "apis/apiextensions/v1alpha1/register.h"
#include "pkg/resource/unstructured/claim/claim.h"
#include "pkg/resource/unstructured/composite/composite.h"

namespace velmora::internal::resource::vrm {
namespace {

namespace claim = ::velmora::resource::unstructured::claim;
namespace composite = ::velmora::resource::unstructured::composite;

// Runs `fn` over a view that holds `object` for the time of the call and
// gives the object back afterwards, so reading through a view costs no copy.
template <class View, class Fn, class... Args>
auto through_view(kube::Unstructured& object, Fn&& fn, Args... view_args) {
  View view(std::move(object), view_args...);
  auto out = fn(std::as_const(view));
  // Until this line `object` is moved-from, so `fn` must read through the view, and its result
  // must own its data because the view dies on return.
  object = std::move(view.get_unstructured());
  return out;
}

bool has_no_children(const kube::GroupVersionKind& gvk) {
  if (gvk.group.empty() && gvk.kind == "Secret") return true;
  return gvk.group == apis::apiextensions::v1alpha1::kGroup &&
         (gvk.kind == "Usage" || gvk.kind == "EnvironmentConfig");
}

ObjectReference secret(std::string name, std::string ns) {
  return {.kind = "Secret", .namespace_ = std::move(ns), .name = std::move(name),
          .api_version = "v1"};
}

}  // namespace

std::vector<ObjectReference> get_resource_children_refs(Resource& node, bool connection_secrets) {
  kube::Unstructured& object = node.unstructured;
  if (has_no_children(object.group_version_kind())) return {};

  auto claimed = through_view<claim::Unstructured>(object, [&](const claim::Unstructured& c) {
    // Unset means not a claim and leads on to the composite reading; a set list ends the search,
    // even if the object also has resourceRefs.
    std::optional<std::vector<ObjectReference>> refs;
    auto composite_ref = c.get_resource_reference();
    if (!composite_ref) return refs;
    refs.emplace();
    refs->push_back({.kind = composite_ref->kind,
                     .namespace_ = composite_ref->namespace_.value_or(""),
                     .name = composite_ref->name,
                     .api_version = composite_ref->api_version});
    if (connection_secrets) {
      if (auto s = c.get_write_connection_secret_to_reference()) {
        refs->push_back(secret(s->name, c.get_unstructured().get_namespace()));
      }
    }
    return refs;
  });
  if (claimed) return std::move(*claimed);

  // This reading looks up no Secret; the legacy one below does, so a Secret comes last in the
  // list.
  auto refs = through_view<composite::Unstructured>(
      object, [](const composite::Unstructured& c) { return c.get_resource_references(); },
      composite::Schema::kCurrent);
  auto legacy = through_view<composite::Unstructured>(
      object,
      [&](const composite::Unstructured& c) {
        auto out = c.get_resource_references();
        if (connection_secrets) {
          if (auto s = c.get_write_connection_secret_to_reference()) {
            out.push_back(secret(s->name, s->namespace_));
          }
        }
        return out;
      },
      composite::Schema::kLegacy);
  refs.insert(refs.end(), std::make_move_iterator(legacy.begin()),
              std::make_move_iterator(legacy.end()));
  // Read once the views have given the object back. A Secret without a namespace is filled in too:
  // db-conn of a Database in team becomes team/db-conn.
  if (const std::string ns = object.get_namespace(); !ns.empty()) {
    for (ObjectReference& r : refs) {
      if (r.namespace_.empty()) r.namespace_ = ns;
    }
  }
  return refs;
}

Result<Resource> Client::get_resource_tree(const Ctx& ctx, Resource root) {
  load(ctx, root, *this, config_.concurrency);
  return root;
}

std::vector<ObjectReference> Client::get_resource_children_refs(Resource& node) {
  // The qualifier is needed: unqualified, the name would find this one-argument member instead of
  // the free function.
  return vrm::get_resource_children_refs(node, config_.get_connection_secrets);
}

Resource Client::load_resource(const Ctx& ctx, const ObjectReference& ref) {
  return get_resource(ctx, client_, ref);
}

Client::Option with_connection_secrets(bool show) {
  return [show](Client::Config& c) { c.get_connection_secrets = show; };
}

Client::Option with_concurrency(int workers) {
  return [workers](Client::Config& c) { c.concurrency = workers; };
}

std::unique_ptr<Client> new_client(kubeclient::Client& kube,
                                   const std::vector<Client::Option>& options) {
  Client::Config config;
  // Later options win: with_concurrency(2) followed by with_concurrency(8) leaves 8.
  for (const auto& o : options) o(config);
  return std::make_unique<Client>(kube, config);
}

}  // namespace velmora::internal::resource::vrm
