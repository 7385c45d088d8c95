#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/project/controlplane/cluster.h"
#include "internal/project/controlplane/devcp.h"
#include "internal/project/controlplane/kubeconfig.h"
#include "test/tempdir/tempdir.h"

namespace velmora::project::controlplane {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ControlPlaneName, CutCheckedAndDefaulted) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string given, want;  // want empty: refused
  } cases[] = {
      {"velmora-demo", "velmora-demo"},
      {"", "kind"},
      {sixty, std::string(49, 'a')},
      {std::string(48, 'a') + "-b", ""},  // cut to end in "-"
      {"Upper", ""},
      {"a_b", ""},
      {"-lead", ""},
      {"x'; rm -rf /", ""},
      {"../up", ""},
  };
  for (const auto& c : cases) {
    auto got = control_plane_name(c.given);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.given;
      EXPECT_EQ(got.error().code(), errors::Code::kInvalidArgument);
      EXPECT_TRUE(got.error().text().starts_with("invalid control plane name \"" + c.given + "\": ")) << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.given << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ClusterConfig, DocumentBytes) {
  // Keys in the emitter's sorted order, as the Go reference writes them.
  EXPECT_EQ(kind_cluster_config(),
            "apiVersion: kind.x-k8s.io/v1alpha4\n"
            "containerdConfigPatches:\n"
            "- |\n"
            "  [plugins.\"io.containerd.grpc.v1.cri\".registry]\n"
            "  config_path = \"/etc/containerd/certs.d\"\n"
            "kind: Cluster\n"
            "nodes:\n"
            "- role: control-plane\n");
}

TEST(ContainerdScript, WritesCAAndHostsFileForTheRegistry) {
  EXPECT_EQ(containerd_registry_script("demo-registry", "PEM\n"),
            "mkdir -p /containerd-certs/demo-registry:5000"
            "&& echo 'PEM\n' > /containerd-certs/demo-registry:5000/ca.crt"
            "&& echo 'server = \"https://demo-registry:5000\"\n\n[host.\"https://demo-registry:5000\"]\n  ca = \"ca.crt\"\n'"
            " > /containerd-certs/demo-registry:5000/hosts.toml");
}

constexpr const char* kAdminConf =
    "apiVersion: v1\nkind: Config\ncurrent-context: standin\n"
    "clusters:\n- name: standin\n  cluster:\n    server: https://127.0.0.1:6443\n    certificate-authority-data: Q0E=\n"
    "users:\n- name: standin\n  user:\n    token: t\n"
    "contexts:\n- name: standin\n  context:\n    cluster: standin\n    user: standin\n";

TEST(ExternalKubeconfig, RenamedAndPointedAtTheHostPort) {
  auto got = externalize_kubeconfig(kAdminConf, "demo", "https://127.0.0.1:40001");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got,
            "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: Q0E=\n    server: https://127.0.0.1:40001\n"
            "  name: kind-demo\ncontexts:\n- context:\n    cluster: kind-demo\n    user: kind-demo\n  name: kind-demo\n"
            "current-context: kind-demo\nkind: Config\nusers:\n- name: kind-demo\n  user:\n    token: t\n");
  for (const char* bad : {"[]", "clusters: []\nusers: []\ncontexts: []\n", "{{"}) {
    EXPECT_FALSE(externalize_kubeconfig(bad, "demo", "https://127.0.0.1:1")) << bad;
  }
}

class Kubeconfig : public ::testing::Test {
 protected:
  test::TempDir dir_{"velmora-kubeconfig"};
  std::string path_ = dir_.path + "/home/.kube/config";
  std::string incoming_ = *externalize_kubeconfig(kAdminConf, "demo", "https://127.0.0.1:40001");
};

TEST_F(Kubeconfig, NewFileHoldsOnlyTheControlPlaneAndIsPrivate) {
  ASSERT_TRUE(write_kubeconfig(path_, incoming_));
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(dir_.path + "/home/.kube"), 0700u);
  EXPECT_EQ(slurp(path_),
            "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: Q0E=\n    server: https://127.0.0.1:40001\n"
            "  name: kind-demo\ncontexts:\n- context:\n    cluster: kind-demo\n    user: kind-demo\n  name: kind-demo\n"
            "current-context: kind-demo\nkind: Config\npreferences: {}\nusers:\n- name: kind-demo\n  user:\n    token: t\n");
}

TEST_F(Kubeconfig, MergeReplacesByNameKeepsTheRestAndTheMode) {
  std::filesystem::create_directories(dir_.path + "/home/.kube");
  std::ofstream(path_) << "apiVersion: v1\nkind: Config\ncurrent-context: other\n"
                          "preferences:\n  colors: true\n"
                          "clusters:\n- name: other\n  cluster:\n    server: https://other:1\n"
                          "- name: kind-demo\n  cluster:\n    server: https://stale:2\n"
                          "users:\n- name: other\n  user:\n    token: o\n"
                          "contexts:\n- name: other\n  context:\n    cluster: other\n    user: other\n"
                          "extensions:\n- name: mine\n  extension: {a: 1}\n";
  ::chmod(path_.c_str(), 0640);
  ASSERT_TRUE(write_kubeconfig(path_, incoming_));
  EXPECT_EQ(mode_of(path_), 0640u);
  EXPECT_EQ(slurp(path_),
            "apiVersion: v1\nclusters:\n- cluster:\n    server: https://other:1\n  name: other\n"
            "- cluster:\n    certificate-authority-data: Q0E=\n    server: https://127.0.0.1:40001\n  name: kind-demo\n"
            "contexts:\n- context:\n    cluster: other\n    user: other\n  name: other\n"
            "- context:\n    cluster: kind-demo\n    user: kind-demo\n  name: kind-demo\n"
            "current-context: kind-demo\nextensions:\n- extension:\n    a: 1\n  name: mine\nkind: Config\n"
            "preferences:\n  colors: true\nusers:\n- name: other\n  user:\n    token: o\n- name: kind-demo\n  user:\n    token: t\n");
}

TEST_F(Kubeconfig, InvalidOrUnreadableFileFailsAndIsLeftAlone) {
  std::filesystem::create_directories(dir_.path + "/home/.kube");
  for (const std::string bad : {"clusters: {not: a list}\n", "{{{", "- just\n- a list\n"}) {
    std::ofstream(path_, std::ios::trunc) << bad;
    auto r = write_kubeconfig(path_, incoming_);
    EXPECT_FALSE(r) << bad;
    EXPECT_EQ(slurp(path_), bad);
  }
  // A directory where the file should be cannot be read.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_FALSE(write_kubeconfig(path_, incoming_));
  EXPECT_TRUE(std::filesystem::is_directory(path_));
}

TEST(PrivateDir, MadePrivateAndLinksOrForeignModesRefused) {
  test::TempDir dir("velmora-private");
  const std::string base = dir.path + "/a/b/registry";
  ASSERT_TRUE(ensure_private_dir(base));
  EXPECT_EQ(mode_of(base), 0700u);
  ASSERT_TRUE(ensure_private_dir(base));  // again: found as it is

  const std::string link = dir.path + "/link";
  std::filesystem::create_directory_symlink(base, link);
  auto r = ensure_private_dir(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), errors::Code::kPermissionDenied);
  EXPECT_NE(r.error().text().find("symbolic link"), std::string::npos);

  const std::string open = dir.path + "/open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_FALSE(check_private_dir(open));

  const std::string file = dir.path + "/file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(ensure_private_dir(file));
  EXPECT_FALSE(check_private_dir(dir.path + "/missing"));
}

TEST(RegistryBaseDir, GivenOrUnderTheTemporaryDirectory) {
  EXPECT_EQ(registry_base_dir("/x/y"), "/x/y");
  const char* tmp = std::getenv("TMPDIR");
  EXPECT_EQ(registry_base_dir(""), std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-local-registry");
}

}  // namespace
}  // namespace velmora::project::controlplane
