#include "internal/dependency/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/dependency/commands.h"
#include "internal/project/projectfile/projectfile.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "platform/fs/base_path.h"
#include "platform/fs/lock.h"
#include "platform/http/fake.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::dependency {
namespace {

namespace dev = apis::dev::v1alpha1;
namespace v = ::velmora::vpkg;
namespace projectfile = ::velmora::internal::project::projectfile;

constexpr std::string_view kDigestA =
    "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kDigestB =
    "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string provider_stream(const std::string& name) {
  return "---\napiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: " + name +
         "\n---\napiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
         "  name: buckets.s3.example.org\nspec:\n  group: s3.example.org\n  names:\n"
         "    kind: Bucket\n    plural: buckets\n  scope: Cluster\n";
}

// Packages by repository and tag, parsed from their streams; every tag of a
// repository is listed. Safe for the concurrent calls of add_all.
class FakeClient final : public v::Client {
 public:
  struct Entry {
    std::string stream, digest;
    std::string meta_api_version;  // set: the metadata object's apiVersion is replaced
  };
  void put(const std::string& repo, const std::string& tag, Entry e) { repos_[repo][tag] = e; }

  Result<v::Package> get(const Ctx&, const std::string& ref,
                         const std::vector<v::GetOption>& options) const override {
    v::GetConfig config;
    for (const auto& o : options) o(config);
    {
      std::lock_guard lock(mu_);
      gets_.push_back(ref + " " + config.pull_policy);
    }
    auto parsed = oci::Reference::parse(ref, {.strict = true});
    if (!parsed) return std::unexpected(parsed.error());
    auto repo = repos_.find(parsed->repository_name());
    if (repo == repos_.end()) return fail(Code::kNotFound, "MANIFEST_UNKNOWN");
    const Entry* entry = nullptr;
    for (const auto& [tag, e] : repo->second) {
      if (parsed->is_digest() ? e.digest == parsed->identifier() : tag == parsed->tag) entry = &e;
    }
    if (!entry) return fail(Code::kNotFound, "MANIFEST_UNKNOWN");
    auto parser = v::parser::yaml::new_parser();
    if (!parser) return std::unexpected(parser.error());
    auto pkg = (*parser)->parse(Ctx{}, v::joined_read_closer(io::string_reader(entry->stream), {}));
    if (!pkg) return std::unexpected(pkg.error());
    v::Package out = v::Package::of(std::move(*pkg));
    if (!entry->meta_api_version.empty() && out.meta) {
      auto meta = out.meta->deep_copy_object();
      meta->type_meta().api_version = entry->meta_api_version;
      out.meta = std::move(meta);
    }
    out.digest = entry->digest;
    out.source = parsed->repository_name();
    out.version = parsed->identifier();
    return out;
  }

  Result<std::vector<std::string>> list_versions(
      const Ctx&, const std::string& source, const std::vector<v::GetOption>&) const override {
    auto repo = repos_.find(source);
    if (repo == repos_.end()) return fail(Code::kNotFound, "NAME_UNKNOWN");
    std::vector<std::string> tags;
    for (const auto& [tag, e] : repo->second) tags.push_back(tag);
    return v::filter_and_sort_versions(tags);
  }

  std::vector<std::string> gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }

 private:
  std::map<std::string, std::map<std::string, Entry>> repos_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> gets_;
};

// Writes, for every document, "models/<name>" holding the source type, or
// fails when a document's name begins with "fail".
class FakeGenerator final : public schemas::generator::Interface {
 public:
  Result<std::unique_ptr<fs::FileSystem>> generate_from_crd(
      const Ctx&, const fs::FileSystem& docs, schemas::runner::SchemaRunner&) const override {
    return run(docs, "crd");
  }
  Result<std::unique_ptr<fs::FileSystem>> generate_from_openapi(
      const Ctx&, const fs::FileSystem& docs, schemas::runner::SchemaRunner&) const override {
    return run(docs, "openapi");
  }
  std::string language() const override { return "fake"; }

 private:
  Result<std::unique_ptr<fs::FileSystem>> run(const fs::FileSystem& docs,
                                              const std::string& type) const {
    auto out = fs::new_memory_filesystem();
    auto names = docs.read_dir(".");
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      if (name.starts_with("fail")) return fail(Code::kInternal, "generator failed on " + name);
      if (auto ok = out->mkdir_all("models", 0755); !ok) return std::unexpected(ok.error());
      if (auto ok = out->write_file("models/" + name, type, 0644); !ok) {
        return std::unexpected(ok.error());
      }
    }
    return out;
  }
};

class NoRunner final : public schemas::runner::SchemaRunner {
 public:
  Result<void> generate(const Ctx&, fs::FileSystem&, std::string_view, std::string_view,
                        std::string_view, const std::vector<std::string>&,
                        const std::vector<schemas::runner::Option>&) override {
    return fail(Code::kInternal, "no runner");
  }
};

constexpr std::string_view kProjectFile =
    "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\n"
    "spec:\n  repository: registry.example.com/acme/demo\n";

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() = default;
  // The project, and the schemas directory in it, on `project_fs`.
  explicit ManagerTest(std::shared_ptr<fs::FileSystem> project_fs)
      : project_fs_(std::move(project_fs)) {}

  void SetUp() override {
    ASSERT_TRUE(project_fs_->write_file("velmora-project.yaml", project_text_, 0644));
    client_->put("r.io/acme/provider-s3", "v0.9.0", {provider_stream("s3"), std::string(kDigestA)});
    client_->put("r.io/acme/provider-s3", "v1.2.0", {provider_stream("s3"), std::string(kDigestB)});
    client_->put("r.io/acme/provider-s3", "v1.10.0-rc.1", {provider_stream("s3"), "sha256:c"});
    client_->put("r.io/acme/odd", "v1.0.0",
                 {provider_stream("odd"), std::string(kDigestA), "pkg.velmora.io/v1"});
  }

  // A manager over the project file as it is now and the fixture's doubles;
  // `edit` changes its options.
  std::unique_ptr<Manager> manager(const std::function<void(ManagerOptions&)>& edit = {}) {
    auto project = projectfile::parse(*project_fs_, "velmora-project.yaml");
    EXPECT_TRUE(project) << project.error().text();
    ManagerOptions options{
        .vpkg_client = client_.get(), .resolver = &resolver_, .http_transport = transport_.get()};
    if (edit) edit(options);
    return std::make_unique<Manager>(std::move(*project), *project_fs_, schemas_, options);
  }

  std::string project_file() const { return *project_fs_->read_file("velmora-project.yaml"); }
  // Source ID -> version, as the lock text `text` records them.
  static std::map<std::string, std::string> lock_entries(const std::string& text) {
    std::map<std::string, std::string> out;
    auto doc = json::parse(text);
    EXPECT_TRUE(doc) << text;
    const json::Value* packages = doc ? doc->find("packages") : nullptr;
    if (packages == nullptr || !packages->is_object()) {
      ADD_FAILURE() << "no packages in " << text;
      return out;
    }
    for (const auto& [id, version] : packages->as_object()) out[id] = version.as_string();
    return out;
  }
  std::string lock() const {
    return project_fs_->read_file("schemas/.lock.json").value_or("<none>");
  }

  std::string project_text_ = std::string(kProjectFile);
  std::shared_ptr<fs::FileSystem> project_fs_ = fs::new_memory_filesystem();
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  vpkg::Resolver resolver_{*client_};
  fs::BasePathFileSystem schema_fs_{*project_fs_, "schemas"};
  NoRunner runner_;
  schemas::manager::Manager schemas_{schema_fs_, {std::make_shared<FakeGenerator>()}, runner_};
  std::shared_ptr<http::FakeTransport> transport_ =
      std::make_shared<http::FakeTransport>([](const http::Request& r) -> Result<http::Response> {
        if (r.url.find("/missing") != std::string::npos) return http::Response{.status = 404};
        return http::Response{.status = 200, .body = "kind: CustomResourceDefinition\n"};
      });
};

dev::Dependency vpkg_dep(std::string package, std::string version) {
  return {.type = "vpkg", .vpkg = dev::VpkgDependency{.package = std::move(package),
                                                      .version = std::move(version)}};
}
dev::Dependency http_dep(std::string type, std::string url) {
  return {.type = std::move(type), .http = dev::HTTPDependency{.url = std::move(url)}};
}
dev::Dependency k8s_dep(std::string version) {
  return {.type = "k8s", .k8s = dev::K8sDependency{.version = std::move(version)}};
}

TEST_F(ManagerTest, AddsAPackageAtTheHighestVersionAndRecordsItsKind) {
  auto m = manager();
  ASSERT_TRUE(m->add_dependency(Ctx{}, vpkg_dep("r.io/acme/provider-s3", ">=v0.0.0")));
  EXPECT_EQ(client_->gets(), std::vector<std::string>{"r.io/acme/provider-s3:v1.2.0 IfNotPresent"});
  EXPECT_EQ(project_file(),
            "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n"
            "  creationTimestamp: null\n  name: demo\nspec:\n  dependencies:\n  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n"
            "      kind: Provider\n      package: r.io/acme/provider-s3\n"
            "      version: '>=v0.0.0'\n  repository: registry.example.com/acme/demo\n");
  EXPECT_EQ(lock(), std::string(R"({"packages":{"vpkg://r.io/acme/provider-s3:v1.2.0":")") +
                        std::string(kDigestB) + "\"}}");
  EXPECT_EQ(*project_fs_->read_file("schemas/fake/buckets.s3.example.org.yaml"), "crd");
  ASSERT_EQ(m->project().spec.dependencies.size(), 1u);
  EXPECT_EQ(m->project().spec.dependencies[0].vpkg->kind, "Provider");
}

TEST_F(ManagerTest, APackageByDigestIsFetchedByDigestAndKeyedByIt) {
  auto m = manager();
  ASSERT_TRUE(m->add_dependency(Ctx{}, vpkg_dep("r.io/acme/provider-s3", std::string(kDigestA))));
  EXPECT_EQ(client_->gets(),
            std::vector<std::string>{"r.io/acme/provider-s3@" + std::string(kDigestA) +
                                     " IfNotPresent"});
  EXPECT_NE(lock().find("\"vpkg://r.io/acme/provider-s3@" + std::string(kDigestA) + "\""),
            std::string::npos)
      << lock();
}

TEST_F(ManagerTest, AddingAgainReplacesTheEntryInPlace) {
  project_text_ +=
      "  dependencies:\n  - type: k8s\n    k8s:\n      version: v1.33.0\n"
      "  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n      kind: Provider\n"
      "      package: r.io/acme/provider-s3\n      version: v0.9.0\n"
      "  - type: crd\n    http:\n      url: https://h.example/a.yaml\n";
  SetUp();
  auto m = manager([](ManagerOptions& o) { o.kubernetes_raw_base = "https://raw.example"; });
  ASSERT_TRUE(m->add_dependency(Ctx{}, vpkg_dep("r.io/acme/provider-s3", "v1.2.0")));
  auto k8s = m->add_dependency(Ctx{}, k8s_dep("v1.34.0"));
  ASSERT_TRUE(k8s) << k8s.error().text();
  auto project = projectfile::parse_without_defaults(*project_fs_, "velmora-project.yaml");
  ASSERT_TRUE(project) << project.error().text();
  const auto& deps = project->spec.dependencies.items();
  ASSERT_EQ(deps.size(), 3u);
  EXPECT_EQ(deps[0].k8s->version, "v1.34.0");
  EXPECT_EQ(deps[1].vpkg->version, "v1.2.0");
  EXPECT_EQ(deps[2].http->url, "https://h.example/a.yaml");
}

TEST(Upsert, MatchesByTypeAndSource) {
  struct Case {
    const char* name;
    dev::Dependency existing, added;
    bool match;
  };
  const Case cases[] = {
      {"same package, other version", vpkg_dep("r.io/a/p", "v1"), vpkg_dep("r.io/a/p", "v2"), true},
      {"other package", vpkg_dep("r.io/a/p", "v1"), vpkg_dep("r.io/a/q", "v1"), false},
      {"two Kubernetes versions", k8s_dep("v1.33.0"), k8s_dep("v1.34.0"), true},
      {"same URL", http_dep("crd", "https://h/a"), http_dep("crd", "https://h/a"), true},
      {"same URL, other type", http_dep("crd", "https://h/a"), http_dep("k8s", "https://h/a"), false},
      {"other URL", http_dep("crd", "https://h/a"), http_dep("crd", "https://h/b"), false},
      {"same repository, other ref",
       {.type = "crd", .git = dev::GitDependency{.repository = "https://g/r", .ref = "a"}},
       {.type = "crd", .git = dev::GitDependency{.repository = "https://g/r", .ref = "b"}}, true},
      {"git beside URL",
       {.type = "crd", .git = dev::GitDependency{.repository = "https://g/r"}},
       http_dep("crd", "https://g/r"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches_dependency(c.existing, c.added), c.match);
    dev::Project p;
    p.spec.dependencies = {http_dep("crd", "https://first"), c.existing, k8s_dep("v1.0.0")};
    if (c.existing.k8s) p.spec.dependencies.items().pop_back();
    const std::size_t before = p.spec.dependencies.size();
    upsert_dependency(p, c.added);
    ASSERT_EQ(p.spec.dependencies.size(), c.match ? before : before + 1);
    if (c.match) {
      EXPECT_TRUE(kube::equal(p.spec.dependencies[1], c.added));
    }
  }
}

TEST(SourceDescription, NamesEachKindWithoutCredentials) {
  struct Case {
    dev::Dependency dep;
    std::string want;
  };
  const Case cases[] = {
      {vpkg_dep("r.io/a/p", "v1.0.0"), "r.io/a/p:v1.0.0"},
      {vpkg_dep("r.io/a/p", ""), "r.io/a/p"},
      {vpkg_dep("r.io/a/p", std::string(kDigestA)), "r.io/a/p@" + std::string(kDigestA)},
      {{.type = "crd",
        .git = dev::GitDependency{.repository = "https://g/r", .ref = "main", .path = "crds"}},
       "https://g/r (main) at crds"},
      {{.type = "crd",
        .git = dev::GitDependency{.repository = "https://u:tok@g/r", .path = "crds"}},
       "https://g/r at crds"},
      {http_dep("crd", "https://user:pw@h/a.yaml"), "https://h/a.yaml"},
      {k8s_dep("v1.33.0"), "Kubernetes API v1.33.0"},
      {{.type = "crd"}, "unknown source"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_source_description(c.dep), c.want);
}

TEST(PackageReference, DigestsAfterAtOthersAfterColon) {
  EXPECT_EQ(package_reference({.package = "r.io/a/p", .version = std::string(kDigestA)}),
            "r.io/a/p@" + std::string(kDigestA));
  EXPECT_EQ(package_reference({.package = "r.io/a/p", .version = ">=v0.0.0"}), "r.io/a/p:>=v0.0.0");
  EXPECT_EQ(package_reference({.package = "r.io/a/p", .version = "sha256:short"}),
            "r.io/a/p:sha256:short");
  EXPECT_EQ(package_reference({.package = "r.io/a/p"}), "r.io/a/p");
}

TEST_F(ManagerTest, ResolvesReferencesAsTheRenderCommandsNeedThem) {
  auto m = manager();
  struct Case {
    std::string ref, want;
  };
  const Case cases[] = {
      {"r.io/acme/provider-s3:>=v0.0.0", "r.io/acme/provider-s3:v1.2.0"},
      {"r.io/acme/provider-s3:<v1.0.0", "r.io/acme/provider-s3:v0.9.0"},
      {"r.io/acme/provider-s3@" + std::string(kDigestA),
       "r.io/acme/provider-s3@" + std::string(kDigestA)},
      {"r.io/acme/provider-s3:latest", "r.io/acme/provider-s3:latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = m->resolve_ref(Ctx{}, c.ref);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->to_string(), c.want);
  }
  auto none = m->resolve_ref(Ctx{}, "r.io/acme/provider-s3:>=v9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "cannot find version to satisfy constraint >=v9");
}

TEST_F(ManagerTest, ResolvesTheFunctionDependenciesOfTheProject) {
  client_->put("r.io/acme/function-auto-ready", "v0.3.0", {provider_stream("f"), "sha256:f"});
  project_text_ +=
      "  dependencies:\n"
      "  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n      kind: Function\n"
      "      package: r.io/acme/function-auto-ready\n      version: '>=v0.1.0'\n"
      "  - type: k8s\n    k8s:\n      version: v1.33.0\n"
      "  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n      kind: Provider\n"
      "      package: r.io/acme/provider-s3\n      version: '>=v0.0.0'\n      apiOnly: true\n"
      "  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n      kind: Provider\n"
      "      package: r.io/acme/provider-s3\n      version: " + std::string(kDigestA) + "\n";
  SetUp();
  auto refs = manager()->resolve_function_dependencies(Ctx{});
  ASSERT_TRUE(refs) << refs.error().text();
  std::vector<std::string> got;
  for (const auto& r : *refs) got.push_back(r.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"r.io/acme/function-auto-ready:v0.3.0",
                                           "r.io/acme/provider-s3@" + std::string(kDigestA)}));
  // Resolving asks the registry for tags only, never for packages.
  EXPECT_TRUE(client_->gets().empty());

  project_text_ +=
      "  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n      kind: Function\n"
      "      package: r.io/acme/function-auto-ready\n      version: '>=v2'\n";
  SetUp();
  auto failed = manager()->resolve_function_dependencies(Ctx{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "cannot resolve function dependency r.io/acme/function-auto-ready:>=v2: cannot find "
            "version to satisfy constraint >=v2");
}

TEST_F(ManagerTest, PackageFailuresNameTheStep) {
  auto m = manager();
  struct Case {
    std::string ref, want;
  };
  const Case cases[] = {
      {"r.io/acme/odd:v1.0.0",
       "cannot identify package r.io/acme/odd:v1.0.0: package metadata group pkg.velmora.io does "
       "not start with \"meta.\""},
      {"r.io/acme/provider-s3", "cannot resolve r.io/acme/provider-s3: ref r.io/acme/provider-s3 "
                                "is missing a version"},
      {"r.io/acme/provider-s3@sha256:" + std::string(64, 'd'),
       "failed to fetch r.io/acme/provider-s3@sha256:" + std::string(64, 'd') +
           ": MANIFEST_UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = m->add_package(Ctx{}, c.ref, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  dev::Dependency no_ref{.type = "vpkg"};
  EXPECT_EQ(m->add_dependency(Ctx{}, no_ref).error().text(),
            "vpkg dependency has no package reference");
  EXPECT_EQ(m->add_dependency(Ctx{}, {.type = "crd"}).error().text(),
            "dependency has no source configured");
  EXPECT_EQ(project_file(), kProjectFile);
  EXPECT_EQ(lock(), "<none>");
}

TEST_F(ManagerTest, UrlDependenciesAreCRDsOrOpenAPIByType) {
  auto m = manager();
  ASSERT_TRUE(m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/a.yaml")));
  EXPECT_EQ(*project_fs_->read_file("schemas/fake/a.yaml"), "crd");
  ASSERT_TRUE(m->add_dependency(Ctx{}, http_dep("k8s", "https://h.example/api/b.json")));
  EXPECT_EQ(*project_fs_->read_file("schemas/fake/b.json"), "openapi");
  auto project = projectfile::parse_without_defaults(*project_fs_, "velmora-project.yaml");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->spec.dependencies.size(), 2u);
}

TEST_F(ManagerTest, AFailedAddLeavesTheProjectFileAndTheLockAsTheyWere) {
  auto m = manager();
  ASSERT_TRUE(m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/a.yaml")));
  const std::string file_before = project_file(), lock_before = lock();

  // A failing download, then a failing generator: nothing is written.
  EXPECT_FALSE(m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/missing/x.yaml")));
  EXPECT_FALSE(m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/fail.yaml")));
  EXPECT_EQ(project_file(), file_before);
  EXPECT_EQ(lock(), lock_before);

  // Generation succeeds, but the project file can no longer be rewritten: the
  // lock goes back to what it held.
  ASSERT_TRUE(project_fs_->write_file("velmora-project.yaml", "kind: [", 0644));
  auto got = m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/b.yaml"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("failed to parse project file")) << got.error().text();
  EXPECT_EQ(lock(), lock_before);
  EXPECT_EQ(project_file(), "kind: [");
  EXPECT_EQ(m->project().spec.dependencies.size(), 1u);
}

TEST_F(ManagerTest, AFailedRewriteTakesBackOnlyItsOwnLockEntry) {
  auto m = manager();
  ASSERT_TRUE(m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/a.yaml")));
  const std::string before = lock();

  // While this add downloads its source, another run adds its own dependency
  // (project file and lock both), and then the project file breaks.
  std::unique_ptr<Manager> other;
  auto other_transport = std::make_shared<http::FakeTransport>(
      [](const http::Request&) -> Result<http::Response> {
        return http::Response{.status = 200, .body = "kind: CustomResourceDefinition\n"};
      });
  auto meddling =
      std::make_shared<http::FakeTransport>([&](const http::Request&) -> Result<http::Response> {
        other = manager([&](ManagerOptions& o) { o.http_transport = other_transport.get(); });
        if (auto ok = other->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/c.yaml"));
            !ok) {
          ADD_FAILURE() << ok.error().text();
        }
        if (auto ok = project_fs_->write_file("velmora-project.yaml", "kind: [", 0644); !ok) {
          ADD_FAILURE() << ok.error().text();
        }
        return http::Response{.status = 200, .body = "kind: CustomResourceDefinition\n"};
      });
  auto mine = manager([&](ManagerOptions& o) { o.http_transport = meddling.get(); });
  auto got = mine->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/b.yaml"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("failed to parse project file")) << got.error().text();

  // The other run's entry stays; this run's entry is gone again, and the
  // entry that was there before keeps its version.
  const auto before_entries = lock_entries(before), after_entries = lock_entries(lock());
  const std::string a = "http://https://h.example/crd/a.yaml", c = "http://https://h.example/crd/c.yaml";
  std::vector<std::string> ids;
  for (const auto& [id, version] : after_entries) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{a, c}));
  EXPECT_EQ(after_entries.at(a), before_entries.at(a));
  EXPECT_EQ(other->project().spec.dependencies.size(), 2u);
}

// Another run holds the project file's lock past the wait: the add fails, and its lock
// entry goes again, so that the project file and the lock still agree.
struct ProjectDirectory {
  velmora::test::TempDir dir{"dependency-lock"};
};
// The fixture with its project on the host, where locks are taken.
class ManagerOnDiskTest : protected ProjectDirectory, public ManagerTest {
 protected:
  ManagerOnDiskTest() : ManagerTest(std::make_shared<fs::BasePathFileSystem>(dir.path)) {}
};

TEST_F(ManagerOnDiskTest, AnAddThatCannotLockTheProjectFileTakesBackItsLockEntry) {
  auto m = manager(
      {[](ManagerOptions& o) { o.project_file_lock_wait = std::chrono::milliseconds(50); }});
  ASSERT_TRUE(m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/a.yaml")));
  const std::string file_before = project_file(), lock_before = lock();

  auto held = fs::lock_file(dir.path + "/velmora-project.yaml");
  ASSERT_TRUE(held) << held.error().text();
  auto got = m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/b.yaml"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(got.error().text(),
            "timed out after 0s waiting for another run to release the lock on " + dir.path +
                "/velmora-project.yaml");
  EXPECT_EQ(lock(), lock_before);
  EXPECT_EQ(project_file(), file_before);
  EXPECT_EQ(m->project().spec.dependencies.size(), 1u);

  // Once the other run lets go, the same add goes through.
  *held = fs::FileLock();
  ASSERT_TRUE(m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/b.yaml")));
  EXPECT_EQ(lock_entries(lock()).size(), 2u);
  EXPECT_EQ(m->project().spec.dependencies.size(), 2u);
}

TEST_F(ManagerTest, AFailedFirstAddLeavesNoLock) {
  auto m = manager();
  ASSERT_TRUE(project_fs_->write_file("velmora-project.yaml", "kind: [", 0644));
  EXPECT_FALSE(m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/a.yaml")));
  EXPECT_EQ(lock(), "<none>");
}

TEST_F(ManagerTest, AddAllReportsEachDependencyOnce) {
  project_text_ +=
      "  dependencies:\n  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n"
      "      kind: Provider\n      package: r.io/acme/provider-s3\n      version: '>=v1.0.0'\n"
      "  - type: crd\n    http:\n      url: https://h.example/crd/a.yaml\n"
      "  - type: crd\n    http:\n      url: https://u:secret@h.example/missing/b.yaml\n";
  SetUp();
  for (bool refresh : {false, true}) {
    SCOPED_TRACE(refresh);
    auto m = manager();
    async::EventChannel events(64);
    auto got = refresh ? m->refresh_all(Ctx{}, events) : m->add_all(Ctx{}, events);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("unexpected status code: 404"), std::string::npos)
        << got.error().text();
    events.close();
    std::map<std::string, std::vector<std::string>> seen;
    while (auto e = events.receive()) seen[e->text].push_back(e->status.text);
    const std::string s3 = "Updating dependency r.io/acme/provider-s3:>=v1.0.0";
    const std::string a = "Updating dependency https://h.example/crd/a.yaml";
    const std::string b = "Updating dependency https://h.example/missing/b.yaml";
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[b], (std::vector<std::string>{"started", "failure"}));
    for (const auto& text : {s3, a}) {
      ASSERT_EQ(seen[text].size(), 2u) << text;
      EXPECT_EQ(seen[text][0], "started");
      // The failing task cancels the others, which may end either way.
      EXPECT_TRUE(seen[text][1] == "success" || seen[text][1] == "failure");
    }
    // The project file is not rewritten.
    EXPECT_EQ(project_file(), project_text_);
  }
  const auto gets = client_->gets();
  EXPECT_EQ(std::count(gets.begin(), gets.end(), "r.io/acme/provider-s3:v1.2.0 Always"), 1)
      << ::testing::PrintToString(gets);
}

TEST_F(ManagerTest, AddAllWithoutAChannelOrDependencies) {
  EXPECT_TRUE(manager()->add_all(Ctx{}, {}));
  project_text_ += "  dependencies:\n  - type: crd\n    http:\n      url: https://h.example/x/a.yaml\n";
  SetUp();
  EXPECT_TRUE(manager()->refresh_all(Ctx{}, async::EventChannel()));
  EXPECT_EQ(*project_fs_->read_file("schemas/fake/a.yaml"), "crd");
}

TEST_F(ManagerTest, CleanRemovesTheSchemasDirectory) {
  auto m = manager();
  ASSERT_TRUE(m->add_dependency(Ctx{}, http_dep("crd", "https://h.example/crd/a.yaml")));
  ASSERT_TRUE(project_fs_->stat("schemas"));
  ASSERT_TRUE(m->clean());
  EXPECT_EQ(project_fs_->stat("schemas").error().code(), Code::kNotFound);
  EXPECT_TRUE(m->clean());  // already gone
  EXPECT_TRUE(project_fs_->stat("velmora-project.yaml"));
}

TEST(CleanPackages, RemovesOnlyAPackageCache) {
  test::TempDir tmp;
  const std::string home = tmp.path + "/home/user";
  const std::string cwd = tmp.path + "/work/project";
  std::filesystem::create_directories(home + "/.cache/velmora/vpkg");
  std::filesystem::create_directories(cwd);
  auto touch = [](const std::string& p) { std::ofstream(p) << "x"; };
  const std::string cache = home + "/.cache/velmora/vpkg";
  touch(cache + "/provider-s3-aaaaaaaaaaaa.gz");
  touch(cache + "/.provider-s3-bbbbbbbbbbbb.gz.tmp-123456");
  std::filesystem::create_directories(tmp.path + "/foreign");
  touch(tmp.path + "/foreign/notes.txt");
  std::filesystem::create_directories(tmp.path + "/nested/sub");
  touch(tmp.path + "/plain-file");
  std::filesystem::create_directories(tmp.path + "/fifo-cache");
  ASSERT_EQ(::mkfifo((tmp.path + "/fifo-cache/entry.gz").c_str(), 0600), 0);

  auto os = fs::new_os_filesystem();
  struct Case {
    std::string dir, refusal;  // empty refusal: removed
  };
  const Case cases[] = {
      {"/", "the filesystem root"},
      {home, "the home directory or one of its ancestors"},
      {tmp.path + "/home", "the home directory or one of its ancestors"},
      {cwd, "the current directory or one of its ancestors"},
      {".", "the current directory or one of its ancestors"},
      {"..", "the current directory or one of its ancestors"},
      {tmp.path + "/foreign", tmp.path + "/foreign, which holds notes.txt besides package cache entries"},
      {tmp.path + "/nested", tmp.path + "/nested, which holds sub besides package cache entries"},
      {tmp.path + "/fifo-cache",
       tmp.path + "/fifo-cache, which holds entry.gz besides package cache entries"},
      {tmp.path + "/plain-file", tmp.path + "/plain-file, which is not a directory"},
      {tmp.path + "/absent", ""},
      {cache, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto got = clean_packages(c.dir, *os, home, cwd);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_FALSE(std::filesystem::exists(c.dir));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "cannot remove vpkg cache at " + c.dir + ": refusing to remove " + c.refusal);
      EXPECT_TRUE(std::filesystem::exists(c.dir == "." || c.dir == ".." ? cwd : c.dir));
    }
  }
  EXPECT_TRUE(std::filesystem::exists(home + "/.cache/velmora"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path + "/foreign/notes.txt"));
}

TEST(BuildDependency, EachKindOfArgument) {
  struct Case {
    const char* name;
    AddRequest request;
    std::string want_json, want_error;
  };
  const std::string digest = std::string(kDigestA);
  const Case cases[] = {
      {"k8s", {.package = "k8s:v1.33.0", .git_ref = "ignored"},
       R"({"type":"k8s","k8s":{"version":"v1.33.0"}})"},
      {"k8s without version", {.package = "k8s:"}, "", "k8s version is required (e.g., k8s:v1.33.0)"},
      {"k8s api-only", {.package = "k8s:v1.33.0", .api_only = true}, "",
       "--api-only is only valid for vpkg dependencies"},
      {"git",
       {.package = "https://g.example/r", .git_ref = "release-1.11", .git_path = "config/crd/bases"},
       R"({"type":"crd","git":{"repository":"https://g.example/r","ref":"release-1.11","path":"config/crd/bases"}})"},
      {"git without repository", {.git_ref = "main"}, "",
       "repository URL is required for git-based CRD dependencies"},
      {"git api-only", {.package = "https://g/r", .api_only = true, .git_ref = "main"}, "",
       "--api-only is only valid for vpkg dependencies"},
      {"url, git path dropped", {.package = "https://h.example/c.yaml", .git_path = "x"},
       R"({"type":"crd","http":{"url":"https://h.example/c.yaml"}})"},
      {"url api-only", {.package = "http://h/c.yaml", .api_only = true}, "",
       "--api-only is only valid for vpkg dependencies"},
      {"package without version", {.package = "r.io/a/p"},
       R"({"type":"vpkg","vpkg":{"apiVersion":"","kind":"","package":"r.io/a/p","version":"\u003e=v0.0.0"}})"},
      {"package with constraint", {.package = "r.io/a/p:>v1.1.0", .api_only = true},
       R"({"type":"vpkg","vpkg":{"apiVersion":"","kind":"","package":"r.io/a/p","version":"\u003ev1.1.0","apiOnly":true}})"},
      {"registry port and tag", {.package = "localhost:5000/a/p:v1.0.0"},
       R"({"type":"vpkg","vpkg":{"apiVersion":"","kind":"","package":"localhost:5000/a/p","version":"v1.0.0"}})"},
      {"registry port, no tag", {.package = "localhost:5000/a/p"},
       R"({"type":"vpkg","vpkg":{"apiVersion":"","kind":"","package":"localhost:5000/a/p","version":"\u003e=v0.0.0"}})"},
      {"digest", {.package = "localhost:5000/a/p@" + digest},
       R"({"type":"vpkg","vpkg":{"apiVersion":"","kind":"","package":"localhost:5000/a/p","version":")" +
           digest + "\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build_dependency(c.request);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    auto text = json::encode(kube::encode(*got));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want_json);
  }
}

}  // namespace
}  // namespace velmora::internal::dependency
