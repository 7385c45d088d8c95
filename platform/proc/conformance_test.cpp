// One suite for both runners: each case runs a real child on the operating
// system's runner and tells the fake to answer as that child ends; both must
// give the same result, so that the fake cannot drift from what it stands for.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <stop_token>
#include <string>

#include "platform/proc/fake.h"
#include "platform/proc/proc.h"

namespace velmora::proc {
namespace {

using namespace std::chrono_literals;

// What a caller can observe of a run's result.
struct Observed {
  bool ok = false;
  std::string out, err;  // the output, or the ChildOutput of a failure
  Code code = Code::kUnknown;
  std::string text;
  std::optional<int> exit_status;
  bool has_output = false;
  friend bool operator==(const Observed&, const Observed&) = default;
};

std::ostream& operator<<(std::ostream& os, const Observed& o) {
  return os << (o.ok ? "ok" : "failed \"" + o.text + "\"") << " out=\"" << o.out << "\" err=\""
            << o.err << "\" status=" << o.exit_status.value_or(-1) << " output=" << o.has_output;
}

Observed observe(const Result<Output>& r) {
  Observed o;
  o.ok = r.has_value();
  if (r) {
    o.out = r->out;
    o.err = r->err;
    return o;
  }
  o.code = r.error().code();
  o.text = r.error().text();
  o.exit_status = r.error().exit_status();
  if (const auto* child = errors::find_payload<ChildOutput>(r.error())) {
    o.has_output = true;
    o.out = child->out;
    o.err = child->err;
  }
  return o;
}

enum class Ending { kNone, kCancelled, kExpired };

struct Case {
  const char* name;
  std::string script;  // what the real child runs
  int status = 0;      // how the fake is told it ends
  std::string out, err;
  int signal = 0;
  Ending ended = Ending::kNone;  // the context has ended before the run
};

const Case kCases[] = {
    {"success with both streams", "printf out; printf err >&2", 0, "out", "err"},
    {"a failure status keeps what was written", "printf o; printf e >&2; exit 3", 3, "o", "e"},
    {"status 255", "exit 255", 255},
    {"killed by a signal", "printf x; kill -KILL $$", 0, "x", "", SIGKILL},
    {"terminated", "kill -TERM $$", 0, "", "", SIGTERM},
    {"a cancelled context starts nothing", "printf never", 0, "never", "", 0, Ending::kCancelled},
    {"an expired deadline starts nothing", "printf never", 0, "never", "", 0, Ending::kExpired},
};

Result<Output> run_case(Runner& runner, const Case& c) {
  std::stop_source stop;
  Ctx ctx;
  if (c.ended == Ending::kCancelled) {
    stop.request_stop();
    ctx.stop = stop.get_token();
  }
  if (c.ended == Ending::kExpired) ctx = ctx.with_timeout(-1s);
  return runner.run(ctx, {.program = "sh", .args = {"-c", c.script}});
}

TEST(RunnerConformance, TheFakeEndsAsTheOperatingSystemsRunner) {
  auto os = new_os_runner();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    fake.answer = [&c](const Ctx&, const Command&) {
      return FakeRunner::exited(c.status, c.out, c.err, c.signal);
    };
    const Observed real = observe(run_case(*os, c));
    const Observed told = observe(run_case(fake, c));
    EXPECT_EQ(told, real);
    ASSERT_EQ(fake.commands().size(), 1u);
    EXPECT_EQ(fake.commands()[0].args, (std::vector<std::string>{"-c", c.script}));
  }
}

}  // namespace
}  // namespace velmora::proc
