/*
 * Keeps the per-thread mark of a deep stack, builds the depth error, and joins a Trail by
 * following its parents.
 */
#include "platform/depth/depth.h"

#include <string>
#include <vector>

namespace velmora::depth {
namespace {

// Nothing clears it: the mark lasts as long as its thread.
thread_local bool t_deep = false;

}  // namespace

Error exceeded() {
  return Error(Code::kInvalidArgument, "exceeded max depth of " + std::to_string(kMaxDepth));
}

bool on_deep_stack_now() { return t_deep; }

void internal::mark_deep_stack() { t_deep = true; }

std::string Trail::str() const {
  std::vector<const Trail*> parts;
  std::size_t size = 0;
  for (const Trail* t = this; t; t = t->parent_) {
    parts.push_back(t);
    size += t->part_.size();
  }
  std::string out;
  out.reserve(size);
  // The parts were gathered from last to first, so they are joined backwards.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += (*it)->part_;
  return out;
}

}  // namespace velmora::depth
