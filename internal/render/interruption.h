#pragma once

// The deadline and interruption of one render, from the run's owner.

#include <chrono>

#include "internal/runenv/owner.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"

namespace velmora::render {

// The exit status of a render ended by an interrupt or termination signal.
inline constexpr int kInterruptedExitStatus = 130;

// The render's deadline and interruption, from the run's owner: the timeout
// becomes the run's deadline, and the owner's first signal cancels the render,
// which then stops and cleans up.
class Interruption {
 public:
  Interruption(runenv::Owner& owner, std::chrono::nanoseconds timeout);
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // The render's context: its deadline and the interrupt's stop token.
  const Ctx& ctx() const { return ctx_; }
  bool interrupted() const { return owner_.signal() != 0; }
  // `result` as it is, unless an interrupt came: then its error, or a new
  // one, carries kInterruptedExitStatus.
  Result<void> finish(Result<void> result) const;

 private:
  runenv::Owner& owner_;
  Ctx ctx_;
};

}  // namespace velmora::render
