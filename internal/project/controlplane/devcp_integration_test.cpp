// The dev control plane against a real Docker daemon: a stand-in node image
// (the stand-in API server), a stand-in read-only registry image serving the
// registry directory over TLS with the generated certificate (OpenSSL), and
// the product chart from a chart repository on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "internal/containers/docker.h"
#include "internal/project/controlplane/devcp.h"
#include "internal/project/controlplane/kubeconfig.h"
#include "internal/project/images.h"
#include "platform/http/curl.h"
#include "platform/io/base64.h"
#include "platform/kubeclient/connect.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layout/layout.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/proc/proc.h"
#include "platform/yaml/reader.h"
#include "test/charts/archive.h"
#include "test/images/images.h"
#include "test/peers/chartrepo.h"
#include "test/peers/dockerd.h"
#include "test/standin/devcp/devcp.h"
#include "test/standin/devcp/suite.h"
#include "test/tempdir/tempdir.h"

namespace velmora::project::controlplane {
namespace {

using namespace std::chrono_literals;
namespace idocker = internal::containers;

oci::Reference tag_ref(const std::string& text) {
  auto r = oci::Reference::parse(text);
  EXPECT_TRUE(r) << text;
  return *r;
}

oci::ImagePtr function_image(const std::string& arch, std::uint32_t seed) {
  return oci::fixtures::random_image_for(64, 1, seed, arch, "linux");
}

class DevControlPlaneTest : public test::standin::DevControlPlaneSuite {
 protected:
  Settings settings() const {
    Settings s;
    s.cluster.node_image = test::standin::kDevNodeImage;
    s.cluster.privileged = false;
    s.cluster.ready_timeout = 60s;
    s.registry_image = test::standin::kDevRegistryImage;
    s.helper_image = test::images::kBusybox;
    s.chart_repository = repo_->url() + "/stable";
    s.home = dir_.path + "/home";
    auto client = ::velmora::docker::new_client();
    EXPECT_TRUE(client) << client.error().text();
    if (client) s.docker = std::move(*client);
    s.processes = processes_.get();
    s.owner = &owner_;
    s.chart_transport = chart_transport_.get();
    s.kube = [](const kubeclient::RestConfig& rest) { return kubeclient::new_client(rest); };
    s.kube_transport = [](const kubeclient::RestConfig& rest) { return kubeclient::new_transport(rest, {}); };
    return s;
  }

  mutable runenv::Owner owner_;  // the run of every set-up the test makes
  std::unique_ptr<proc::Runner> processes_ = proc::new_os_runner();
  std::unique_ptr<http::Transport> chart_transport_ = http::new_curl_transport({}).value();

  Result<std::unique_ptr<DevControlPlane>> ensure(const std::string& name, std::string version = "") {
    return ensure_local_dev_control_plane(Ctx{}.with_timeout(180s),
                                          {with_name(name), with_velmora_version(std::move(version)),
                                           with_registry_dir(registry_dir_), with_cluster_admin(false),
                                           with_settings(settings())});
  }

  std::optional<std::string> container_id(const std::string& name) {
    auto client = ::velmora::docker::new_client();
    EXPECT_TRUE(client) << client.error().text();
    if (!client) return std::nullopt;
    auto id = idocker::get_container_id_by_name(Ctx{}.with_timeout(30s), **client, "^/" + name + "$", true);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::nullopt;
  }

  // What a container on the "kind" network reads from the registry over TLS,
  // trusting `ca` only and checking the registry's name.
  idocker::RunResult fetch_from_registry(const std::string& registry, const std::string& path, const std::string& ca) {
    std::string script = "cat > /tmp/ca.crt; printf 'GET " + path + " HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet"
                         " -connect " + registry + ":5000 -servername " + registry + " -verify_hostname " + registry +
                         " -CAfile /tmp/ca.crt -verify_return_error";
    auto client = ::velmora::docker::new_client();
    if (!client) return {.error = client.error()};
    return idocker::run_container(Ctx{}.with_timeout(60s), **client, *processes_, test::standin::kDevRegistryImage,
                                  {[&](idocker::RunContainerConfig& c) {
                                     c.container_config.entrypoint = {"/bin/sh", "-c"};
                                     c.container_config.cmd = {script};
                                   },
                                   idocker::run_with_stdin(ca), idocker::run_with_network_name("kind")});
  }

  std::string kubectl(const std::string& kubeconfig, std::vector<std::string> args) {
    args.insert(args.begin(), {"--kubeconfig", kubeconfig});
    auto r = proc::new_os_runner()->run(Ctx{}.with_timeout(30s),
                                        {.program = VELMORA_KUBECTL, .args = args, .env = {{"HOME", dir_.path + "/home"}}});
    return r ? r->out : r.error().text();
  }

  test::TempDir dir_{"velmora-devcp"};
  std::string registry_dir_ = dir_.path + "/registry";
};

TEST_F(DevControlPlaneTest, SetUpSideloadReuseAndTeardownByTheFullName) {
  const std::string given = "devcp-" + std::string(54, 'a');  // 60 characters
  const std::string name = given.substr(0, 49);
  const std::string registry = name + "-registry";

  auto cp = ensure(given);
  ASSERT_TRUE(cp) << cp.error().text();
  EXPECT_EQ((*cp)->info(), "Local dev control plane running in kind cluster \"" + name + "\".");

  // The node and the registry, under the cut name, on the "kind" network.
  auto client = ::velmora::docker::new_client();
  ASSERT_TRUE(client);
  auto node_id = container_id(name + "-control-plane");
  ASSERT_TRUE(node_id);
  auto node = (*client)->container_inspect(Ctx{}.with_timeout(30s), *node_id);
  ASSERT_TRUE(node) << node.error().text();
  const json::Value* labels = node->raw.find("Config")->find("Labels");
  EXPECT_EQ(labels->find("io.x-k8s.kind.cluster")->as_string(), name);
  EXPECT_EQ(labels->find("io.x-k8s.kind.role")->as_string(), "control-plane");
  ASSERT_EQ(node->ports.size(), 1u);
  EXPECT_EQ(node->ports[0].host_ip, "127.0.0.1");
  auto registry_id = container_id(registry);
  ASSERT_TRUE(registry_id);
  auto reg = (*client)->container_inspect(Ctx{}.with_timeout(30s), *registry_id);
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->state.running);
  EXPECT_EQ(reg->networks, std::vector<std::string>({"bridge", "kind"}));

  // The node took the containerd patch from the cluster configuration.
  auto containerd = idocker::tar_from_container(Ctx{}.with_timeout(30s), **client, *node_id, "/etc/containerd/config.toml");
  ASSERT_TRUE(containerd);
  EXPECT_NE(containerd->find("config_path = \"/etc/containerd/certs.d\"\n"), std::string::npos);

  // Objects in the cluster: certificates, the CA config map, the containerd
  // Job with its script, the product's deployment with the chart values.
  auto& kc = (*cp)->client();
  Ctx ctx = Ctx{}.with_timeout(60s);
  auto secret = kc.get(ctx, {"", "v1", "Secret"}, {"velmora-system", "local-registry-tls"});
  ASSERT_TRUE(secret) << secret.error().text();
  auto ca = io::base64_decode(secret->value().find("data")->find("ca.crt")->as_string());
  ASSERT_TRUE(ca);
  auto map = kc.get(ctx, {"", "v1", "ConfigMap"}, {"velmora-system", "local-registry-cert"});
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(*io::base64_decode(map->value().find("binaryData")->find("ca.crt")->as_string()), *ca);
  auto job = kc.get(ctx, {"batch", "v1", "Job"}, {"default", "configure-kind-registry"});
  ASSERT_TRUE(job) << job.error().text();
  const json::Value& pod = *job->value().find("spec")->find("template")->find("spec");
  EXPECT_EQ(pod.find("restartPolicy")->as_string(), "Never");
  EXPECT_EQ(pod.find("containers")->as_array()[0].find("command")->as_array()[2].as_string(),
            containerd_registry_script(registry, *ca));
  auto deployment = kc.get(ctx, {"apps", "v1", "Deployment"}, {"velmora-system", "velmora"});
  ASSERT_TRUE(deployment) << deployment.error().text();
  const json::Value& core = deployment->value().find("spec")->find("template")->find("spec")->find("containers")->as_array()[0];
  EXPECT_EQ(core.find("args")->as_array()[0].as_string(), "--enable-dependency-version-upgrades");
  EXPECT_EQ(core.find("env")->as_array()[0].find("value")->as_string(), "local-registry-cert/ca.crt");
  EXPECT_EQ(core.find("env")->as_array()[1].find("value")->as_string(), "false");

  // Sideload a project with two functions, twice with two tags.
  internal::project::ImageTagMap images{
      {tag_ref("velmora.test/org/demo:configuration"), oci::fixtures::random_image(128, 1, 1)},
      {tag_ref("velmora.test/org/demo_fn-a:amd64"), function_image("amd64", 2)},
      {tag_ref("velmora.test/org/demo_fn-a:arm64"), function_image("arm64", 3)},
      {tag_ref("velmora.test/org/demo_fn-b:amd64"), function_image("amd64", 4)},
  };
  const std::string data = registry_dir_ + "/" + name;
  for (const char* tag : {"v0.0.0-1", "v0.0.0-2"}) {
    auto r = (*cp)->sideload(Ctx{}.with_timeout(60s), images, tag_ref(std::string("velmora.test/org/demo:") + tag));
    ASSERT_TRUE(r) << r.error().text();
    for (const char* repo : {"org/demo", "org/demo_fn-a", "org/demo_fn-b"}) {
      auto index = oci::layout::read_index(data + "/" + repo);
      ASSERT_TRUE(index) << repo << ": " << index.error().text();
      ASSERT_EQ(index->manifests.size(), 1u) << repo;
      EXPECT_EQ(*index->manifests[0].annotations.find("org.opencontainers.image.ref.name"), tag);
      EXPECT_EQ(index->manifests[0].media_type, std::string(repo) == "org/demo"
                                                   ? oci::manifest_media_type(*images.begin()->second).value()
                                                   : "application/vnd.oci.image.index.v1+json");
    }
  }
  auto image_config = kc.get(ctx, {"pkg.velmora.io", "v1beta1", "ImageConfig"}, {"", "local-registry"});
  ASSERT_TRUE(image_config) << image_config.error().text();
  const json::Value& spec = *image_config->value().find("spec");
  EXPECT_EQ(spec.find("matchImages")->as_array()[0].find("prefix")->as_string(), "velmora.test/org/demo");
  EXPECT_EQ(spec.find("matchImages")->as_array()[0].find("type")->as_string(), "Prefix");
  EXPECT_EQ(spec.find("rewriteImage")->find("prefix")->as_string(), registry + ":5000/org/demo");

  // From inside the network the registry speaks TLS under its name with a
  // certificate of the cluster's CA, and serves what was sideloaded.
  auto fetched = fetch_from_registry(registry, "/org/demo/index.json", *ca);
  ASSERT_FALSE(fetched.error) << fetched.error->text() << "\n" << fetched.err;
  EXPECT_NE(fetched.out.find("HTTP/1.0 200 ok"), std::string::npos) << fetched.out;
  EXPECT_NE(fetched.out.find("\"org.opencontainers.image.ref.name\":\"v0.0.0-2\""), std::string::npos) << fetched.out;
  // Another CA (the API server's) is not trusted for it.
  auto other = yaml::parse((*cp)->kubeconfig());
  ASSERT_TRUE(other);
  auto other_ca = io::base64_decode(
      other->find("clusters")->as_array()[0].find("cluster")->find("certificate-authority-data")->as_string());
  ASSERT_TRUE(other_ca);
  auto untrusted = fetch_from_registry(registry, "/org/demo/index.json", *other_ca);
  EXPECT_TRUE(untrusted.error.has_value()) << untrusted.out;

  // The private key stays private, what the registry serves is readable.
  EXPECT_EQ(std::filesystem::status(data + "/.certs/tls.key").permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(data + "/org/demo/index.json").permissions(), std::filesystem::perms(0644));
  EXPECT_EQ(std::filesystem::status(registry_dir_).permissions(), std::filesystem::perms(0700));

  // kubectl through the merged kubeconfig.
  const std::string kubeconfig = dir_.path + "/home/.kube/config";
  ASSERT_TRUE(write_kubeconfig(kubeconfig, (*cp)->kubeconfig()));
  if (!std::string(VELMORA_KUBECTL).empty()) {
    EXPECT_EQ(kubectl(kubeconfig, {"config", "current-context"}), "kind-" + name + "\n");
    EXPECT_EQ(kubectl(kubeconfig, {"get", "namespace", "velmora-system", "-o", "name"}), "namespace/velmora-system\n");
  }

  // A second set-up reuses everything: the same registry container, one cluster.
  auto again = ensure(given);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(container_id(registry), registry_id);
  EXPECT_EQ(*ClusterManager(*settings().docker).list(Ctx{}.with_timeout(30s)), std::vector<std::string>({name}));
  auto same = (*again)->client().get(ctx, {"", "v1", "Secret"}, {"velmora-system", "local-registry-tls"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->value().find("data")->find("ca.crt")->as_string(), secret->value().find("data")->find("ca.crt")->as_string());

  // A pinned version other than the installed one is refused.
  auto wrong = ensure(given, "2.0.0");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "existing cluster has wrong velmora version installed: got 1.0.0, want 2.0.0");

  // Teardown by the full name removes the node, the registry and the data.
  auto down = teardown_local_dev_control_plane(Ctx{}.with_timeout(60s), given, registry_dir_, settings());
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_FALSE(container_id(name + "-control-plane"));
  EXPECT_FALSE(container_id(registry));
  EXPECT_FALSE(std::filesystem::exists(data));
  auto gone = teardown_local_dev_control_plane(Ctx{}.with_timeout(60s), given, registry_dir_, settings());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "kind cluster \"" + name + "\" not found");
}

TEST_F(DevControlPlaneTest, OutdatedRegistryIsReplacedAndHandleTeardownCleansUp) {
  auto cp = ensure("devcp-b");
  ASSERT_TRUE(cp) << cp.error().text();
  auto first = container_id("devcp-b-registry");
  ASSERT_TRUE(first);
  ASSERT_TRUE(::velmora::docker::new_client().value()->container_stop(Ctx{}.with_timeout(30s), *first, 1));
  std::filesystem::remove(registry_dir_ + "/devcp-b/.certs/ca.crt");
  auto again = ensure("devcp-b");
  ASSERT_TRUE(again) << again.error().text();
  auto second = container_id("devcp-b-registry");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  ASSERT_TRUE((*again)->teardown(Ctx{}.with_timeout(60s)));
  EXPECT_FALSE(container_id("devcp-b-control-plane"));
  EXPECT_FALSE(container_id("devcp-b-registry"));
  EXPECT_FALSE(std::filesystem::exists(registry_dir_ + "/devcp-b"));
}

TEST_F(DevControlPlaneTest, NodeThatNeverAnswersFailsAndLeavesNoNode) {
  Settings s = settings();
  // A node that runs on and never writes a kubeconfig.
  const test::images::Spec idle{.ref = "images.velmora.test/idle-node:1",
                                .applets = {"sh", "sleep"},
                                .changes = {"CMD [\"sleep\", \"600\"]"}};
  ASSERT_TRUE(test::images::build(Ctx{}.with_timeout(60s), *::velmora::docker::new_client().value(), idle));
  s.cluster.node_image = idle.ref;
  s.cluster.ready_timeout = 1s;  // it never answers: a longer wait proves nothing more
  auto cp = ensure_local_dev_control_plane(Ctx{}.with_timeout(60s), {with_name("devcp-c"), with_settings(s),
                                                                      with_registry_dir(registry_dir_)});
  ASSERT_FALSE(cp);
  // The daemon answered all along: the report is about the node, and the time it had.
  EXPECT_TRUE(cp.error().text().starts_with(
      "failed to create kind cluster: node did not become ready within 1s (it wrote no "
      "kubeconfig); logs: "))
      << cp.error().text();
  EXPECT_EQ(cp.error().text().find("Docker daemon"), std::string::npos) << cp.error().text();
  EXPECT_FALSE(container_id("devcp-c-control-plane"));
  EXPECT_FALSE(std::filesystem::exists(registry_dir_ + "/devcp-c"));
}

}  // namespace
}  // namespace velmora::project::controlplane
