/*
 * Implements the Client interface by passing each call to a Store. A call first resolves its
 * group-version-kind through the mapper to the store's APIResource, then runs the store operation
 * and wraps the resulting JSON as an Unstructured. The mapper reads its groups from the same store
 * through StoreDiscovery. The two factories differ in who owns the store: new_memory_client()
 * creates and fills one, new_store_client() borrows the caller's.
 */
#include "platform/kubeclient/memory.h"

#include "platform/json/parse.h"

namespace velmora::kubeclient {
namespace {

class StoreDiscovery final : public Discovery {
 public:
  explicit StoreDiscovery(const Store& s) : store_(s) {}
  Result<std::vector<APIGroupResources>> groups(const Ctx&) override { return store_.groups(); }
  // Nothing is cached here, but true is what lets the mapper drop its own copy after a miss and
  // read the store's groups again.
  bool invalidate() override { return true; }

 private:
  const Store& store_;
};

class StoreClient final : public Client {
 public:
  // owned is null when the store is borrowed. The methods go through store_, so they work the same
  // in both cases.
  StoreClient(std::unique_ptr<Store> owned, Store& store)
      : owned_(std::move(owned)), store_(store), discovery_(store), mapper_(discovery_) {}

  Result<kube::Unstructured> get(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                 const ObjectKey& key) override {
    auto r = resource(ctx, gvk);
    if (!r) return std::unexpected(std::move(r).error());
    return object(store_.get(*r, key.namespace_, key.name));
  }

  Result<UnstructuredList> list(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                const ListOptions& options) override {
    auto r = resource(ctx, gvk);
    if (!r) return std::unexpected(std::move(r).error());
    UnstructuredList out;
    // A copy, because the continue token changes from page to page while the other options stay
    // the same.
    ListOptions page = options;
    while (true) {
      auto v = store_.list(*r, page);
      if (!v) return std::unexpected(std::move(v).error());
      // These fields are overwritten on each round, so the list ends up with the values of the
      // last page.
      out.api_version = v->find("apiVersion")->as_string();
      out.kind = v->find("kind")->as_string();
      const json::Value* md = v->find("metadata");
      out.resource_version = md->find("resourceVersion")->as_string();
      for (auto& item : v->as_object().find("items")->as_array()) {
        out.items.push_back(*kube::Unstructured::from_value(std::move(item)));
      }
      const json::Value* cont = md->find("continue");
      // A nonzero limit sets the page size and does not cap the result: pages are fetched and
      // appended until one carries no continue token. With a limit of zero a single call is made.
      if (!cont || page.limit == 0) break;
      page.continue_ = cont->as_string();
    }
    return out;
  }

  Result<kube::Unstructured> create(const Ctx& ctx, const kube::Unstructured& o,
                                    const WriteOptions&) override {
    auto r = resource(ctx, o.group_version_kind());
    if (!r) return std::unexpected(std::move(r).error());
    return object(store_.create(*r, o.get_namespace(), o.value()));
  }

  Result<kube::Unstructured> update(const Ctx& ctx, const kube::Unstructured& o,
                                    const WriteOptions& options) override {
    auto r = resource(ctx, o.group_version_kind());
    if (!r) return std::unexpected(std::move(r).error());
    return object(store_.update(*r, o.get_namespace(), o.value(), options.subresource));
  }

  Result<kube::Unstructured> patch(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                   const ObjectKey& key, const Patch& p,
                                   const WriteOptions& options) override {
    auto r = resource(ctx, gvk);
    if (!r) return std::unexpected(std::move(r).error());
    return object(store_.patch(*r, key.namespace_, key.name, p, options.subresource));
  }

  Result<kube::Unstructured> apply(const Ctx& ctx, const kube::Unstructured& o,
                                   const ApplyOptions& options) override {
    // Tested before the kind is resolved, so a missing field manager is reported even for a kind
    // the store does not know.
    if (options.field_manager.empty()) {
      return fail(Code::kInvalidArgument,
                  "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is "
                  "required for apply patch");
    }
    auto r = resource(ctx, o.group_version_kind());
    if (!r) return std::unexpected(std::move(r).error());
    return object(
        store_.apply(*r, o.get_namespace(), o.get_name(), o.value(), options.subresource));
  }

  Result<void> remove(const Ctx& ctx, const kube::GroupVersionKind& gvk, const ObjectKey& key,
                      const DeleteOptions&) override {
    auto r = resource(ctx, gvk);
    if (!r) return std::unexpected(std::move(r).error());
    auto gone = store_.remove(*r, key.namespace_, key.name);
    if (!gone) return std::unexpected(std::move(gone).error());
    return {};
  }

  Result<void> remove_all_of(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                             const ListOptions& options) override {
    // The matching objects are collected before the first removal, so deleting does not disturb
    // the paging. The first failed removal ends the loop, and objects removed before it stay
    // removed.
    auto all = list(ctx, gvk, options);
    if (!all) return std::unexpected(std::move(all).error());
    for (const auto& o : all->items) {
      if (auto r = remove(ctx, gvk, {o.get_namespace(), o.get_name()}, {}); !r) return r;
    }
    return {};
  }

  Result<std::string> watch(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                            const ListOptions& options, const WatchHandler& handler) override {
    auto r = resource(ctx, gvk);
    if (!r) return std::unexpected(std::move(r).error());
    // Starts at the caller's version, so a watch that ends without events returns the point it
    // began from and can be resumed there.
    std::string last = options.resource_version;
    auto done = store_.watch(ctx, *r, options, [&](const std::string& type, const json::Value& v) {
      auto u = kube::Unstructured::from_value(v);
      // Has to be read before the object is moved into the event on the next line.
      last = u->get_resource_version();
      return handler(WatchEvent{.type = type, .object = std::move(*u)});
    });
    if (!done) return std::unexpected(std::move(done).error());
    return last;
  }

  RESTMapper& rest_mapper() override { return mapper_; }
  Discovery& discovery() override { return discovery_; }

 private:
  // Lets the methods return a store result directly: an error passes through unchanged, a value
  // becomes an Unstructured.
  static Result<kube::Unstructured> object(Result<json::Value> v) {
    if (!v) return std::unexpected(std::move(v).error());
    return kube::Unstructured::from_value(std::move(*v));
  }

  // The mapper supplies group, version and plural name, and the store then looks up its own entry
  // for them. A mapping added with add_known() therefore gets past the first step but still
  // depends on the store for the second.
  Result<APIResource> resource(const Ctx& ctx, const kube::GroupVersionKind& gvk) {
    auto m = mapper_.mapping_for_gvk(ctx, gvk);
    if (!m) return std::unexpected(std::move(m).error());
    return store_.resource(m->resource);
  }

  // The order of these members matters: mapper_ borrows discovery_, which borrows the store. They
  // are built from top to bottom and destroyed in reverse, so each outlives its user.
  std::unique_ptr<Store> owned_;
  Store& store_;
  StoreDiscovery discovery_;
  RESTMapper mapper_;
};

}  // namespace

Result<std::unique_ptr<Client>> new_memory_client(const std::vector<kube::Unstructured>& objects,
                                                  std::vector<APIGroupResources> resources) {
  auto store = std::make_unique<Store>(std::move(resources));
  // Taken before the pointer is moved away; the move hands over ownership and leaves the Store at
  // the same address.
  Store& ref = *store;
  auto client = std::make_unique<StoreClient>(std::move(store), ref);
  // Seeding uses the ordinary create() in the order given. The first failure discards the client
  // with its store and returns the error prefixed with the kind and name of the object.
  for (const auto& o : objects) {
    auto created = client->create(Ctx{}, o, {});
    if (!created) {
      return wrap(std::move(created).error(), "seeding " + o.get_kind() + " " + o.get_name());
    }
  }
  return std::unique_ptr<Client>(std::move(client));
}

std::unique_ptr<Client> new_store_client(Store& store) {
  // The null owner means the client does not free the store, which must outlive it.
  return std::make_unique<StoreClient>(nullptr, store);
}

}  // namespace velmora::kubeclient
