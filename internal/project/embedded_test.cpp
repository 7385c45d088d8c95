/*
 * Exercises dependency filtering and architecture detection without a network: lambdas stand in
 * for the resolver and the environment, and a fake client for the daemon. Besides the results, the
 * tests record what the resolver and the daemon were asked, which shows that skipped dependencies
 * are never resolved and that a local daemon is never queried.
 */
#include "internal/project/embedded.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/docker/fake.h"

namespace velmora::internal::project {
namespace {

namespace dev = apis::dev::v1alpha1;

// The version may be a constraint, a tag or a digest; the tests use all three forms. Dependencies
// are runtime ones unless api_only is passed.
dev::Dependency vpkg_dependency(std::string kind, std::string package, std::string version,
                                bool api_only = false) {
  return {.type = std::string(dev::kDependencyTypeVpkg),
          .vpkg = dev::VpkgDependency{.api_version = "pkg.velmora.io/v1",
                                      .kind = std::move(kind),
                                      .package = std::move(package),
                                      .version = std::move(version),
                                      .api_only = api_only}};
}

// Of the seven dependencies two survive, function-auto-ready and function-patch. The others each
// fail at least one condition of the filter: the wrong type, a kind other than Function, or
// API-only. The last is a Function, so its API-only flag is the sole reason it is skipped.
TEST(LoadFunctionDependencies, FunctionPackagesInProjectOrder) {
  // A sha256 digest has 64 hex digits, so this one has the right form to be parsed as part of a
  // reference.
  const std::string digest = "sha256:" + std::string(64, 'a');
  dev::Project project;
  project.spec.dependencies = {
      vpkg_dependency("Function", "registry.example/fns/function-auto-ready", ">=v0.0.0"),
      vpkg_dependency("Provider", "registry.example/providers/provider-storage", "v1.2.0",
                      true),
      {.type = std::string(dev::kDependencyTypeCRD),
       .git = dev::GitDependency{.repository = "https://git.example/crds"}},
      // Runtime dependencies of the package, but nothing a pipeline can call.
      vpkg_dependency("Provider", "registry.example/providers/provider-network", "v0.4.0"),
      vpkg_dependency("Configuration", "registry.example/configs/platform", "v2.0.0"),
      vpkg_dependency("Function", "registry.example/fns/function-patch", digest),
      vpkg_dependency("Function", "registry.example/fns/function-schema-only", "v1.0.0", true),
  };
  std::vector<std::string> asked;
  Resolver resolver = [&](const std::string& text) -> Result<oci::Reference> {
    asked.push_back(text);
    // A constraint such as ">=v0.0.0" is not a legal tag, so it is answered with a fixed version;
    // other references are parsed as they are.
    if (text.ends_with(">=v0.0.0")) {
      return oci::Reference::parse("registry.example/fns/function-auto-ready:v0.3.1");
    }
    return oci::Reference::parse(text);
  };
  auto fns = load_function_dependencies(resolver, project);
  ASSERT_TRUE(fns.has_value()) << fns.error().text();
  // Checks two things at once: a version is joined with ":" and a digest with "@", and the five
  // skipped dependencies never reach the resolver.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "registry.example/fns/function-auto-ready:>=v0.0.0",
                       "registry.example/fns/function-patch@" + digest}));
  ASSERT_EQ(fns->size(), 2U);
  EXPECT_EQ((*fns)[0].metadata.name, "fns-function-auto-ready");
  // The package carries the resolved v0.3.1, not the constraint the project wrote.
  EXPECT_EQ((*fns)[0].spec.package_spec.package, "registry.example/fns/function-auto-ready:v0.3.1");
  EXPECT_EQ((*fns)[1].metadata.name, "fns-function-patch");
  EXPECT_EQ((*fns)[1].spec.package_spec.package, "registry.example/fns/function-patch@" + digest);
  // Only the two fields are set.
  EXPECT_TRUE((*fns)[0].type_meta.kind.empty());
  EXPECT_TRUE((*fns)[0].type_meta.api_version.empty());
}

// The message must hold the reference as asked for, followed by the resolver's own error, so both
// the dependency and the cause can be read from it.
TEST(LoadFunctionDependencies, ResolverFailureNamesTheReference) {
  dev::Project project;
  project.spec.dependencies = {vpkg_dependency("Function", "registry.example/f", "v9")};
  Resolver resolver = [](const std::string&) -> Result<oci::Reference> {
    return fail(Code::kNotFound, "no such version");
  };
  auto fns = load_function_dependencies(resolver, project);
  ASSERT_FALSE(fns.has_value());
  EXPECT_EQ(fns.error().text(),
            "cannot resolve function dependency registry.example/f:v9: no such version");
}

TEST(DaemonArchitecture, NormalisesAndAnswersLocalDaemonsWithoutAsking) {
  EXPECT_EQ(normalize_architecture("x86_64"), "amd64");
  EXPECT_EQ(normalize_architecture("aarch64"), "arm64");
  EXPECT_EQ(normalize_architecture("s390x"), "s390x");
  EXPECT_EQ(normalize_architecture("arm64"), "arm64");

#if defined(__aarch64__)
  const std::string local = "arm64";
#else
  // Follows the same compile-time condition as the code under test, so the expectation holds on
  // either kind of build machine.
  const std::string local = "amd64";
#endif
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool answers;  // whether the daemon answers when asked
    std::string want;
    // On an amd64 build the local and the remote answers are both "amd64", so this list is what
    // tells the two branches apart.
    std::vector<std::string> requests;  // what the daemon was asked
  };
  const std::vector<Case> cases = {
      {"no DOCKER_HOST", {}, true, local, {}},
      {"empty DOCKER_HOST", {{"DOCKER_HOST", ""}}, true, local, {}},
      // A socket that does not exist: never asked.
      {"unix socket", {{"DOCKER_HOST", "unix:///nonexistent/velmora/docker.sock"}}, true, local, {}},
      // A daemon elsewhere is asked, through the client given (it answers "x86_64").
      {"remote daemon", {{"DOCKER_HOST", "tcp://daemon.example:2376"}}, true, "amd64", {"info"}},
      // One that does not answer: the default answer.
      {"silent remote daemon", {{"DOCKER_HOST", "tcp://daemon.example:2376"}}, false, "amd64", {"info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto getenv = [&](std::string_view name) -> std::optional<std::string> {
      // Returns nullopt for a missing variable and "" for an empty one, so the first two cases
      // really differ.
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    ::velmora::docker::FakeDocker daemon;
    if (!c.answers) {
      // The hook's error makes the info call fail. The request is still recorded, which is why the
      // silent daemon's case expects "info" too.
      daemon.before = [](const std::string&, const Ctx&) -> std::optional<Error> {
        return Error(Code::kUnavailable, "cannot reach the daemon");
      };
    }
    EXPECT_EQ(get_docker_daemon_architecture(Ctx{}, daemon, getenv), c.want);
    EXPECT_EQ(daemon.requests(), c.requests);
  }
}

}  // namespace
}  // namespace velmora::internal::project
