/*
 * Drives the container runner over an in-process fake daemon, so that failures a real daemon
 * rarely gives can be staged exactly. Each runner test sets up the daemon, builds a runner with
 * runner_over, calls generate on an in-memory tree, and then checks the error text and the
 * requests the daemon recorded. The recorded requests show how far a call got before it failed.
 * The first test needs no daemon and checks only which variables a tool container is given.
 */
#include "internal/schemas/runner/container.h"

#include <gtest/gtest.h>

#include "internal/schemas/runner/container_for_test.h"
#include "platform/docker/fake.h"
#include "platform/fs/filesystem.h"
#include "platform/proc/fake.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::schemas::runner {
namespace {

TEST(ToolEnvironment, OnlyVelmoraVariablesInTheirOrderAndNeverTheGitToken) {
  // The near misses pin down the match: the prefix is case-sensitive and must start the entry, and
  // the token is left out by its whole name, so VELMORA_GIT_TOKENISH stays. A bare "VELMORA_="
  // still counts.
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
  // A null environment is accepted and gives no entries.
  EXPECT_TRUE(tool_environment(nullptr).empty());
}

// Without a daemon nothing else is tried: the image reference, which no
// rewrite could resolve, is never reached.
TEST(RealSchemaRunner, FailsFirstOnAnUnreachableDaemon) {
  ::velmora::docker::FakeDocker daemon;
  ::velmora::proc::FakeRunner helpers;
  // An error returned from this hook becomes the outcome of the request; nullopt lets the fake
  // carry on as usual.
  daemon.before = [](const std::string& request, const Ctx&) -> std::optional<Error> {
    if (request == "ping") return Error(Code::kUnavailable, "cannot reach the Docker daemon");
    return std::nullopt;
  };
  auto runner = runner_over(daemon, helpers);
  ASSERT_TRUE(runner);
  auto fs = fs::new_memory_filesystem();
  auto got = runner->generate(Ctx{}, *fs, "workdir", "", "not a reference", {"true"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with(
      "failed to connect to Docker; schema generation requires a Docker-compatible container "
      "runtime: failed to ping docker daemon"))
      << got.error().text();
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"ping"}));
}

apis::pkg::v1beta1::ImageConfig rewrite_config(std::string name, std::string match, std::string rewrite) {
  apis::pkg::v1beta1::ImageConfig c;
  // The config's one rule matches by prefix, so `match` must be the leading text of an image
  // reference for the rewrite to apply.
  c.metadata.name = std::move(name);
  c.spec.match_images.push_back({.type = std::string(apis::pkg::v1beta1::kMatchPrefix),
                                 .prefix = std::move(match)});
  c.spec.rewrite_image = apis::pkg::v1beta1::ImageRewrite{.prefix = std::move(rewrite)};
  return c;
}

// A tool that exits with a status other than 0: its logs are quoted, its
// container is removed, and nothing is copied back into the tree.
TEST(RealSchemaRunner, ANonZeroExitQuotesTheToolAndLeavesNoContainer) {
  ::velmora::docker::FakeDocker daemon;
  ::velmora::proc::FakeRunner helpers;
  // The hook acts when the wait arrives, after the container was created and started. It cuts the
  // container's name from the text after "container_wait " and marks it exited with status 2, so
  // the wait finds a finished tool.
  daemon.before = [&](const std::string& request, const Ctx&) -> std::optional<Error> {
    if (request.starts_with("container_wait ")) {
      daemon.set_state(request.substr(std::string_view("container_wait ").size()), "exited", 2,
                       "schema-tool: no input directory missing\n");
    }
    return std::nullopt;
  };
  auto runner = runner_over(daemon, helpers);
  ASSERT_TRUE(runner);
  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->write_file("a.yaml", "kind: A\n", 0644));
  auto got = runner->generate(Ctx{}, *fs, "workdir", "", "images.velmora.test/schema-tool:1",
                              {"schema-tool", "-o", "models", "missing"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "container exited with non-zero status: 2, logs: schema-tool: no input directory "
            "missing\n");
  EXPECT_TRUE(daemon.containers().empty()) << "the container is removed";
  std::vector<std::string> copied_out;
  for (const std::string& r : daemon.requests()) {
    if (r.starts_with("copy_from_container")) copied_out.push_back(r);
  }
  // The streamed front() is evaluated only when the expectation fails, and then the list has an
  // entry.
  EXPECT_TRUE(copied_out.empty()) << copied_out.front();
  auto names = fs->read_dir(".");
  ASSERT_TRUE(names) << names.error().text();
  // One entry means that neither an output directory nor a copy of the input under "workdir" was
  // added.
  ASSERT_EQ(names->size(), 1u) << "the tree is unchanged";
  EXPECT_EQ(fs->read_file("a.yaml").value_or("?"), "kind: A\n");
}

// A matching image config without a rewrite prefix fails before any
// container is made.
TEST(RealSchemaRunner, AnImageConfigWithoutARewritePrefixFailsTheRewrite) {
  ::velmora::docker::FakeDocker daemon;
  ::velmora::proc::FakeRunner helpers;
  // The match prefix covers the image used below, so this config is the one chosen, and its empty
  // rewrite prefix is what fails.
  auto runner =
      runner_over(daemon, helpers, {rewrite_config("broken", "images.velmora.test/", "")});
  ASSERT_TRUE(runner);
  auto fs = fs::new_memory_filesystem();
  auto got =
      runner->generate(Ctx{}, *fs, "workdir", "", "images.velmora.test/schema-tool:1", {"true"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to rewrite image ref: rewrite prefix is missing");
  // The ping comes before the rewrite, so it is the one request made; no image or container
  // request follows.
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"ping"}));
}

}  // namespace
}  // namespace velmora::internal::schemas::runner
