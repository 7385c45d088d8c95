// `composition generate` in a project that does not depend on the readiness
// function yet: the package is resolved from a docker-registry (the project's
// image configuration points the default registry at it) and recorded.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/e2e/binary.h"
#include "test/peers/registry.h"
#include "test/tempdir/tempdir.h"

namespace {

namespace sfs = std::filesystem;
using velmora::e2e::Binary;
using velmora::e2e::Outcome;

void put(const sfs::path& p, const std::string& data) {
  // An output stream does not create missing directories, so they have to exist before the file is
  // opened.
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string get(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CompositionGenerateRegistry, AddsTheReadinessDependencyOnce) {
  auto registry = velmora::test::peers::Registry::start();
  ASSERT_TRUE(registry) << registry.error().text();
  velmora::test::TempDir dir("composition-generate-registry");
  const sfs::path root(dir.path);
  Binary bin;
  // The cache lies in the temporary directory, so the runs neither read nor fill the cache of the
  // user running the tests.
  bin.setenv("VELMORA_VPKG_CACHE", (root / "cache").string());

  // The function's package, built and pushed as a user would.
  put(root / "pkg/velmora.yaml",
      "apiVersion: meta.pkg.velmora.io/v1\nkind: Function\nmetadata:\n"
      "  name: function-greenlight\n");
  const std::string file = (root / "greenlight.vpkg").string();
  Outcome built = bin.run({"vpkg", "build", "-f", (root / "pkg").string(), "-o", file});
  ASSERT_EQ(built.status, 0) << built.err;
  // The repository path matches that of the default package after its host, so the prefix rewrite
  // below leads here. The version v0.1.0 satisfies the constraint >=v0.0.0 that the command asks
  // for.
  Outcome pushed = bin.run({"vpkg", "push", "-f", file,
                            (*registry)->host() + "/velmora-contrib/function-greenlight:v0.1.0"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;

  const sfs::path project = root / "project";
  // The project starts without dependencies. Its image configuration replaces the prefix
  // vpkg.velmora.io with the local registry's host, so
  // vpkg.velmora.io/velmora-contrib/function-greenlight is fetched from that host under the same
  // path.
  put(project / "velmora-project.yaml",
      "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\nspec:\n"
      "  repository: registry.example.org/acme/demo\n  imageConfigs:\n  - metadata:\n"
      "      name: local\n    spec:\n      matchImages:\n      - prefix: vpkg.velmora.io\n"
      "      rewriteImage:\n        prefix: " +
          (*registry)->host() + "\n");
  // Two definitions with different plurals give two output files. With one plural the second run
  // would be refused because its Composition exists already. Each directory is named after its
  // plural, as that is where the output goes.
  for (const char* plural : {"networks", "subnets"}) {
    put(project / "apis" / plural / "definition.yaml",
        "apiVersion: apiextensions.velmora.io/v2\nkind: CompositeResourceDefinition\n"
        "metadata:\n  name: x\nspec:\n  group: net.demo\n  names:\n    kind: Network\n"
        "    plural: " +
            std::string(plural) +
            "\n  versions:\n  - name: v1\n    served: true\n    referenceable: true\n");
  }

  for (const char* plural : {"networks", "subnets"}) {
    SCOPED_TRACE(plural);
    // The definition's path is relative to the project directory, while the project file is given
    // by its full path.
    Outcome o =
        bin.run({"composition", "generate", "apis/" + std::string(plural) + "/definition.yaml",
                 "-f", (project / "velmora-project.yaml").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(sfs::is_regular_file(project / "apis" / plural / "composition.yaml"));
  }
  const std::string written = get(project / "velmora-project.yaml");
  // The recorded package keeps its original name; the rewritten registry host does not get into
  // the project file.
  const std::string dependency =
      "  dependencies:\n  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n"
      "      kind: Function\n      package: vpkg.velmora.io/velmora-contrib/function-greenlight\n"
      "      version: '>=v0.0.0'\n";
  EXPECT_NE(written.find(dependency), std::string::npos) << written;
  // The second run found it there and added nothing.
  EXPECT_EQ(written.find("function-greenlight"), written.rfind("function-greenlight")) << written;
}

TEST(CompositionGenerateRegistry, AnUnreachableRegistryWritesNothing) {
  velmora::test::TempDir dir("composition-generate-unreachable");
  const sfs::path root(dir.path);
  Binary bin;
  bin.setenv("VELMORA_VPKG_CACHE", (root / "cache").string());
  const sfs::path project = root / "project";
  // Nothing listens on port 1 of the loopback address.
  const std::string project_file =
      "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\nspec:\n"
      "  repository: registry.example.org/acme/demo\n  imageConfigs:\n  - metadata:\n"
      "      name: local\n    spec:\n      matchImages:\n      - prefix: vpkg.velmora.io\n"
      "      rewriteImage:\n        prefix: 127.0.0.1:1\n";
  // The text is kept in a variable so that the file can be compared byte for byte after the failed
  // run.
  put(project / "velmora-project.yaml", project_file);
  put(project / "apis/networks/definition.yaml",
      "apiVersion: apiextensions.velmora.io/v2\nkind: CompositeResourceDefinition\n"
      "metadata:\n  name: x\nspec:\n  group: net.demo\n  names:\n    kind: Network\n"
      "    plural: networks\n  versions:\n  - name: v1\n    served: true\n"
      "    referenceable: true\n");
  Outcome o = bin.run({"composition", "generate", "apis/networks/definition.yaml", "-f",
                       (project / "velmora-project.yaml").string()});
  EXPECT_EQ(o.status, 1);
  // The text is compared only up to the point where the cause of the failed connection follows.
  EXPECT_NE(o.err.find("velmora: error: failed to ensure function-greenlight dependency: cannot "
                       "resolve vpkg.velmora.io/velmora-contrib/function-greenlight:>=v0.0.0: "),
            std::string::npos)
      << o.err;
  // The dependency is settled before the Composition is written, so a failure there leaves no
  // output file and no half-made entry in the project.
  EXPECT_FALSE(sfs::exists(project / "apis/networks/composition.yaml"));
  EXPECT_EQ(get(project / "velmora-project.yaml"), project_file);
}

}  // namespace
