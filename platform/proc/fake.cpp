#include "platform/proc/fake.h"

namespace velmora::proc {

Result<Output> FakeRunner::run(const Ctx& ctx, const Command& cmd) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back(cmd);
  }
  // As the operating system's runner: a context that has ended ends the child
  // before it could write anything.
  if (ctx.cancelled() || ctx.expired()) {
    const Code code = ctx.cancelled() ? Code::kCancelled : Code::kDeadlineExceeded;
    return std::unexpected(
        Error(code, code == Code::kCancelled ? "context canceled" : "context deadline exceeded")
            .with_payload(std::make_shared<ChildOutput>()));
  }
  if (answer) return answer(ctx, cmd);
  return Output{};
}

std::vector<Command> FakeRunner::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

Result<Output> FakeRunner::exited(int status, std::string out, std::string err, int signal) {
  // The wait status waitpid reports for such an ending.
  const int wait_status = signal != 0 ? signal : (status & 0xff) << 8;
  std::optional<Error> failure = exit_error(wait_status);
  if (!failure) return Output{.out = std::move(out), .err = std::move(err)};
  auto output = std::make_shared<ChildOutput>();
  output->out = std::move(out);
  output->err = std::move(err);
  return std::unexpected(std::move(*failure).with_payload(std::move(output)));
}

}  // namespace velmora::proc
