#pragma once

// The cluster client: reads and writes API objects as generic objects. The
// object's apiVersion and kind say which resource it is; the client's REST
// mapper turns them into a path. Typed records go through kube::decode and
// kube::encode at the call site.
//
// Every operation fails with the server's Status classified (status.h): not
// found, already exists or conflict, forbidden, unauthorized, invalid, time-outs;
// and with the transport's errors when the server cannot be reached. Thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kube/gvk.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/mapper.h"

namespace velmora::kubeclient {

struct ObjectKey {
  std::string namespace_;  // empty for cluster-scoped objects
  std::string name;
};

struct ListOptions {
  std::string namespace_;  // empty: every namespace (or the cluster scope)
  std::string label_selector;
  std::string field_selector;
  // Page size: list() reads page after page of at most this many objects
  // until the server has no more; 0 asks for everything at once.
  std::int64_t limit = 0;
  std::string resource_version;  // for watch: where to resume
  // One page only, after the page that gave this token (stores and servers;
  // list() follows the tokens itself).
  std::string continue_;
  std::optional<std::int64_t> timeout_seconds;  // for watch: server-side end
};

struct UnstructuredList {
  std::string api_version, kind;  // of the list ("v1", "PodList")
  std::string resource_version;
  std::vector<kube::Unstructured> items;
};

struct WriteOptions {
  std::string field_manager;
  bool dry_run = false;
  std::string subresource;  // "status" writes the status subresource
};

enum class PatchType { kMerge, kStrategicMerge, kJSON, kApply };
struct Patch {
  PatchType type = PatchType::kMerge;
  std::string data;
};

struct ApplyOptions {
  std::string field_manager;  // required by the server
  bool force = false;
  std::string subresource;
};

struct DeleteOptions {
  std::string propagation_policy;  // "Foreground", "Background", "Orphan" or empty
};

struct WatchEvent {
  std::string type;  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK"
  kube::Unstructured object;
};
// Returns false to end the watch.
using WatchHandler = std::function<bool(const WatchEvent&)>;

// Carried by the error of a watch that ended on an ERROR event: the stream
// worked and the server reported a failure in it (a 410 Expired when the
// watch fell behind the server's history). The Status's error is its cause.
struct WatchErrorEvent final : errors::Payload {};
bool is_watch_error_event(const Error& e);

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<kube::Unstructured> get(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                         const ObjectKey& key) = 0;
  // `gvk` names the item kind ("Pod"), not the list kind.
  virtual Result<UnstructuredList> list(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                        const ListOptions& options) = 0;
  // Each returns the object as the server stored it.
  virtual Result<kube::Unstructured> create(const Ctx& ctx, const kube::Unstructured& object,
                                            const WriteOptions& options = {}) = 0;
  // Fails with a conflict when the object's resourceVersion is stale.
  virtual Result<kube::Unstructured> update(const Ctx& ctx, const kube::Unstructured& object,
                                            const WriteOptions& options = {}) = 0;
  virtual Result<kube::Unstructured> patch(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                           const ObjectKey& key, const Patch& patch,
                                           const WriteOptions& options = {}) = 0;
  // Server-side apply of `object` as the field manager's intent.
  virtual Result<kube::Unstructured> apply(const Ctx& ctx, const kube::Unstructured& object,
                                           const ApplyOptions& options) = 0;
  virtual Result<void> remove(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                              const ObjectKey& key, const DeleteOptions& options = {}) = 0;
  virtual Result<void> remove_all_of(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                     const ListOptions& options) = 0;
  // Streams changes from options.resource_version (empty: the current state
  // first, as ADDED events) until the handler returns false, the server ends
  // the stream or the context ends. Returns the last resourceVersion seen, so a
  // caller can resume; a stream the server broke off mid-event, or an expired
  // resourceVersion (410), fails. An ERROR event the server sends ends the
  // watch with the error of its Status, marked so (is_watch_error_event).
  virtual Result<std::string> watch(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                    const ListOptions& options, const WatchHandler& handler) = 0;

  virtual RESTMapper& rest_mapper() = 0;
  virtual Discovery& discovery() = 0;
};

// Whether objects of the kind live in namespaces, by the client's mapper.
Result<bool> is_namespaced(const Ctx& ctx, Client& client, const kube::GroupVersionKind& gvk);

// The names of the cluster's namespaces, in the order the server lists them.
Result<std::vector<std::string>> list_namespace_names(const Ctx& ctx, Client& client);

}  // namespace velmora::kubeclient
