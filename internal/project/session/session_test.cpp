/*
 * Opens sessions over project files written to scratch directories and checks the parts they hand
 * out. A test that needs a session builds a ScratchProject, then an owner and an environment, and
 * opens the session last: the session borrows the environment, and locals are destroyed in reverse
 * order. The tests compare part addresses across repeated asks, generate schemas with an
 * unreachable Docker host, and check image rewriting and the error text of failures.
 */
#include "internal/project/session/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/runenv/owner.h"
#include "internal/schemas/manager/source.h"
#include "platform/fs/base_path.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::project::session {
namespace {

// Ends inside spec, so a test can append more spec fields as plain text. Appended lines must be
// indented by two spaces to become siblings of repository.
constexpr std::string_view kProject = R"(apiVersion: dev.velmora.io/v1alpha1
kind: Project
metadata:
  name: demo
spec:
  repository: registry.example.org/acme/demo
)";

// One definition with a served version and a schema: enough to give the generators a model to work
// on, where a lone README.md gives them none.
constexpr std::string_view kVrd = R"(apiVersion: apiextensions.velmora.io/v2
kind: CompositeResourceDefinition
metadata:
  name: buckets.acme.example.org
spec:
  group: acme.example.org
  names:
    kind: Bucket
    plural: buckets
  versions:
  - name: v1alpha1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
)";

// A project file in a scratch directory, `spec` appended to its spec, and a
// package cache of its own.
struct ScratchProject {
  // Members are initialised before this body runs, so the directory already exists when the file
  // is written into it.
  explicit ScratchProject(std::string_view spec = "") {
    test::write_file(dir.path + "/velmora-project.yaml", std::string(kProject) + std::string(spec));
  }
  std::unique_ptr<Session> open(runenv::Environment& env) const {
    // An empty cache_dir would select dependency::default_cache_dir(), which other runs share, so
    // the scratch cache is always passed.
    auto opened = session::open(env, dir.path + "/velmora-project.yaml", {.cache_dir = cache.path});
    EXPECT_TRUE(opened) << opened.error().text();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is recorded
    // above and comes back as null; callers must assert the pointer before using it.
    if (!opened) return nullptr;
    return std::move(*opened);
  }
  test::TempDir dir{"velmora-session"};
  test::TempDir cache{"velmora-session-cache"};
};

TEST(Session, MakesEachPartOnceAndGivesTheDependenciesAndTheBuilderOneSchemaManager) {
  ScratchProject project;
  runenv::Owner owner;
  runenv::Environment env(owner);
  auto session = project.open(env);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->project().metadata.name, "demo");
  EXPECT_EQ(session->project_file_name(), "velmora-project.yaml");

  // The builder is asked for first, so it has to be made without the test having asked for any
  // other part.
  auto builder = session->builder();
  ASSERT_TRUE(builder) << builder.error().text();
  auto schemas = session->schema_manager();
  ASSERT_TRUE(schemas) << schemas.error().text();
  auto dependencies = session->dependencies();
  ASSERT_TRUE(dependencies) << dependencies.error().text();
  // Compares addresses: the dependency manager must refer to the very schema manager the session
  // hands out, not to an equal one.
  EXPECT_EQ(&(*dependencies)->schema_manager(), *schemas);

  // On a second ask value_or(nullptr) turns a failure into a mismatch with the pointer got
  // earlier, so the check fails cleanly instead of reading a value that is not there.
  EXPECT_EQ(session->builder().value_or(nullptr), *builder);
  EXPECT_EQ(session->schema_manager().value_or(nullptr), *schemas);
  EXPECT_EQ(session->dependencies().value_or(nullptr), *dependencies);
  auto client = session->package_client();
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(session->package_client().value_or(nullptr), *client);
  auto resolver = session->resolver();
  ASSERT_TRUE(resolver) << resolver.error().text();
  EXPECT_EQ(session->resolver().value_or(nullptr), *resolver);
  auto identifier = session->function_identifier();
  ASSERT_TRUE(identifier) << identifier.error().text();
  EXPECT_EQ(session->function_identifier().value_or(nullptr), *identifier);
  auto runner = session->schema_runner();
  ASSERT_TRUE(runner) << runner.error().text();
  EXPECT_EQ(session->schema_runner().value_or(nullptr), *runner);
}

// No Docker environment is needed until a generator runs a container: the
// parts are made, and bindings that need no container are generated, with a
// Docker host that cannot be reached; the first container says what it lacks.
TEST(Session, NeedsNoDockerClientUntilAGeneratorRunsAContainer) {
  // Set before the environment and the session are made, so that nothing they read at any point
  // sees the real host. Names under .invalid are reserved and do not resolve.
  test::ScopedEnv docker_host("DOCKER_HOST", "ssh://nobody@docker.invalid");
  ScratchProject project("  paths:\n    schemas: gen/models\n");
  runenv::Owner owner;
  runenv::Environment env(owner);
  auto session = project.open(env);
  ASSERT_TRUE(session);
  auto builder = session->builder();
  ASSERT_TRUE(builder) << builder.error().text();
  auto schemas = session->schema_manager();
  ASSERT_TRUE(schemas) << schemas.error().text();

  // Into the project's own schemas directory.
  std::shared_ptr<fs::FileSystem> notes = fs::new_memory_filesystem();
  // A source without definitions leaves no work for a container, yet generation still succeeds and
  // writes its lock file.
  ASSERT_TRUE(notes->write_file("README.md", "no definitions\n", 0644));
  auto none = schemas::manager::new_fs_source("apis", notes);
  auto generated = (*schemas)->generate(env.ctx(), *none);
  ASSERT_TRUE(generated) << generated.error().text();
  // The path joins the project directory with the spec's gen/models, so this also shows that the
  // configured schemas path is used.
  EXPECT_TRUE(std::filesystem::is_regular_file(project.dir.path + "/gen/models/.lock.json"));

  std::shared_ptr<fs::FileSystem> apis = fs::new_memory_filesystem();
  // A real definition makes a generator start a container, which is the first moment the Docker
  // client is asked for.
  ASSERT_TRUE(apis->write_file("definition.yaml", kVrd, 0644));
  auto bucket = schemas::manager::new_fs_source("apis", apis);
  auto failed = (*schemas)->generate(env.ctx(), *bucket);
  ASSERT_FALSE(failed);
  // Only the start is compared, because the text after the colon is the underlying cause.
  EXPECT_TRUE(failed.error().text().starts_with(
      "failed to connect to Docker; schema generation requires a Docker-compatible container "
      "runtime: "))
      << failed.error().text();
}

TEST(Session, RewritesImagesAsTheProjectsImageConfigsSay) {
  ScratchProject project(R"(  imageConfigs:
  - metadata:
      name: mirror
    spec:
      matchImages:
      - prefix: vpkg.velmora.io/velmora-contrib
      rewriteImage:
        prefix: mirror.example.org/contrib
)");
  runenv::Owner owner;
  runenv::Environment env(owner);
  auto session = project.open(env);
  ASSERT_TRUE(session);
  // Only the matched prefix is replaced: "/function-x:v1" follows it in the input and is kept
  // behind mirror.example.org/contrib. A failure would show up as "?".
  EXPECT_EQ(session->rewrite_image(env.ctx(), "vpkg.velmora.io/velmora-contrib/function-x:v1")
                .value_or("?"),
            "mirror.example.org/contrib/function-x:v1");
  EXPECT_EQ(session->rewrite_image(env.ctx(), "registry.example.org/other:v1").value_or("?"),
            "registry.example.org/other:v1");
}

// Two ImageConfigs of one name are refused by every part that rewrites
// images, each time it is asked for, with the store's own message.
TEST(Session, RefusesImageConfigsThatShareANameWhereverTheyAreUsed) {
  // The two entries differ in their prefixes, so the shared name is the only clash between them.
  ScratchProject project(R"(  imageConfigs:
  - metadata:
      name: same
    spec:
      matchImages:
      - prefix: a.example.org
      rewriteImage:
        prefix: b.example.org
  - metadata:
      name: same
    spec:
      matchImages:
      - prefix: c.example.org
      rewriteImage:
        prefix: d.example.org
)");
  runenv::Owner owner;
  runenv::Environment env(owner);
  auto session = project.open(env);
  ASSERT_TRUE(session);
  const std::string want = "ImageConfig \"same\" is listed twice";
  // The second round shows that a failed part is not remembered as made: each ask reports the same
  // error again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto images = session->image_configs();
    ASSERT_FALSE(images);
    EXPECT_EQ(images.error().text(), want);
    auto runner = session->schema_runner();
    ASSERT_FALSE(runner);
    EXPECT_EQ(runner.error().text(), want);
    auto client = session->package_client();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), want);
    auto builder = session->builder();
    ASSERT_FALSE(builder);
    EXPECT_EQ(builder.error().text(), want);
    // This image matches the first entry's prefix, but the whole store is refused, so no rewrite
    // takes place.
    auto rewritten = session->rewrite_image(env.ctx(), "a.example.org/x:v1");
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error().text(), want);
  }
}

TEST(Session, OpenSaysWhyAProjectFileCannotBeRead) {
  test::TempDir dir{"velmora-session"};
  runenv::Owner owner;
  runenv::Environment env(owner);
  // The directory exists and only the file is missing; the error has to name that file.
  auto opened = session::open(env, dir.path + "/missing.yaml");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find("missing.yaml"), std::string::npos) << opened.error().text();
}

}  // namespace
}  // namespace velmora::internal::project::session
