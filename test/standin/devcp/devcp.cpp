/*
 * Packs programs of this machine into two images, loads them into a Docker daemon, and publishes a
 * small chart with its index. DevControlPlanePeers::start runs the whole sequence: daemon, its
 * exported environment, a client, the images, then the chart repository. A step that fails ends
 * the start and hands its error back. Chart, index and archive name all carry the same version and
 * have to change together.
 */
#include "test/standin/devcp/devcp.h"

#include <cstdio>
#include <filesystem>
#include <regex>

#include "internal/containers/docker.h"
#include "test/charts/archive.h"
#include "test/images/images.h"

namespace velmora::test::standin {
namespace {


// The shared libraries a program of this machine loads, as image files.
std::vector<images::File> libraries_of(const std::string& program) {
  std::vector<images::File> out;
  FILE* p = ::popen(("ldd " + program).c_str(), "r");
  if (!p) return out;
  char line[512];
  // Takes an absolute path that is followed by a load address: "libc.so.6 => /lib/libc.so.6
  // (0x7f...)" gives /lib/libc.so.6. The vdso line has no slash and is passed over, while the line
  // of the loader itself starts with its path and is taken.
  std::regex lib(R"((/[^ ]+\.so[^ ]*) \(0x)");
  while (std::fgets(line, sizeof line, p)) {
    std::cmatch m;
    if (std::regex_search(line, m, lib)) {
      // The loader looks a library up by its linked name, so that name stays the path in the
      // image, less the leading slash; the content comes from the file behind the symbolic links.
      std::string path = std::filesystem::canonical(m[1].str()).string();
      out.push_back({.path = m[1].str().substr(1), .host_path = path, .mode = 0755});
    }
  }
  ::pclose(p);
  return out;
}

// Serves the registry directory over TLS with the given certificate: the
// registry's command line, files by path.
constexpr const char* kRegistryScript = R"(#!/bin/sh
[ "$1" = serve ] || { echo "want serve" >&2; exit 2; }
for a in "$@"; do
  case "$a" in
    --dir=*) dir="${a#--dir=}" ;;
    --tls-cert=*) cert="${a#--tls-cert=}" ;;
    --tls-key=*) key="${a#--tls-key=}" ;;
  esac
done
cd "$dir" || exit 1
# A registry ends on SIGTERM; the shell as PID 1 passes it on.
openssl s_server -quiet -accept 5000 -cert "$cert" -key "$key" -WWW &
server=$!
trap 'kill $server; exit 0' TERM INT
wait $server
)";

// The toJson call keeps the argument list on one line of valid YAML. The quote call turns false
// into a string, since Kubernetes accepts only strings as values of environment variables.
const std::map<std::string, std::string> kChart = {
    {"Chart.yaml", "apiVersion: v2\nname: velmora\nversion: 1.0.0\nappVersion: 1.0.0\n"},
    {"values.yaml", "args: []\nregistryCaBundleConfig: {}\nrbac:\n  clusterAdmin: false\n"},
    {"crds/imageconfigs.yaml",
     "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: imageconfigs.pkg.velmora.io\n"
     "spec:\n  group: pkg.velmora.io\n  scope: Cluster\n  names: {plural: imageconfigs, singular: imageconfig, kind: ImageConfig}\n"
     "  versions:\n  - name: v1beta1\n    served: true\n    storage: true\n"},
    {"templates/deployment.yaml",
     "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: velmora\nspec:\n  replicas: 1\n"
     "  selector:\n    matchLabels: {app: velmora}\n  template:\n    metadata:\n      labels: {app: velmora}\n"
     "    spec:\n      containers:\n      - name: core\n        image: velmora/core:1.0.0\n"
     "        args: {{ toJson .Values.args }}\n"
     "        env:\n        - name: CA_BUNDLE\n          value: {{ .Values.registryCaBundleConfig.name }}/{{ .Values.registryCaBundleConfig.key }}\n"
     "        - name: CLUSTER_ADMIN\n          value: {{ .Values.rbac.clusterAdmin | quote }}\n"},
};

}  // namespace

Result<void> import_dev_control_plane_images(const Ctx& ctx, docker::Client& client) {
  images::Spec node{.ref = kDevNodeImage, .applets = {"sh"},
                    .files = {{.path = "bin/velmora-standin-node", .host_path = VELMORA_STANDIN_NODE, .mode = 0755}},
                    .changes = {"ENTRYPOINT [\"/bin/velmora-standin-node\"]"}};
  for (auto& f : libraries_of(VELMORA_STANDIN_NODE)) node.files.push_back(f);
  // The script wants "serve" as its first argument, then the three flags. It changes into the
  // directory before openssl starts, so relative certificate paths are resolved from there.
  images::Spec registry{.ref = kDevRegistryImage, .applets = {"sh", "cat", "printf"},
                        .files = {{.path = "bin/openssl", .host_path = "/usr/bin/openssl", .mode = 0755},
                                  {.path = "bin/registry-serve", .content = kRegistryScript, .mode = 0755}},
                        .changes = {"ENTRYPOINT [\"/bin/registry-serve\"]"}};
  for (auto& f : libraries_of("/usr/bin/openssl")) registry.files.push_back(f);
  // Stops at the first image that fails: an error on the node image leaves the registry image
  // unbuilt.
  for (const auto& spec : {node, registry}) {
    if (auto id = images::build(ctx, client, spec); !id) return wrap(std::move(id).error(), "importing " + spec.ref);
  }
  return {};
}

const std::map<std::string, std::string>& product_chart() { return kChart; }

std::string product_chart_index() {
  return "apiVersion: v1\nentries:\n  velmora:\n  - name: velmora\n    version: 1.0.0\n    urls: [velmora-1.0.0.tgz]\n";
}

Result<DevControlPlanePeers> DevControlPlanePeers::start() {
  DevControlPlanePeers p;
  auto d = peers::Dockerd::start();
  if (!d) return std::unexpected(std::move(d).error());
  p.dockerd = std::move(*d);
  p.dockerd->export_environment();
  auto client = ::velmora::docker::new_client();
  if (!client) return std::unexpected(std::move(client).error());
  if (auto r = import_dev_control_plane_images(Ctx{}.with_timeout(std::chrono::minutes(2)), **client); !r) {
    return std::unexpected(std::move(r).error());
  }
  auto repo = peers::ChartRepo::start();
  if (!repo) return std::unexpected(std::move(repo).error());
  p.charts = std::move(*repo);
  // The index beside it names the archive by a relative URL, so both have to stay under the same
  // path.
  p.charts->put("/stable/velmora-1.0.0.tgz", chart_archive("velmora", product_chart()));
  p.charts->put("/stable/index.yaml", product_chart_index());
  return p;
}

}  // namespace velmora::test::standin
