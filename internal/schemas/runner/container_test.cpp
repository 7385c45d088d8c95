#include "internal/schemas/runner/container.h"

#include "internal/runenv/testing.h"

#include <gtest/gtest.h>

#include "platform/fs/filesystem.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::schemas::runner {
namespace {

TEST(ToolEnvironment, OnlyVelmoraVariablesInTheirOrderAndNeverTheGitToken) {
  const char* const env[] = {"PATH=/usr/bin",
                             "VELMORA_VPKG_CACHE=/cache",
                             "velmora_lower=x",
                             "VELMORA_GIT_TOKEN=s3cret",
                             "XVELMORA_=no",
                             "VELMORA_GIT_USERNAME=bot",
                             "VELMORA_GIT_TOKENISH=kept",
                             "VELMORA_=",
                             nullptr};
  EXPECT_EQ(tool_environment(env),
            (std::vector<std::string>{"VELMORA_VPKG_CACHE=/cache", "VELMORA_GIT_USERNAME=bot",
                                      "VELMORA_GIT_TOKENISH=kept", "VELMORA_="}));
  EXPECT_TRUE(tool_environment(nullptr).empty());
}

// Without a daemon nothing else is tried: the image reference, which no
// rewrite could resolve, is never reached.
TEST(RealSchemaRunner, FailsFirstOnAnUnreachableDaemon) {
  runenv::testing::FakeDocker daemon;
  daemon.before = [](const std::string& request, const Ctx&) -> std::optional<Error> {
    if (request == "ping") return Error(Code::kUnavailable, "cannot reach the Docker daemon");
    return std::nullopt;
  };
  auto runner = new_real_schema_runner({}, daemon);
  ASSERT_TRUE(runner) << runner.error().text();
  auto fs = fs::new_memory_filesystem();
  auto got = (*runner)->generate(Ctx{}, *fs, "workdir", "", "not a reference", {"true"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with(
      "failed to connect to Docker; schema generation requires a Docker-compatible container "
      "runtime: failed to ping docker daemon"))
      << got.error().text();
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"ping"}));
}

TEST(NewRealSchemaRunner, RefusesImageConfigsThatShareAName) {
  apis::pkg::v1beta1::ImageConfig a;
  a.metadata.name = "mirror";
  runenv::testing::FakeDocker daemon;
  auto runner = new_real_schema_runner({a, a}, daemon);
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error().code(), Code::kInvalidArgument);
}

}  // namespace
}  // namespace velmora::internal::schemas::runner
