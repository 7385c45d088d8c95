/*
 * Sets the owner's timeout before taking its context, so the render sees the deadline, and turns
 * even a successful result into a failure with the interrupted exit status once a signal has come.
 */
#include "internal/render/interruption.h"

namespace velmora::render {

Interruption::Interruption(runenv::Owner& owner, std::chrono::nanoseconds timeout) : owner_(owner) {
  owner_.set_timeout(timeout);
  ctx_ = owner_.ctx();
}

Interruption::~Interruption() = default;

Result<void> Interruption::finish(Result<void> result) const {
  if (!interrupted()) return result;
  if (result) {
    return std::unexpected(
        Error(Code::kCancelled, "render interrupted").with_exit_status(kInterruptedExitStatus));
  }
  return std::unexpected(std::move(result).error().with_exit_status(kInterruptedExitStatus));
}

}  // namespace velmora::render
