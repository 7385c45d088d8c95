/*
 * Checks chart loading, value merging, rendering, repository version choice and the stored release
 * record, mostly against exact expected text. The shared kWebChart map is packed into an archive
 * and read back by load, so tests that use it pass through the real loader before they reach
 * render, execute_templates or chart_record. Tables of cases cover refusals and merge rules, with
 * SCOPED_TRACE naming the case that failed. One test compares the template output with that of a
 * Go helper program and is skipped when that program was not built.
 */
#include <gtest/gtest.h>

#include "internal/project/helm/chart.h"
#include "internal/project/helm/engine.h"
#include "internal/project/helm/release.h"
#include "internal/project/helm/repo.h"
#include "platform/io/io.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/base64.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"
#include "test/goref/fmtref/fmtref.h"
#include "test/charts/archive.h"

namespace velmora::project::helm {
namespace {

using test::chart_archive;

// The path comes from a macro set by the build. The program may be absent, so a test has to ask
// available() before it calls run.
const goref::Fmtref kTmplref(VELMORA_GOREF_TMPLREF);

const std::map<std::string, std::string> kWebChart = {
    {"Chart.yaml", "apiVersion: v2\nname: web\nversion: 1.2.3\nappVersion: \"4.5\"\ndescription: A web server\n"},
    {"values.yaml", "replicas: 2\nimage:\n  repository: reg.example/web\n  tag: \"\"\nlabels:\n  tier: front\n"
                    "extraArgs: []\nconfig: |\n  port: {{ .Values.port | default 8080 }}\nport: null\n"},
    {"templates/_helpers.tpl",
     "{{- define \"web.name\" -}}{{ printf \"%s-%s\" .Release.Name .Chart.Name | trunc 63 | trimSuffix \"-\" }}{{- end -}}\n"
     "{{- define \"web.labels\" -}}\napp.kubernetes.io/name: {{ include \"web.name\" . }}\n"
     "{{- range $k, $v := .Values.labels }}\n{{ $k }}: {{ $v | quote }}\n{{- end }}\n{{- end -}}\n"},
    {"templates/deployment.yaml",
     "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: {{ include \"web.name\" . }}\n  labels:\n"
     "    {{- include \"web.labels\" . | nindent 4 }}\nspec:\n  replicas: {{ .Values.replicas }}\n  template:\n"
     "    spec:\n      containers:\n      - name: web\n        image: {{ .Values.image.repository }}:{{ .Values.image.tag | default .Chart.AppVersion }}\n"
     "        {{- with .Values.extraArgs }}\n        args: {{ toYaml . | nindent 8 }}\n        {{- end }}\n"},
    {"templates/config.yaml",
     "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {{ include \"web.name\" . }}-config\n  namespace: {{ .Release.Namespace }}\n"
     "data:\n  config.yaml: |\n    {{- tpl .Values.config . | nindent 4 }}\n  missing: \"{{ .Values.nothing }}\"\n"
     "---\n# only a comment\n---\napiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: {{ include \"web.name\" . }}\n"},
    {"templates/namespace.yaml", "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: extra-{{ .Release.Namespace }}\n"},
    {"templates/widget.yaml", "apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: w\n"},
    {"templates/hook.yaml", "apiVersion: v1\nkind: Pod\nmetadata:\n  name: check\n  annotations:\n    \"helm.sh/hook\": post-install, test\n"},
    {"templates/NOTES.txt", "Installed {{ .Release.Name }} {{ .Chart.Version }}."},
    {"files/motd.txt", "hello\nworld"},
};

// Packs the files under one top directory and loads the result. It returns a value, so it cannot
// use ASSERT, which needs a void function; a load failure is recorded and the caller goes on with
// an empty Chart.
Chart load(const std::map<std::string, std::string>& files, const std::string& dir = "web") {
  auto c = load_archive(chart_archive(dir, files));
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : Chart{};
}

TEST(LoadArchive, ReadsMetadataValuesTemplatesAndFiles) {
  Chart c = load(kWebChart);
  EXPECT_EQ(c.name(), "web");
  EXPECT_EQ(c.version(), "1.2.3");
  ASSERT_TRUE(c.values.find("replicas"));
  EXPECT_TRUE(c.values.find("replicas")->is_double());  // values are float64, as charts read them
  std::vector<std::string> names;
  for (const auto& t : c.templates) names.push_back(t.name);
  // The names come in byte order, not alphabetical order: "N" (78) sorts before "_" (95), which
  // sorts before the lowercase letters. The release record test relies on NOTES.txt being first.
  EXPECT_EQ(names, (std::vector<std::string>{"templates/NOTES.txt", "templates/_helpers.tpl", "templates/config.yaml",
                                              "templates/deployment.yaml", "templates/hook.yaml",
                                              "templates/namespace.yaml", "templates/widget.yaml"}));
  // Chart.yaml, values.yaml and the templates have places of their own in Chart, so the one file
  // left over is what templates see through .Files.
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].name, "files/motd.txt");
}

// The error text is compared whole, so a change of wording in the loader shows up here.
TEST(LoadArchive, RefusesBrokenArchivesAndSaysWhy) {
  const std::string meta = "apiVersion: v2\nname: x\nversion: 1.0.0\n";
  struct Case {
    std::string name;
    std::string archive;
    std::string want;
  };
  // This archive is written by hand because chart_archive puts its files under a single directory,
  // and this case needs two, a and b.
  std::string two_dirs;
  {
    io::StringWriter sink(two_dirs);
    auto gz = tar::new_gzip_writer(sink, 6);
    tar::Writer tw(*gz);
    for (const std::string n : {"a/Chart.yaml", "b/Chart.yaml"}) {
      ASSERT_TRUE(tw.write_header({.name = n, .size = static_cast<std::int64_t>(meta.size())}));
      ASSERT_TRUE(tw.write(meta));
    }
    // The tar writer is closed first because its end marker still has to pass through the gzip
    // writer, which then writes its own trailer. Both must be closed before the cases table copies
    // two_dirs.
    ASSERT_TRUE(tw.close());
    ASSERT_TRUE(gz->close());
  }
  // In the climbing case the helper puts x/ in front, giving x/../../etc/passwd: the first ".."
  // cancels x and the second would leave the chart. The dependencies case has valid metadata in
  // both places, so the refusal comes from the charts/ path alone.
  const Case cases[] = {
      {"not gzip", "plain text", "reading chart archive: gzip: invalid header"},
      {"no Chart.yaml", chart_archive("x", {{"values.yaml", "a: 1\n"}}), "chart archive holds no Chart.yaml"},
      {"two charts", two_dirs, "chart archive holds more than one chart directory: a and b"},
      {"climbing out", chart_archive("x", {{"Chart.yaml", meta}, {"../../etc/passwd", "x"}}),
       "chart archive entry x/../../etc/passwd climbs out of the chart"},
      {"no name", chart_archive("x", {{"Chart.yaml", "apiVersion: v2\nversion: 1.0.0\n"}}),
       "validation: chart.metadata.name is required"},
      {"bad version", chart_archive("x", {{"Chart.yaml", "apiVersion: v2\nname: x\nversion: one\n"}}),
       "validation: chart.metadata.version \"one\" is invalid"},
      {"dependencies", chart_archive("x", {{"Chart.yaml", meta}, {"charts/sub/Chart.yaml", meta}}),
       "chart x has dependencies under charts/, which this chart client does not render"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_archive(c.archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Half of the compressed bytes lacks at least the gzip trailer, which comes last. Only the
  // failure is checked here, not its wording.
  auto truncated = chart_archive("x", {{"Chart.yaml", meta}, {"templates/a.yaml", std::string(4096, 'a')}});
  EXPECT_FALSE(load_archive(std::string_view(truncated).substr(0, truncated.size() / 2)));
}

// The rules in the table: maps merge key by key, a null removes the default, arrays and scalars
// replace it whole, a new key is added, and a null in place of the whole given value leaves the
// defaults as they were.
TEST(CoalesceValues, GivenValuesMergeIntoTheDefaults) {
  // The result is dereferenced without a check, so the texts in the table must be valid JSON.
  auto parse = [](const char* s) { return *json::parse(s); };
  struct Case {
    const char* defaults;
    const char* given;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"c":2,"d":3}})", R"({"b":{"c":9}})", R"({"a":1,"b":{"c":9,"d":3}})"},
      {R"({"a":1,"b":{"c":2}})", R"({"b":null})", R"({"a":1})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":{"x":1}})", R"({"a":"text"})", R"({"a":"text"})"},
      {R"({})", R"({"new":{"k":true}})", R"({"new":{"k":true}})"},
      {R"({"a":1})", "null", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(*json::encode(coalesce_values(parse(c.defaults), parse(c.given))), *json::encode(parse(c.want)));
  }
}

TEST(Render, ManifestsComeInInstallOrderWithHooksAndNotesApart) {
  Chart c = load(kWebChart);
  // Each key reaches a different merge rule: the array replaces the empty default and so switches
  // on the "with" block, zone joins the default label tier, and 9090 replaces the null port.
  json::Value given = *json::parse(R"({"extraArgs":["--a"],"labels":{"zone":"b"},"port":9090})");
  auto r = render(c, given, {.name = "rel", .namespace_ = "apps"}, {});
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> kinds;
  for (const auto& m : r->resources) kinds.push_back(m.kind);
  // The order is that of install ranks, not of files. The ServiceAccount is the last document in
  // config.yaml yet comes before the ConfigMap of the same file, and Widget has no rank and so
  // goes last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Namespace", "ServiceAccount", "ConfigMap", "Deployment", "Widget"}));
  ASSERT_EQ(r->hooks.size(), 1u);
  // The annotation reads "post-install, test"; the space after the comma must not end up in the
  // event name.
  EXPECT_EQ(r->hooks[0].hook_events, (std::vector<std::string>{"post-install", "test"}));
  EXPECT_EQ(r->notes, "Installed rel 1.2.3.");
  // Blanks matter in this text. The config value ends in a newline, so nindent also indents the
  // empty last line and leaves a line of four spaces. "args: " keeps the blank that stands before
  // the newline nindent adds. The missing value renders as an empty string, and the document that
  // is only a comment leaves no trace.
  EXPECT_EQ(r->manifest,
            "---\n# Source: web/templates/namespace.yaml\napiVersion: v1\nkind: Namespace\nmetadata:\n  name: extra-apps\n"
            "---\n# Source: web/templates/config.yaml\napiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: rel-web\n"
            "---\n# Source: web/templates/config.yaml\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: rel-web-config\n"
            "  namespace: apps\ndata:\n  config.yaml: |\n    port: 9090\n    \n  missing: \"\"\n"
            "---\n# Source: web/templates/deployment.yaml\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: rel-web\n"
            "  labels:\n    app.kubernetes.io/name: rel-web\n    tier: \"front\"\n    zone: \"b\"\nspec:\n  replicas: 2\n"
            "  template:\n    spec:\n      containers:\n      - name: web\n        image: reg.example/web:4.5\n"
            "        args: \n        - --a\n"
            "---\n# Source: web/templates/widget.yaml\napiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: w\n");
}

TEST(Render, FilesAndCapabilitiesAnswerTheirMethods) {
  auto files = kWebChart;
  // The extra template is added to a copy, so the shared chart stays as it is for other tests. Its
  // calls are piped into quote because ConfigMap data should hold strings; a bare true or 31 would
  // be parsed as a bool or a number.
  files["templates/extra.yaml"] =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: extra\ndata:\n"
      "  motd: {{ .Files.Get \"files/motd.txt\" | quote }}\n"
      "  lines: {{ .Files.Lines \"files/motd.txt\" | join \",\" | quote }}\n"
      "  apps: {{ .Capabilities.APIVersions.Has \"apps/v1\" | quote }}\n"
      "  batch: {{ .Capabilities.APIVersions.Has \"batch/v9\" | quote }}\n"
      "  minor: {{ .Capabilities.KubeVersion.Minor | quote }}\n"
      "  glob: {{ (.Files.Glob \"files/*.txt\").AsConfig | quote }}\n";
  Chart c = load(files);
  // No values are given, so the chart's defaults apply. The version v1.31.2 yields the minor "31",
  // and batch/v9 is not in the list, so Has answers false for it.
  auto r = render(c, json::Object{}, {.name = "rel", .namespace_ = "apps"},
                  {.kube_version = "v1.31.2", .api_versions = {"v1", "apps/v1"}});
  ASSERT_TRUE(r) << r.error().text();
  const json::Value* data = nullptr;
  // The chart renders a second ConfigMap, rel-web-config, so the kind alone does not pick the
  // right one. The loop takes each manifest by reference because data keeps pointing into r after
  // the loop ends.
  for (const auto& m : r->resources) {
    if (m.kind == "ConfigMap" && m.object.find("metadata")->find("name")->as_string() == "extra") {
      data = m.object.find("data");
    }
  }
  ASSERT_TRUE(data);
  // The glob value is YAML inside a string. Its key is the bare file name, and the block is marked
  // "|-" because the file does not end in a newline.
  EXPECT_EQ(*json::encode(*data),
            R"({"apps":"true","batch":"false","glob":"motd.txt: |-\n  hello\n  world","lines":"hello,world","minor":"31","motd":"hello\nworld"})");
}

// One bad template added to the otherwise working chart must make the whole render fail, with an
// error that leads back to its cause.
TEST(Render, FailuresNameTheTemplate) {
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"required", "{{ required \"a value is needed\" .Values.nope }}",
       "template: web/templates/t.yaml:1:3: executing \"web/templates/t.yaml\" at <required \"a value is needed\" .Values.nope>: error calling required: a value is needed"},
      {"not YAML", "a: [1", "YAML parse error on web/templates/t.yaml: "},
      {"recursion", "{{ define \"loop\" }}{{ include \"loop\" . }}{{ end }}{{ include \"loop\" . }}",
       "rendering template has a nested reference name: loop: unable to execute template"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = kWebChart;
    files["templates/t.yaml"] = c.text;
    auto r = render(load(files), json::Object{}, {.name = "rel", .namespace_ = "apps"}, {});
    ASSERT_FALSE(r);
    // Only a part of the text is looked for, since the YAML parser's own message follows the file
    // name and errors from nested calls come wrapped in further context.
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
}

TEST(Render, TemplatesWriteWhatGoWrites) {
  if (!kTmplref.available()) GTEST_SKIP() << "no Go toolchain: tmplref was not built";
  Chart c = load(kWebChart);
  // The merge is done here because execute_templates, unlike render, takes data that is already
  // complete.
  json::Value values = coalesce_values(c.values, *json::parse(R"({"extraArgs":["--a","b c"],"labels":{"zone":"b"}})"));
  json::Value data = template_data(c, values, {.name = "rel", .namespace_ = "apps"}, {});
  // Go has no methods on these: drop them so both sides get plain data.
  data.as_object().erase("Files");
  // No template in kWebChart reads Files or Capabilities, so dropping them does not change the
  // output.
  data.as_object().erase("Capabilities");
  // execute_templates writes the current template's name into its data, so it gets a copy and the
  // request to Go is built from the untouched one.
  json::Value ours_data = data;
  auto ours = execute_templates(c, ours_data);
  ASSERT_TRUE(ours) << ours.error().text();
  std::string expected_out;
  // This layout, a "# name" line, the text and a newline for each template, has to equal what the
  // Go program puts in "out", because the two are compared as one string.
  for (const auto& f : *ours) expected_out += "# " + f.name + "\n" + f.data + "\n";

  // The chart name goes in front as execute_templates does it, so that template names agree on
  // both sides.
  json::Object templates;
  for (const auto& t : c.templates) templates.set("web/" + t.name, t.data);
  // The missingkey setting is the one Engine uses; with another one, missing values could print
  // differently on the two sides.
  std::string req = "{\"name\":\"web\",\"funcs\":\"chart\",\"missingkey\":\"zero\",\"templates\":" +
                    *json::encode(json::Value(std::move(templates))) + ",\"data\":" + *json::encode(data) + "}";
  auto answers = kTmplref.run("execute", {req});
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), 1u);
  // A copy is taken because the loop below edits it. The 10 passed to erase there is the length of
  // "<no value>".
  std::string go = (*answers)[0]["out"];
  // The renderer removes what Go prints for a missing value.
  for (std::size_t at; (at = go.find("<no value>")) != std::string::npos;) go.erase(at, 10);
  EXPECT_EQ(expected_out, go);
  EXPECT_FALSE((*answers)[0].contains("err")) << (*answers)[0]["err"];
}

TEST(Repository, VersionChoiceAdmitsPreReleasesOnlyWhenAsked) {
  const std::string index =
      "apiVersion: v1\nentries:\n  web:\n"
      "  - {name: web, version: 1.0.0, urls: [web-1.0.0.tgz]}\n"
      "  - {name: web, version: 1.2.0, urls: [web-1.2.0.tgz]}\n"
      "  - {name: web, version: 1.3.0-rc.1, urls: [web-1.3.0-rc.1.tgz]}\n"
      "  - {name: web, version: not-semver, urls: [x.tgz]}\n"
      "  other:\n  - {name: other, version: 9.0.0, urls: [o.tgz]}\n";
  // Four versions are expected: the entry that is not a semantic version still counts, and the
  // chart named other does not.
  auto versions = chart_versions(index, "web");
  ASSERT_TRUE(versions) << versions.error().text();
  EXPECT_EQ(versions->size(), 4u);
  struct Case {
    std::string constraint, want;
  };
  // ">0.0.0-0" names a pre-release itself and so admits 1.3.0-rc.1, while "*" does not and stops
  // at 1.2.0. "~1.0" stays below 1.1, so 1.2.0 is out of its reach. An empty want means that no
  // version fits.
  const Case cases[] = {
      {">0.0.0-0", "1.3.0-rc.1"}, {"*", "1.2.0"}, {"1.0.0", "1.0.0"}, {"v1.0.0", "1.0.0"},
      {"~1.0", "1.0.0"}, {">=2.0.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraint);
    auto got = choose_version(*versions, c.constraint);
    EXPECT_EQ(got ? got->version : "", c.want);
    if (!got) {
      EXPECT_EQ(got.error().code(), Code::kNotFound);
    }
  }
  // A chart the index does not hold is an empty list, not an error. An index that cannot be parsed
  // and a malformed constraint are errors.
  EXPECT_TRUE(chart_versions(index, "missing")->empty());
  EXPECT_FALSE(chart_versions("entries: [", "web"));
  EXPECT_FALSE(choose_version(*versions, ">>1"));
}

TEST(ReleaseRecord, IsASecretOfGzippedJSONInBase64) {
  Chart c = load(kWebChart);
  Release r;
  r.name = "web";
  r.namespace_ = "apps";
  r.version = 3;
  r.status = "deployed";
  r.description = "Install complete";
  // 1700000000 seconds is 2023-11-14 22:13:20 UTC. The 250 microseconds print as .00025, without
  // trailing zeros.
  r.first_deployed = r.last_deployed = release_time(std::chrono::system_clock::from_time_t(1700000000) + std::chrono::microseconds(250));
  r.chart = chart_record(c);
  r.config = *json::parse(R"({"replicas":5})");
  r.manifest = "---\n# Source: x\nkind: A\n";
  EXPECT_EQ(r.first_deployed, "2023-11-14T22:13:20.00025Z");
  auto secret = release_secret(r);
  ASSERT_TRUE(secret) << secret.error().text();
  // Release name and revision are both part of the Secret's name, so each revision of a release
  // gets a Secret of its own.
  EXPECT_EQ(secret->get_name(), "sh.helm.release.v1.web.v3");
  EXPECT_EQ(secret->get_namespace(), "apps");
  EXPECT_EQ(secret->value().find("type")->as_string(), "helm.sh/release.v1");
  auto labels = secret->get_labels();
  EXPECT_EQ(labels["name"], "web");
  EXPECT_EQ(labels["owner"], "helm");
  EXPECT_EQ(labels["status"], "deployed");
  EXPECT_EQ(labels["version"], "3");

  // The payload, unpacked step by step: Secret base64, release base64, gzip, JSON.
  auto outer = kubeclient::base64_decode(kube::nested_field(secret->value(), {"data", "release"})->as_string());
  // Each layer is checked before the next one is opened, so a failure points at the layer that is
  // wrong.
  ASSERT_TRUE(outer);
  auto inner = kubeclient::base64_decode(*outer);
  ASSERT_TRUE(inner);
  auto gz = tar::new_gzip_reader(io::string_reader(*inner));
  ASSERT_TRUE(gz);
  // The limit allows 16 MiB of unpacked text, far more than this small chart needs.
  auto text = io::read_all(**gz, 1 << 24);
  ASSERT_TRUE(text);
  auto rel = json::parse(*text);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->find("name")->as_string(), "web");
  EXPECT_EQ(rel->find("version")->as_int(), 3);
  EXPECT_EQ(rel->find("namespace")->as_string(), "apps");
  // The release was not deleted, and its unset time is written as year 1, Go's zero time, instead
  // of being left out.
  EXPECT_EQ(*json::encode(*rel->find("info")),
            R"({"first_deployed":"2023-11-14T22:13:20.00025Z","last_deployed":"2023-11-14T22:13:20.00025Z","deleted":"0001-01-01T00:00:00Z","description":"Install complete","status":"deployed"})");
  EXPECT_EQ(rel->find("chart")->find("metadata")->find("version")->as_string(), "1.2.3");
  // Template text is base64 once more inside the JSON. Index 0 is NOTES.txt because the record
  // keeps the byte order of the loaded chart.
  EXPECT_EQ(*kubeclient::base64_decode(rel->find("chart")->find("templates")->as_array()[0].find("data")->as_string()),
            kWebChart.at("templates/NOTES.txt"));
  EXPECT_EQ(rel->find("manifest")->as_string(), r.manifest);

  // The same Secret is now read back by the real decoder, which must recover what the manual
  // unpacking found.
  auto back = decode_release_secret(*secret);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->chart_version(), "1.2.3");
  EXPECT_EQ(back->status, "deployed");
  EXPECT_EQ(back->version, 3);
  EXPECT_EQ(back->config, r.config);

  // With its data emptied the Secret has no release entry. The decoder has to report that as an
  // error and not hand back a blank Release.
  kube::Unstructured empty = *secret;
  empty.value().as_object().set("data", json::Object{});
  EXPECT_FALSE(decode_release_secret(empty));
}

}  // namespace
}  // namespace velmora::project::helm
