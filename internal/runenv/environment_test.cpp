#include "internal/runenv/environment.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/docker/fake.h"
#include "platform/proc/fake.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

namespace velmora::runenv {
namespace {

// The run's keychain runs a credential helper through the run's runner, so
// every command that takes it can use a helper the user configured.
TEST(Environment, TheKeychainRunsCredentialHelpersThroughTheRunner) {
  test::TempDir dir("velmora-runenv");
  std::ofstream(dir.path + "/config.json") << R"({"credHelpers":{"registry.example":"velmoratest"}})";
  test::ScopedEnv config("DOCKER_CONFIG", dir.path);
  auto runner = std::make_unique<::velmora::proc::FakeRunner>();
  ::velmora::proc::FakeRunner* seen = runner.get();
  runner->answer = [](const Ctx&, const proc::Command& cmd) -> Result<proc::Output> {
    if (cmd.program != "docker-credential-velmoratest") return fail(Code::kNotFound, "no " + cmd.program);
    return proc::Output{.out = R"({"ServerURL":"registry.example","Username":"robot","Secret":"s3cret"})"};
  };
  Owner owner;
  Environment env(owner, {.runner = std::move(runner)});
  auto credential = env.keychain().resolve(owner.ctx(), "registry.example");
  ASSERT_TRUE(credential) << credential.error().text();
  EXPECT_EQ(credential->username, "robot");
  EXPECT_EQ(credential->password, "s3cret");
  ASSERT_EQ(seen->commands().size(), 1u);
  EXPECT_EQ(seen->commands()[0].args, (std::vector<std::string>{"get"}));
  EXPECT_EQ(seen->commands()[0].input, "registry.example");
}

// Containers made through the environment's client belong to the run and go
// with the environment; the lasting client's stay.
TEST(Environment, TheRunsDockerClientTracksAndTheLastingOneDoesNot) {
  auto daemon = std::make_unique<::velmora::docker::FakeDocker>();
  ::velmora::docker::FakeDocker* raw = daemon.get();
  {
    Owner owner({.run_id = "r1"});
    Environment env(owner, {.docker = std::move(daemon)});
    auto run = env.docker();
    auto lasting = env.lasting_docker();
    ASSERT_TRUE(run && lasting);
    ASSERT_TRUE((*run)->container_create(owner.ctx(), {.name = "gen", .config = {.image = "g"}}));
    ASSERT_TRUE((*lasting)->container_create(owner.ctx(), {.name = "registry", .config = {.image = "r"}}));
    std::vector<std::string> names;
    for (const auto& c : raw->containers()) names.push_back(c.create.name);
    EXPECT_EQ(names, (std::vector<std::string>{"gen", "registry"}));
    // What the environment leaves is seen before it goes.
    names.clear();
    env.owner().clean_up();
    for (const auto& c : raw->containers()) names.push_back(c.create.name);
    EXPECT_EQ(names, (std::vector<std::string>{"registry"}));
  }
}

}  // namespace
}  // namespace velmora::runenv
