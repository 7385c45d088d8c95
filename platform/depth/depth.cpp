#include "platform/depth/depth.h"

#include <string>

namespace velmora::depth {
namespace {

thread_local bool t_deep = false;

}  // namespace

Error exceeded() {
  return Error(Code::kInvalidArgument, "exceeded max depth of " + std::to_string(kMaxDepth));
}

bool on_deep_stack_now() { return t_deep; }

void internal::mark_deep_stack() { t_deep = true; }

}  // namespace velmora::depth
