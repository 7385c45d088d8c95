#include "internal/resource/vrm/loader.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::internal::resource::vrm {
namespace {

// What makes two nodes the same object, whatever version they were read at.
struct Identity {
  std::string group, kind, namespace_, name;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity_of(const kube::Unstructured& o) {
  auto gvk = o.group_version_kind();
  return {std::move(gvk.group), std::move(gvk.kind), o.get_namespace(), o.get_name()};
}

// The chain from a node up to the root; immutable and shared by siblings.
struct Ancestry {
  Identity node;
  std::shared_ptr<const Ancestry> parent;
};

bool descends_from_itself(const Identity& node, const Ancestry* chain) {
  for (; chain; chain = chain->parent.get()) {
    if (chain->node == node) return true;
  }
  return false;
}

struct WorkItem {
  Resource* parent;   // holds a slot for the child
  std::size_t slot;   // the child's place among the parent's children
  ObjectReference child;
  std::shared_ptr<const Ancestry> ancestry;  // of the parent
};

class Loader {
 public:
  Loader(const Ctx& ctx, Resource& root, ResourceLoader& rl) : ctx_(ctx), root_(root), rl_(rl) {}

  // Workers are started as work comes, never more than `concurrency` and
  // never more than there are references waiting for one.
  void run(int concurrency) {
    auto refs = rl_.get_resource_children_refs(root_);
    std::unique_lock lock(mu_);
    max_workers_ = static_cast<std::size_t>(concurrency);
    std::vector<WorkItem> overflow;
    add_refs(root_, std::move(refs),
             std::make_shared<const Ancestry>(Ancestry{identity_of(root_.unstructured), nullptr}),
             overflow);
    if (processing_ == 0) return;
    if (!overflow.empty()) spawn(std::move(overflow));
    spawn_for_queue();
    // No worker is started once nothing is left to load, so all are known here.
    ready_.wait(lock, [&] { return processing_ == 0; });
    std::vector<std::jthread> workers = std::move(workers_);
    lock.unlock();
    workers.clear();  // joins
  }

 private:
  // Under mu_.
  void spawn(std::vector<WorkItem> own) {
    workers_.emplace_back([this, own = std::move(own)]() mutable { work(std::move(own)); });
  }
  // Under mu_: one more worker for each queued reference that no idle worker
  // will take, up to the limit.
  void spawn_for_queue() {
    while (workers_.size() < max_workers_ && queue_.size() > idle_) {
      spawn({});
      ++idle_;  // counted as idle until it takes its first item
    }
  }

  // Under mu_: gives `parent` one slot per reference and queues them; what
  // does not fit into the queue goes to `overflow`.
  void add_refs(Resource& parent, std::vector<ObjectReference> refs,
                const std::shared_ptr<const Ancestry>& ancestry, std::vector<WorkItem>& overflow) {
    if (refs.empty()) return;
    // The slots are made once, before any child is queued: the vector never
    // moves again while the load runs, so parents can be held by address.
    const std::size_t first = parent.children.size();
    parent.children.resize(first + refs.size());
    processing_ += refs.size();
    for (std::size_t i = 0; i < refs.size(); ++i) {
      WorkItem item{&parent, first + i, std::move(refs[i]), ancestry};
      if (queue_.size() < kQueueCapacity) {
        queue_.push_back(std::move(item));
      } else {
        overflow.push_back(std::move(item));
      }
    }
    ready_.notify_all();
  }

  // `own`: references this worker took on itself while the queue was full;
  // they go back to the queue as soon as it has room, so that every worker
  // can share them.
  void work(std::vector<WorkItem> own) {
    bool counted_idle = own.empty();  // spawn_for_queue() counted it
    for (;;) {
      WorkItem item;
      {
        std::unique_lock lock(mu_);
        if (counted_idle) {
          --idle_;
          counted_idle = false;
        }
        if (!own.empty()) {
          while (!own.empty() && queue_.size() < kQueueCapacity) {
            queue_.push_back(std::move(own.back()));
            own.pop_back();
          }
          ready_.notify_all();
        }
        if (!own.empty()) {
          item = std::move(own.back());
          own.pop_back();
        } else {
          ++idle_;
          ready_.wait(lock, [&] { return !queue_.empty() || processing_ == 0; });
          --idle_;
          if (queue_.empty()) return;
          item = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      process(item, own);
    }
  }

  void process(WorkItem& item, std::vector<WorkItem>& own) {
    Resource node = rl_.load_resource(ctx_, item.child);
    Identity id = identity_of(node.unstructured);
    std::vector<ObjectReference> refs;
    if (!descends_from_itself(id, item.ancestry.get())) refs = rl_.get_resource_children_refs(node);
    std::shared_ptr<const Ancestry> ancestry;
    if (!refs.empty())
      ancestry = std::make_shared<const Ancestry>(Ancestry{std::move(id), item.ancestry});
    std::lock_guard lock(mu_);
    Resource& slot = item.parent->children[item.slot];
    slot = std::move(node);
    add_refs(slot, std::move(refs), ancestry, own);
    spawn_for_queue();
    if (--processing_ == 0) ready_.notify_all();
  }

  const Ctx& ctx_;
  Resource& root_;
  ResourceLoader& rl_;
  std::mutex mu_;  // guards every node's children, the queue and the count
  std::condition_variable ready_;
  std::deque<WorkItem> queue_;
  std::size_t processing_ = 0;  // references announced and not yet loaded
  std::size_t max_workers_ = 1;
  std::size_t idle_ = 0;  // workers started and not busy with an item
  std::vector<std::jthread> workers_;
};

std::string sort_key(const Resource& r) {
  return r.unstructured.get_api_version() + r.unstructured.get_kind() + r.unstructured.get_name();
}

void sort_refs(Resource& node) {
  for (Resource& child : node.children) sort_refs(child);
  if (node.children.size() < 2) return;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    keys.emplace_back(sort_key(node.children[i]), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Resource> children;
  children.reserve(node.children.size());
  for (const auto& k : keys) children.push_back(std::move(node.children[k.second]));
  node.children = std::move(children);
}

}  // namespace

void load(const Ctx& ctx, Resource& root, ResourceLoader& rl, int concurrency) {
  Loader(ctx, root, rl).run(concurrency < 1 ? 5 : std::min(concurrency, kMaxConcurrency));
  sort_refs(root);
}

}  // namespace velmora::internal::resource::vrm
