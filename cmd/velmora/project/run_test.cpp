// `project run` and `project stop` as a user runs them: the built binary
// against a real Docker daemon with the stand-in node and registry images and
// the product chart from a repository on 127.0.0.1; kubectl reads the merged
// kubeconfig afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/containers/docker.h"
#include "platform/proc/proc.h"
#include "test/charts/archive.h"
#include "test/e2e/binary.h"
#include "test/images/images.h"
#include "test/peers/chartrepo.h"
#include "test/peers/dockerd.h"
#include "test/peers/registry.h"
#include "test/standin/devcp/devcp.h"
#include "test/standin/devcp/suite.h"
#include "test/tempdir/tempdir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;
using test::write_file;

// The last error line to the end of stderr, or the whole of stderr if there is none, so that a
// failed comparison shows the real output.
std::string error_of(const e2e::Outcome& o) {
  const auto at = o.err.rfind("velmora: error: ");
  return at == std::string::npos ? o.err : o.err.substr(at);
}

// The daemon and the chart repository come from the base suite, while the directory and the
// binary's environment are new for each test. Containers outlive that directory, so a test that
// makes a control plane has to stop it as well.
class ProjectRun : public test::standin::DevControlPlaneSuite {
 protected:
  void SetUp() override {
    // The binary is pointed at the suite's daemon, and its Docker configuration and temporary
    // files go below dir_, away from those of the user running the tests. A TMPDIR of its own also
    // lets a test list what a run left behind.
    bin_.setenv("DOCKER_HOST", dockerd_->host());
    bin_.setenv("DOCKER_CONFIG", dir_.path + "/docker-config");
    bin_.setenv("TMPDIR", dir_.path + "/tmp");
    bin_.setenv("VELMORA_DEVCP_NODE_IMAGE", test::standin::kDevNodeImage);
    bin_.setenv("VELMORA_DEVCP_NODE_PRIVILEGED", "false");
    bin_.setenv("VELMORA_DEVCP_REGISTRY_IMAGE", test::standin::kDevRegistryImage);
    bin_.setenv("VELMORA_DEVCP_HELPER_IMAGE", test::images::kBusybox);
    bin_.setenv("VELMORA_DEVCP_CHART_REPOSITORY", repo_->url() + "/stable");
    sfs::create_directories(dir_.path + "/tmp");
    sfs::create_directories(dir_.path + "/docker-config");
    write_file(project_ + "/velmora-project.yaml",
               "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: shop\n"
               "spec:\n  repository: velmora.test/org/shop\n");
    // Gives the project an apis directory that holds no API document.
    write_file(project_ + "/apis/.keep", "");
  }

  std::string kubectl(std::vector<std::string> args) {
    // Reads the kubeconfig in the binary's own home, the file a run is expected to have written.
    args.insert(args.begin(), {"--kubeconfig", bin_.home() + "/.kube/config"});
    auto r = proc::new_os_runner()->run(Ctx{}.with_timeout(30s), {.program = VELMORA_KUBECTL, .args = args, .env = {{"HOME", bin_.home()}}});
    // On failure the error text takes the place of the output, so the caller's comparison fails
    // and shows the reason.
    return r ? r->out : r.error().text();
  }

  std::optional<std::string> container_id(const std::string& name) {
    auto client = ::velmora::docker::new_client();
    if (!client) return std::nullopt;
    // Docker matches a name filter as a regular expression anywhere in the name, and its names
    // begin with a slash. Without the anchors, velmora-shop-registry would also match a container
    // called velmora-shop-registry-2.
    auto id = internal::containers::get_container_id_by_name(Ctx{}.with_timeout(30s), **client,
                                                             "^/" + name + "$", true);
    return id ? *id : std::nullopt;
  }

  test::TempDir dir_{"velmora-project-run"};
  // Has to be declared after dir_, since members are initialised in order of declaration and this
  // one reads dir_.path.
  std::string project_ = dir_.path + "/shop";
  e2e::Binary bin_;
};

TEST_F(ProjectRun, RunInstallsTheProjectUpdatesKubeconfigAndStopTearsDown) {
  const std::string file = project_ + "/velmora-project.yaml";
  const std::string registry_dir = dir_.path + "/registry";
  auto run = bin_.run({"project", "run", "-f", file, "--registry-dir", registry_dir, "--timeout", "2m"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The cluster name comes from the project's: shop gives velmora-shop, and the kubeconfig context
  // is that name with kind- in front. stdout is compared in full, so progress has to go to stderr,
  // where the next checks look for it.
  EXPECT_EQ(run.out,
            "Local dev control plane running in kind cluster \"velmora-shop\".\n"
            "Kubeconfig updated. Current context is \"kind-velmora-shop\".\n"
            "Run `kubectl get configurations` to see the installed project configuration.\n"
            "Run `kind delete cluster --name velmora-shop` to clean up.\n");
  EXPECT_NE(run.err.find("Setting up control plane"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Installing configuration"), std::string::npos) << run.err;

  // The kubeconfig is new, private and points at the control plane.
  EXPECT_EQ(sfs::status(bin_.home() + "/.kube/config").permissions(), sfs::perms(0600));
  // An empty VELMORA_KUBECTL skips the cluster queries, and the other checks still run.
  if (!std::string(VELMORA_KUBECTL).empty()) {
    EXPECT_EQ(kubectl({"config", "current-context"}), "kind-velmora-shop\n");
    const std::string source = kubectl({"get", "configurations", "shop", "-o", "jsonpath={.spec.package}"});
    // The installed package keeps the project's own repository name; the part of the tag after
    // v0.0.0- is left open.
    EXPECT_TRUE(source.starts_with("velmora.test/org/shop:v0.0.0-")) << source;
    // This is what makes velmora.test/org/shop resolvable in the cluster: pulls are rewritten to
    // the registry container, reached by its container name on port 5000.
    EXPECT_EQ(kubectl({"get", "imageconfigs", "local-registry", "-o", "jsonpath={.spec.rewriteImage.prefix}"}),
              "velmora-shop-registry:5000/org/shop");
  }
  // The registry's data lies under the control plane's name and then the repository path without
  // its host, so velmora.test/org/shop is found at velmora-shop/org/shop.
  EXPECT_TRUE(sfs::exists(registry_dir + "/velmora-shop/org/shop/index.json"));
  // The temporary kubeconfig went away.
  for (const auto& e : sfs::directory_iterator(dir_.path + "/tmp")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".kubeconfig")) << e.path();
  }

  // The same --registry-dir has to be given again, or stop would not know which data to remove;
  // the missing velmora-shop directory is checked below.
  auto stop = bin_.run({"project", "stop", "-f", file, "--registry-dir", registry_dir});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Local dev control plane \"velmora-shop\" has been torn down.\n");
  EXPECT_FALSE(container_id("velmora-shop-control-plane"));
  EXPECT_FALSE(container_id("velmora-shop-registry"));
  EXPECT_FALSE(sfs::exists(registry_dir + "/velmora-shop"));

  // A name given by flag is used as it is, with no velmora- put in front, so the full cluster name
  // is needed here. Stopping something already gone is an error, not a silent success.
  auto again = bin_.run({"project", "stop", "--control-plane-name", "velmora-shop", "--registry-dir", registry_dir});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(error_of(again), "velmora: error: kind cluster \"velmora-shop\" not found\n");
}

// A project with an embedded function: the run builds it on a base image from
// a registry (the stand-in registry image, copied there under the name of the
// KCL base that the project's image config rewrites).
TEST_F(ProjectRun, RunBuildsTheEmbeddedFunctions) {
  auto registry = test::peers::Registry::start();
  ASSERT_TRUE(registry) << registry.error().text();
  const std::string host = (*registry)->host();
  const std::string saved = dir_.path + "/base.tar";
  auto runner = proc::new_os_runner();
  // Saving to an archive lets skopeo copy the image without talking to the daemon, which is the
  // suite's own and not the default one.
  auto save = runner->run(Ctx{}.with_timeout(120s), {.program = "docker",
                                                      .args = {"save", "-o", saved, test::standin::kDevRegistryImage},
                                                      .env = {{"DOCKER_HOST", dockerd_->host()}}});
  ASSERT_TRUE(save) << save.error().text() << (errors::find_payload<proc::ChildOutput>(save.error()) ? errors::find_payload<proc::ChildOutput>(save.error())->err : "");
  // The path has to be what the rewrite below produces:
  // vpkg.velmora.io/velmora-contrib/function-marlin:v0.12.1 loses its prefix and becomes
  // <host>/velmora-contrib/function-marlin:v0.12.1. If the build asks for another name or tag,
  // this copy has to change with it.
  auto copied = runner->run(Ctx{}.with_timeout(120s),
                            {.program = "skopeo",
                             .args = {"copy", "-q", "--dest-tls-verify=false", "docker-archive:" + saved,
                                      "docker://" + host + "/velmora-contrib/function-marlin:v0.12.1"}});
  ASSERT_TRUE(copied) << copied.error().text();
  const std::string file = project_ + "/velmora-project.yaml";
  write_file(file,
             "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: shop\n"
             "spec:\n  repository: velmora.test/org/shop\n  architectures: [amd64]\n"
             "  imageConfigs:\n  - metadata: {name: bases}\n    spec:\n"
             "      matchImages: [{prefix: vpkg.velmora.io/velmora-contrib}]\n"
             "      rewriteImage: {prefix: " +
                 host + "/velmora-contrib}\n");
  // A minimal KCL function, a module file and a program with an empty list. Its directory name
  // becomes the suffix of its repository, so fn is looked for under org/shop_fn below.
  write_file(project_ + "/functions/fn/kcl.mod", "[package]\nname = \"fn\"\nversion = \"0.0.1\"\n");
  write_file(project_ + "/functions/fn/main.k", "items = []\n");
  const std::string registry_dir = dir_.path + "/registry";
  auto run = bin_.run({"project", "run", "-f", file, "--registry-dir", registry_dir, "--timeout", "2m"});
  // An expectation rather than an assertion, so that the stop at the end is still reached and
  // clears away whatever a failed run had made.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("no transport"), std::string::npos) << run.err;
  EXPECT_TRUE(sfs::exists(registry_dir + "/velmora-shop/org/shop_fn/index.json")) << run.err;
  auto stop = bin_.run({"project", "stop", "-f", file, "--registry-dir", registry_dir});
  EXPECT_EQ(stop.status, 0) << stop.err;
}

// Refused before any daemon is asked: it runs beside the others, not under
// the daemon's lock.
TEST(ProjectStop, OutsideAProjectNeedsAName) {
  const test::TempDir dir("velmora-project-stop");
  e2e::Binary bin;
  bin.setenv("DOCKER_HOST", "unix://" + dir.path + "/absent.sock");  // never the machine's daemon
  // Neither the directory nor the project file exists and no name is given, so there is nothing to
  // derive a control plane from. Had the daemon been asked first, the error would be about the
  // absent socket.
  auto stop = bin.run({"project", "stop", "-f", dir.path + "/nowhere/velmora-project.yaml"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(error_of(stop),
            "velmora: error: this is not a project directory; use --control-plane-name to specify the control plane name\n");
}

// The steps build on one another: they share the control plane kc-test and the unreadable
// kubeconfig, so their order matters.
TEST_F(ProjectRun, InvalidExistingKubeconfigFailsTheRunAndIsKeptAndBadNamesAreRefused) {
  // Well-formed YAML, but `clusters` is a map where a kubeconfig needs a list, so it parses as
  // YAML and fails as a kubeconfig.
  write_file(bin_.home() + "/.kube/config", "clusters: {not: a list}\n");
  const std::string file = project_ + "/velmora-project.yaml";
  const std::string registry_dir = dir_.path + "/registry";
  auto run = bin_.run({"project", "run", "-f", file, "--registry-dir", registry_dir, "--control-plane-name", "kc-test"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(error_of(run).starts_with("velmora: error: failed to update kubeconfig: ")) << run.err;
  // The user's file must survive a failed update unchanged, down to the byte.
  std::ifstream in(bin_.home() + "/.kube/config");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "clusters: {not: a list}\n");

  // A repository without a registry cannot name the run's tag; the control
  // plane made before stays, and an explicit repository is stored in full.
  write_file(dir_.path + "/bare/velmora-project.yaml",
             "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: bare\nspec:\n  repository: org/bare\n");
  // With an API document that does not parse the build fails: that is the
  // error reported, not the cancelled set-up's.
  write_file(dir_.path + "/bare/apis/bad.yaml", "kind: CompositeResourceDefinition\nmetadata: [\n");
  auto broken = bin_.run({"project", "run", "-f", dir_.path + "/bare/velmora-project.yaml", "--registry-dir", registry_dir,
                          "--control-plane-name", "kc-test"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(error_of(broken).starts_with("velmora: error: failed to collect API resources: "))
      << broken.err;
  // Without its apis directory the project has no APIs, and the build goes on.
  std::filesystem::remove_all(dir_.path + "/bare/apis");
  // The kubeconfig is still the unreadable one, yet the error is about the image tag, so the tag
  // has to be built before the kubeconfig is touched. org/bare has no registry host, which is what
  // makes it fail.
  auto bare = bin_.run({"project", "run", "-f", dir_.path + "/bare/velmora-project.yaml", "--registry-dir", registry_dir,
                        "--control-plane-name", "kc-test"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_TRUE(error_of(bare).starts_with("velmora: error: failed to construct image tag: ")) << bare.err;
  // The control plane stays for the next run; stop removes it.
  EXPECT_TRUE(container_id("kc-test-control-plane"));
  // Stop has to succeed although the kubeconfig still cannot be read.
  auto stop = bin_.run({"project", "stop", "--control-plane-name", "kc-test", "--registry-dir", registry_dir});
  EXPECT_EQ(stop.status, 0) << stop.err;

  // Capitals and the underscore make the name invalid. It has to be refused before any container
  // is made, so no stop follows, and the last check confirms that there is none.
  auto bad = bin_.run({"project", "run", "-f", file, "--control-plane-name", "Bad_Name"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(error_of(bad).starts_with("velmora: error: invalid control plane name \"Bad_Name\": ")) << bad.err;
  EXPECT_FALSE(container_id("Bad_Name-control-plane"));
}

}  // namespace
}  // namespace velmora
