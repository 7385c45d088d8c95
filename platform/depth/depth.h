#pragma once

// The one bound on nesting that every recursion over a document keeps. The
// readers (YAML, JSON) refuse text nested deeper than kMaxDepth lists and
// maps; each converter, generator, validator and printer that recurses over
// what they give either handles that depth or refuses deeper input with
// exceeded() before its stack runs out. So that the stack is known to hold
// it, a recursion that may go deeper than kShallowDepth levels runs on a
// thread of its own whose stack does: on_deep_stack().

#include <pthread.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::depth {

// Lists and maps inside one another, the outermost counted as 1.
inline constexpr int kMaxDepth = 10000;

// Levels of any recursion of the tree that every thread's stack holds, so
// that shallow input needs no thread of its own.
inline constexpr int kShallowDepth = 256;

// kInvalidArgument "exceeded max depth of 10000", the readers' own words.
Error exceeded();

// exceeded() when `level` (1 for the outermost list or map) is past kMaxDepth.
inline Result<void> check(std::size_t level) {
  if (level <= static_cast<std::size_t>(kMaxDepth)) return {};
  return std::unexpected(exceeded());
}

// Whether the calling thread is one that on_deep_stack() started.
bool on_deep_stack_now();

namespace internal {
// Marks the calling thread as one with a deep stack.
void mark_deep_stack();
// 512 MiB, reserved when the thread starts and committed only as it is used:
// room for kMaxDepth levels of the deepest recursion of the tree (a decoded
// schema takes some 4 KiB a level, more under the sanitizers).
inline constexpr std::size_t kDeepStackBytes = std::size_t{512} << 20;
}  // namespace internal

// Returns f(), computed on a thread whose stack holds kMaxDepth levels of any
// recursion of the tree, which the call waits for; on the calling thread when
// it is such a thread already, or when no thread can be started. f must not
// end its thread (no pthread_exit); what it throws is not caught.
template <class F>
auto on_deep_stack(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (on_deep_stack_now()) return f();
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  auto body = [&] {
    internal::mark_deep_stack();
    if constexpr (std::is_void_v<R>) {
      f();
      result.emplace(true);
    } else {
      result.emplace(f());
    }
  };
  using Body = decltype(body);
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, internal::kDeepStackBytes) == 0) {
      started = pthread_create(
                    &thread, &attr,
                    [](void* p) -> void* {
                      (*static_cast<Body*>(p))();
                      return nullptr;
                    },
                    &body) == 0;
    }
    pthread_attr_destroy(&attr);
  }
  if (!started) return f();
  pthread_join(thread, nullptr);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Returns f(), on the calling thread when `levels` (the nesting f recurses
// through) is below kShallowDepth, else as on_deep_stack() does.
template <class F>
auto with_stack_for(std::size_t levels, F&& f) -> decltype(f()) {
  if (levels < static_cast<std::size_t>(kShallowDepth)) return f();
  return on_deep_stack(std::forward<F>(f));
}

namespace internal {
// The levels of the recursion `Tag` names that the calling thread is in.
template <class Tag>
inline thread_local int t_level = 0;

struct Entered {
  explicit Entered(int& level) : level_(level) { ++level_; }
  ~Entered() { --level_; }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  int& level_;
};

template <class Tag, class F>
auto enter(F& f) -> decltype(f()) {
  Entered entered(t_level<Tag>);
  return f();
}

// From kShallowDepth levels on, a thread that is no deep stack's hands the
// rest of the recursion to one, which carries the count on.
template <class Tag, class F>
auto enter_on_room(F& f) -> decltype(f()) {
  const int level = t_level<Tag>;
  if (level < kShallowDepth || on_deep_stack_now()) return enter<Tag>(f);
  return on_deep_stack([&] {
    t_level<Tag> = level;
    return enter<Tag>(f);
  });
}
}  // namespace internal

// Returns f() (a Result), computed one level deeper in the recursion that
// `Tag` names (a type of the caller's, one per recursion), whose levels are
// counted per thread: the call that would be level kMaxDepth + 1 fails with
// exceeded() instead, and from kShallowDepth levels on the recursion goes on
// on a deep stack. For recursions that cannot pass their level along: call it
// in the one function of the recursion that each level enters.
template <class Tag, class F>
auto descend(F&& f) -> decltype(f()) {
  if (internal::t_level<Tag> >= kMaxDepth) return std::unexpected(exceeded());
  return internal::enter_on_room<Tag>(f);
}

// As descend(), for a recursion that cannot fail (a copy, an encoding) over
// input whose nesting was bounded when it was read: it moves to a deep stack
// as descend() does, and refuses no level.
template <class Tag, class F>
auto deepen(F&& f) -> decltype(f()) {
  return internal::enter_on_room<Tag>(f);
}

// The way down a recursion to the level it is at, as the part each level adds
// to its name ("spec", ".items", "[0]"), joined only when asked for: a name
// joined afresh at each level of deep input would take time and room that
// grow as the square of the depth. A trail borrows the one it continues,
// which must outlive it.
class Trail {
 public:
  // A trail of one part.
  Trail(std::string part) : part_(std::move(part)) {}  // a whole name is a trail
  Trail(const Trail& parent, std::string part) : parent_(&parent), part_(std::move(part)) {}

  // The parts from the first to this one, joined.
  std::string str() const;
  // Whether the trail is one empty part: the start of a walk whose first
  // level names itself without a separator.
  bool at_start() const { return parent_ == nullptr && part_.empty(); }

 private:
  const Trail* parent_ = nullptr;
  std::string part_;
};

// Frees the nodes below `root` one at a time, however deep the tree: `take(node,
// below)` moves the nodes directly under `node` to the end of `below`, and each
// node goes only once it has been emptied so, so no destructor reaches below
// the node it frees. `root` itself is left, emptied, to its owner.
template <class Node, class Take>
void free_below(Node& root, Take take) {
  std::vector<Node> below;
  take(root, below);
  while (!below.empty()) {
    Node node = std::move(below.back());
    below.pop_back();
    take(node, below);
  }
}

}  // namespace velmora::depth
