#include "internal/runenv/docker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/docker/fake.h"

namespace velmora::runenv {
namespace {

using ::velmora::docker::FakeDocker;

// Whatever the run's context does while a container is being created, the
// container carries the run's label and is gone once the run is cleaned up.
TEST(Tracking, ContainersOfTheRunGoWhicheverWayTheRunEnds) {
  enum class When { kNever, kDuringCreate, kAfterStart };
  struct Case {
    const char* name;
    When signal;
    bool caller_removes;
  };
  const Case cases[] = {
      {"ends normally, caller removes", When::kNever, true},
      {"ends normally, caller forgets", When::kNever, false},
      {"signal while the create request is under way", When::kDuringCreate, false},
      {"signal after the start", When::kAfterStart, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker daemon;
    Owner owner({.run_id = "run1"});
    auto client = track_run(owner, daemon);
    if (c.signal == When::kDuringCreate) {
      // The daemon answers only after the run was cancelled.
      daemon.before = [&](const std::string& request, const Ctx&) -> std::optional<Error> {
        if (request.starts_with("container_create")) owner.on_signal(SIGINT);
        return std::nullopt;
      };
    }
    const Ctx ctx = owner.ctx();
    auto id = client->container_create(ctx, {.name = "fn", .config = {.image = "fn:1"}});
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_EQ(daemon.containers().size(), 1u);
    EXPECT_EQ(daemon.containers()[0].create.config.labels.at(kRunLabel), "run1");
    if (c.signal != When::kDuringCreate) {
      ASSERT_TRUE(client->container_start(ctx, *id));
    }
    if (c.signal == When::kAfterStart) owner.on_signal(SIGINT);
    if (c.caller_removes) {
      ASSERT_TRUE(client->container_remove(ctx, *id, {.force = true}));
      EXPECT_EQ(owner.pending(), (std::vector<std::string>{"containers and networks labelled io.velmora.run=run1"}))
          << "a removed container is off the list";
    } else {
      EXPECT_EQ(owner.pending().size(), 2u);
    }
    owner.clean_up();
    EXPECT_TRUE(daemon.containers().empty());
  }
}

// A create whose answer is lost (the request failed after the daemon made the
// container) is found by the run's label; other runs' containers stay.
// A create outlasts the caller's context by a moment only: a daemon that
// answers within it still hands over the ID, one that never answers holds the
// run no longer, whether the caller's deadline passed or the run was
// interrupted.
TEST(Tracking, ACreateOutlastsTheCallersContextByAMomentOnly) {
  using namespace std::chrono_literals;
  // A daemon that holds every create until the request's own context ends.
  auto stuck = [](const std::string& request, const Ctx& ctx) -> std::optional<Error> {
    while (request.starts_with("container_create") && !ctx.cancelled() && !ctx.expired()) {
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  };
  struct Case {
    const char* name;
    bool interrupt;  // else the caller's deadline passes
  };
  for (const Case c : {Case{"deadline", false}, Case{"interrupt", true}}) {
    SCOPED_TRACE(c.name);
    FakeDocker daemon;
    daemon.before = stuck;
    Owner owner({.run_id = "run1"});
    auto client = track_run(owner, daemon);
    const auto start = std::chrono::steady_clock::now();
    std::jthread signal;
    Ctx ctx = owner.ctx();
    if (c.interrupt) {
      signal = std::jthread([&owner] {
        std::this_thread::sleep_for(100ms);
        owner.on_signal(SIGINT);
      });
    } else {
      ctx = ctx.with_timeout(100ms);
    }
    auto id = client->container_create(ctx, {.name = "fn", .config = {.image = "fn:1"}});
    EXPECT_FALSE(id);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the create held the run";
    EXPECT_EQ(owner.pending().size(), 1u) << "the sweep by label stays on the list";
    owner.clean_up();
  }
  // An answer that comes just after the interrupt still names what was made.
  FakeDocker slow;
  Owner owner({.run_id = "run2"});
  slow.before = [&owner](const std::string& request, const Ctx&) -> std::optional<Error> {
    if (request.starts_with("container_create")) {
      owner.on_signal(SIGINT);
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  };
  auto client = track_run(owner, slow);
  auto id = client->container_create(owner.ctx(), {.name = "fn", .config = {.image = "fn:1"}});
  ASSERT_TRUE(id) << id.error().text();
  owner.clean_up();
  EXPECT_TRUE(slow.containers().empty());
}

TEST(Tracking, TheSweepFindsWhatTheRunLabelled) {
  FakeDocker daemon;
  ASSERT_TRUE(daemon.container_create(Ctx{}, {.name = "other", .config = {.labels = {{kRunLabel, "run2"}}}}));
  ASSERT_TRUE(daemon.container_create(Ctx{}, {.name = "unlabelled"}));
  Owner owner({.run_id = "run1"});
  auto client = track_run(owner, daemon);
  daemon.after = [](const std::string& request) -> std::optional<Error> {
    if (request.starts_with("container_create")) return Error(Code::kUnavailable, "connection reset by peer");
    return std::nullopt;
  };
  auto made = client->container_create(owner.ctx(), {.config = {.image = "gen:1"}});
  ASSERT_FALSE(made);
  EXPECT_EQ(daemon.containers().size(), 3u) << "the daemon made it all the same";
  daemon.after = nullptr;
  auto net = client->network_create(owner.ctx(), {.name = "render"});
  ASSERT_TRUE(net);
  EXPECT_EQ(daemon.networks()[0].create.labels.at(kRunLabel), "run1");
  owner.clean_up();
  std::vector<std::string> left;
  for (const auto& c : daemon.containers()) left.push_back(c.create.name);
  EXPECT_EQ(left, (std::vector<std::string>{"other", "unlabelled"}));
  EXPECT_TRUE(daemon.networks().empty());
}

// A run that was cancelled before a create sends none.
TEST(Tracking, NoCreateAfterTheRunEnded) {
  FakeDocker daemon;
  Owner owner;
  auto client = track_run(owner, daemon);
  owner.on_signal(SIGTERM);
  auto id = client->container_create(owner.ctx(), {.config = {.image = "x"}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code(), Code::kCancelled);
  EXPECT_TRUE(daemon.requests().empty());
}

}  // namespace
}  // namespace velmora::runenv
