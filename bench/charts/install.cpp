// A cached chart install into the stand-in API server, and the same chart's
// rendering request for the Go reference program:
//   charts_bench_install prepare DIR
//     writes a chart of 12 templates (30 objects) into DIR/home's chart cache
//     and DIR/render.json, the tmplref request that renders the same templates
//     on the same data;
//   charts_bench_install render DIR
//     loads the cached archive and renders it once, as the Go program does;
//   charts_bench_install install KUBECONFIG DIR
//     installs that chart, pinned and cached, as release "velmora" into a
//     namespace of its own (named after the process), without waiting.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "internal/project/helm/chart.h"
#include "internal/project/helm/engine.h"
#include "internal/project/helm/manager.h"
#include "platform/fs/filesystem.h"
#include "platform/http/curl.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/connect.h"
#include "test/charts/archive.h"

namespace {

using namespace velmora;

// Generates one synthetic chart and runs it through three separate commands. Preparing must come
// first, because it writes the archive that rendering reads back and that installing expects in
// the cache below the same home directory. All three use the same override values, and preparing
// and rendering also share the release name and namespace, so the reference program gets matching
// input. Errors are printed and turned into exit status 1.
std::map<std::string, std::string> chart_files() {
  std::map<std::string, std::string> f;
  f["Chart.yaml"] = "apiVersion: v2\nname: velmora\nversion: 1.0.0\nappVersion: 1.0.0\ndescription: bench\n";
  f["values.yaml"] =
      "replicas: 1\nimage:\n  repository: reg.example/velmora/core\n  tag: \"\"\n  pullPolicy: IfNotPresent\n"
      "args: []\nlabels:\n  tier: control-plane\nresources:\n  limits: {cpu: 500m, memory: 1Gi}\n"
      "  requests: {cpu: 100m, memory: 256Mi}\nrbac:\n  clusterAdmin: false\nregistryCaBundleConfig: {}\n"
      "extraEnv: [{name: A, value: \"1\"}, {name: B, value: \"2\"}]\n";
  // This template only defines the name and label helpers that the other templates include, so it
  // yields no object itself. With no nameOverride in the values, the name falls back to the
  // chart's own, "velmora".
  f["templates/_helpers.tpl"] =
      "{{- define \"velmora.name\" -}}{{ default .Chart.Name .Values.nameOverride | trunc 63 | trimSuffix \"-\" }}{{- end -}}\n"
      "{{- define \"velmora.labels\" -}}\napp.kubernetes.io/name: {{ include \"velmora.name\" . }}\n"
      "app.kubernetes.io/instance: {{ .Release.Name }}\napp.kubernetes.io/version: {{ .Chart.AppVersion | quote }}\n"
      "{{- range $k, $v := .Values.labels }}\n{{ $k }}: {{ $v | quote }}\n{{- end }}\n{{- end -}}\n";
  // Each round adds one file with a service account, a config map and a deployment, so ten rounds
  // give thirty objects. The number keeps their names apart: round 3 names all three velmora-3,
  // and its deployment selects pods labelled c3, the label its own pod template sets.
  for (int i = 0; i < 10; ++i) {
    std::string n = std::to_string(i);
    f["templates/component-" + n + ".yaml"] =
        "apiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: {{ include \"velmora.name\" . }}-" + n +
        "\n  labels:\n    {{- include \"velmora.labels\" . | nindent 4 }}\n---\n"
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ include \"velmora.name\" . }}-" + n +
        "\n  labels:\n    {{- include \"velmora.labels\" . | nindent 4 }}\ndata:\n"
        "  values: {{ toJson .Values | quote }}\n  resources: |\n    {{- toYaml .Values.resources | nindent 4 }}\n---\n"
        "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ include \"velmora.name\" . }}-" + n +
        "\n  labels:\n    {{- include \"velmora.labels\" . | nindent 4 }}\nspec:\n  replicas: {{ .Values.replicas }}\n"
        "  selector:\n    matchLabels: {app: c" + n + "}\n  template:\n    metadata:\n      labels: {app: c" + n +
        "}\n    spec:\n      serviceAccountName: {{ include \"velmora.name\" . }}-" + n +
        "\n      containers:\n      - name: core\n        image: \"{{ .Values.image.repository }}:{{ .Values.image.tag | default .Chart.AppVersion }}\"\n"
        "        imagePullPolicy: {{ .Values.image.pullPolicy }}\n        args: {{- toYaml .Values.args | nindent 8 }}\n"
        "        env:\n        {{- range .Values.extraEnv }}\n        - name: {{ .name }}\n          value: {{ .value | quote }}\n"
        "        {{- end }}\n        resources: {{- toYaml .Values.resources | nindent 10 }}\n";
  }
  // The binding appears only when clusterAdmin is true. The chart's default is false, but the
  // benchmark's values turn it on. Its subject is the service account of component 0, so the name
  // must keep matching the one built in the loop.
  f["templates/rbac.yaml"] =
      "{{- if .Values.rbac.clusterAdmin }}\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\n"
      "metadata:\n  name: {{ .Release.Name }}-{{ .Release.Namespace }}-admin\nroleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: cluster-admin}\n"
      "subjects:\n- {kind: ServiceAccount, name: {{ include \"velmora.name\" . }}-0, namespace: {{ .Release.Namespace }}}\n{{- end }}\n";
  return f;
}

const json::Value& bench_values() {
  // Parsed on the first call and kept for the life of the process, so callers may hold the
  // reference. The result is dereferenced without a check because the text is a fixed literal: an
  // edit that breaks its JSON would fail here and not as a reported error.
  static const json::Value v = *json::parse(
      R"({"args":["--enable-dependency-version-upgrades"],"registryCaBundleConfig":{"key":"ca.crt","name":"local-registry-cert"},"rbac":{"clusterAdmin":true}})");
  return v;
}

int prepare(const std::string& dir) {
  // This directory and the file name below are repeated in the render command, and the install
  // command passes the same home directory and version 1.0.0. A change to either has to be made in
  // all these places.
  const std::string cache = dir + "/home/.cache/velmora/charts";
  std::filesystem::create_directories(cache);
  std::string archive = test::chart_archive("velmora", chart_files());
  std::ofstream(cache + "/velmora-1.0.0.tgz", std::ios::binary) << archive;
  // Loaded from the bytes just built, so the request below is made from the templates and defaults
  // as the loader sees them, not from the map of source files.
  auto chart = project::helm::load_archive(archive);
  if (!chart) {
    std::cerr << chart.error().text() << "\n";
    return 1;
  }
  // The benchmark's values are laid over the chart's defaults: args comes from the benchmark,
  // while replicas, which it does not set, stays 1.
  json::Value values = project::helm::coalesce_values(chart->values, bench_values());
  json::Value data = project::helm::template_data(*chart, values, {.name = "velmora", .namespace_ = "bench"}, {});
  // Neither entry is used by the chart's templates, so the request leaves them out and carries
  // only data that affects the output.
  data.as_object().erase("Files");
  data.as_object().erase("Capabilities");
  json::Object templates;
  // The chart name is put before each template name, giving every template in the request a key
  // qualified by its chart.
  for (const auto& t : chart->templates) templates.set("velmora/" + t.name, t.data);
  // The envelope is joined by hand from fixed text, and only the templates and the data go through
  // the encoder, which escapes the quotes and line breaks in the template sources. The "zero"
  // setting matters for keys the values lack, such as nameOverride.
  std::ofstream(dir + "/render.json") << "{\"name\":\"velmora\",\"funcs\":\"chart\",\"missingkey\":\"zero\",\"templates\":"
                                      << *json::encode(json::Value(std::move(templates)))
                                      << ",\"data\":" << *json::encode(data) << "}\n";
  return 0;
}

int render_once(const std::string& dir) {
  auto bytes = fs::new_os_filesystem()->read_file(dir + "/home/.cache/velmora/charts/velmora-1.0.0.tgz");
  if (!bytes) {
    std::cerr << bytes.error().text() << "\n";
    return 1;
  }
  auto chart = project::helm::load_archive(*bytes);
  if (!chart) {
    std::cerr << chart.error().text() << "\n";
    return 1;
  }
  // The release name and namespace must equal those used for the request file; otherwise the two
  // programs would render different text, for example in the name of the cluster role binding.
  auto r = project::helm::render(*chart, bench_values(), {.name = "velmora", .namespace_ = "bench"}, {});
  if (!r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  // Printing the size uses the rendered result and gives a figure to compare between runs, without
  // writing the whole manifest.
  std::cout << r->manifest.size() << "\n";
  return 0;
}

int install(const std::string& kubeconfig, const std::string& dir) {
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, {.precedence = {kubeconfig}}, {});
  if (!config) {
    std::cerr << config.error().text() << "\n";
    return 1;
  }
  // The process id keeps runs that are alive at the same time in different namespaces: process
  // 4211 installs into bench-4211.
  const std::string ns = "bench-" + std::to_string(::getpid());
  // The repository is never asked: the pinned archive is in the cache.
  auto charts = http::new_curl_transport({});
  if (!charts) {
    std::cerr << charts.error().text() << "\n";
    return 1;
  }
  // The manager receives the chart transport as a plain pointer, so the transport is declared
  // earlier in this function and is destroyed after the manager. The two callbacks let it build
  // its cluster client and transport from the loaded configuration.
  auto m = project::helm::Manager::create(
      config->rest, "velmora", "http://127.0.0.1:1/stable", ns,
      {.home = dir + "/home",
       .chart_transport = charts->get(),
       .kube = [](const kubeclient::RestConfig& rest) { return kubeclient::new_client(rest); },
       .kube_transport = [](const kubeclient::RestConfig& rest) { return kubeclient::new_transport(rest, {}); }});
  if (!m) {
    std::cerr << m.error().text() << "\n";
    return 1;
  }
  // The deadline of 60 seconds covers the install call as a whole, so an API server that does not
  // answer cannot hold the benchmark for ever.
  if (auto r = (*m)->install(Ctx{}.with_timeout(std::chrono::seconds(60)), "1.0.0", bench_values()); !r) {
    std::cerr << r.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// A command is taken only when both its word and its number of arguments match; anything else ends
// with status 2, which scripts can tell from the status 1 of a failed command.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "prepare") return prepare(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "render") return render_once(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "install") return install(argv[2], argv[3]);
  std::cerr << "usage: charts_bench_install prepare DIR | install KUBECONFIG DIR\n";
  return 2;
}
