#pragma once

// The parallel loader behind the resource-model tree client: a pool of
// workers that fetch the objects a tree refers to, breadth and depth mixed,
// and hang each under its parent. Kept apart from the client so that its
// concurrency can be tested over any source of nodes.

#include <vector>

#include "internal/resource/resource.h"

namespace velmora::internal::resource::vrm {

// What the loader asks of the tree it loads. Called from several workers at
// once: implementations must be safe for that.
class ResourceLoader {
 public:
  virtual ~ResourceLoader() = default;
  // The references to the children of `node`, in order. `node` may be read
  // and changed meanwhile, but must be as it was on return.
  virtual std::vector<ObjectReference> get_resource_children_refs(Resource& node) = 0;
  // Fetches one child; never fails (the error is carried in the node).
  virtual Resource load_resource(const Ctx& ctx, const ObjectReference& ref) = 0;
};

// The work queue's room: references beyond it wait with the worker that found
// them, which fetches them itself, so no worker ever waits on a full queue.
inline constexpr std::size_t kQueueCapacity = 1000;

// The most workers a load starts, whatever it is asked for: fetches beyond it
// would only wait on the client's request rate.
inline constexpr int kMaxConcurrency = 128;

// Loads every descendant of `root` with up to `concurrency` workers (5 when
// below 1, kMaxConcurrency at most), started as references wait for them, so
// a tree of three objects starts no more than three; then sorts each node's children by apiVersion,
// kind and name joined, keeping the references' order among equal keys. A node equal (group, kind,
// namespace, name) to one of its ancestors is kept as a leaf: its references
// are not followed, so a cycle ends. At most `concurrency` fetches run at
// once; no worker is left running on return.
void load(const Ctx& ctx, Resource& root, ResourceLoader& rl, int concurrency);

}  // namespace velmora::internal::resource::vrm
