#include "internal/schemas/manager/source.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/fs/base_path.h"
#include "platform/http/fake.h"
#include "platform/oci/digest.h"

namespace velmora::internal::schemas::manager {
namespace {

namespace v1alpha1 = apis::dev::v1alpha1;

std::shared_ptr<fs::FileSystem> memory(const std::map<std::string, std::string>& files) {
  std::shared_ptr<fs::FileSystem> out = fs::new_memory_filesystem();
  for (const auto& [path, content] : files) {
    EXPECT_TRUE(out->mkdir_all(fs::dir(path), 0755));
    EXPECT_TRUE(out->write_file(path, content, 0644));
  }
  return out;
}

std::string hash_of(const std::map<std::string, std::string>& files, std::string_view type) {
  auto got = calculate_filesystem_hash(*memory(files), type);
  EXPECT_TRUE(got) << got.error().text();
  return got.value_or("");
}

TEST(FilesystemHash, ContentsOfTheFilesThatCountInWalkOrder) {
  const std::string empty = oci::sha256("").hex;
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string type;
    std::string want;
  } const cases[] = {
      {"nothing", {}, "crd", empty},
      {"yaml and yml, any case, in byte order of paths",
       {{"b/x.yml", "B"}, {"a.YAML", "A"}, {"c.json", "J"}, {"d.txt", "T"}},
       "crd",
       oci::sha256("AB").hex},
      {"json only for openapi", {{"a.yaml", "A"}, {"b.json", "J"}}, "openapi", oci::sha256("J").hex},
      {"all three for another type",
       {{"a.yaml", "A"}, {"b.json", "J"}, {"c.yml", "C"}},
       "other",
       oci::sha256("AJC").hex},
      {"a name without extension does not count", {{"yaml", "Y"}}, "crd", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hash_of(c.files, c.type), c.want);
  }
  EXPECT_EQ(hash_of({{"one.yaml", "kind: A\n"}}, "crd"),
            hash_of({{"deep/other-name.yml", "kind: A\n"}}, "crd"))
      << "names and paths are not hashed";
}

TEST(NormalizeRef, NamesBranchesTagsAndCommits) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "refs/heads/main"},
      {"release-1.11", "refs/heads/release-1.11"},
      {"v1.2.0", "refs/tags/v1.2.0"},
      {"1.2", "refs/tags/1.2"},
      {"0123456789ABCDEF0123456789abcdef01234567", "0123456789ABCDEF0123456789abcdef01234567"},
      {"refs/pull/4/head", "refs/pull/4/head"},
      {"refs/", "refs/heads/refs/"},
      {"main", "refs/heads/main"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(normalize_ref(ref), want) << ref;
}

TEST(FSSource, HashesItsFilesAtEveryCall) {
  auto files = memory({{"a.yaml", "kind: A\n"}, {"notes.md", "x"}});
  auto source = new_fs_source("apis", files);
  EXPECT_EQ(source->id(), "fs://apis");
  EXPECT_EQ(source->type(), "crd");
  auto before = source->version(Ctx{});
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, oci::sha256("kind: A\n").hex);
  ASSERT_TRUE(files->write_file("a.yaml", "kind: B\n", 0644));
  EXPECT_EQ(source->version(Ctx{}).value_or(""), oci::sha256("kind: B\n").hex);
  auto docs = source->resources(Ctx{});
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->get(), files.get());
}

TEST(FSSource, ADirectoryThatIsNotThereHoldsNoDocuments) {
  std::shared_ptr<fs::FileSystem> project = memory({{"velmora-project.yaml", "kind: Project\n"}});
  auto source = new_fs_source("apis", std::make_shared<fs::BasePathFileSystem>(*project, "apis"));
  auto version = source->version(Ctx{});
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(*version, hash_of({}, "crd"));
  auto docs = source->resources(Ctx{});
  ASSERT_TRUE(docs) << docs.error().text();
  auto entries = (*docs)->read_dir(".");
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_TRUE(entries->empty());
  // Made later, the directory counts from then on.
  ASSERT_TRUE(project->mkdir_all("apis", 0755));
  ASSERT_TRUE(project->write_file("apis/a.yaml", "kind: A\n", 0644));
  EXPECT_EQ(source->version(Ctx{}).value_or(""), oci::sha256("kind: A\n").hex);
}

TEST(VpkgSource, AnswersWhatItWasMadeWith) {
  auto crds = memory({{"x.example.org.yaml", "kind: CustomResourceDefinition\n"}});
  auto source = new_vpkg_source("registry.example.org/acme/pkg:v1.0.0", "sha256:abc", crds);
  EXPECT_EQ(source->id(), "vpkg://registry.example.org/acme/pkg:v1.0.0");
  EXPECT_EQ(source->type(), "crd");
  EXPECT_EQ(source->version(Ctx{}).value_or(""), "sha256:abc");
  EXPECT_EQ(source->resources(Ctx{}).value_or(nullptr).get(), crds.get());
}

// A cloner that answers from a script: per attempt, an error or the files to
// write and the commit.
class ScriptedCloner final : public git::Cloner {
 public:
  struct Step {
    std::optional<std::string> error;
    std::map<std::string, std::string> files;
    std::string hash = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  };
  explicit ScriptedCloner(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Result<git::Reference> clone_repository(const Ctx&, ::velmora::git::Repository&,
                                          fs::FileSystem& worktree, const git::AuthProvider&,
                                          const git::CloneOptions& options) const override {
    seen.push_back(options);
    const Step& step = steps_.at(std::min(seen.size(), steps_.size()) - 1);
    if (step.error) return fail(Code::kUnavailable, *step.error);
    for (const auto& [path, content] : step.files) {
      EXPECT_TRUE(worktree.mkdir_all(fs::dir(path), 0755));
      EXPECT_TRUE(worktree.write_file(path, content, 0644));
    }
    return git::Reference{.name = "HEAD", .hash = step.hash};
  }
  mutable std::vector<git::CloneOptions> seen;

 private:
  std::vector<Step> steps_;
};

TEST(GitSource, IDsNameTheRepositoryWithoutUserInformationAndThePath) {
  auto cloner = std::make_shared<ScriptedCloner>(std::vector<ScriptedCloner::Step>{});
  auto auth = std::make_shared<git::HTTPSAuthProvider>();
  const std::string repo = "https://example.org/acme/provider";
  EXPECT_EQ(new_git_source({.repository = repo, .path = "config/crd/bases"}, cloner, auth, "crd")
                ->id(),
            "git://" + repo + "/config/crd/bases");
  EXPECT_EQ(new_git_source({.repository = repo}, cloner, auth, "crd")->id(), "git://" + repo);
  EXPECT_EQ(new_git_source({.repository = "https://bot:t0ken@example.org/acme/provider"}, cloner,
                           auth, "openapi")
                ->id(),
            "git://" + repo);
  EXPECT_TRUE(cloner->seen.empty()) << "an ID needs no clone";
}

TEST(GitSource, ClonesOnceForVersionAndResourcesKeepingPaths) {
  auto cloner = std::make_shared<ScriptedCloner>(std::vector<ScriptedCloner::Step>{
      {.files = {{"config/crd/a.yaml", "kind: A\n"}, {"config/crd/sub/b.yaml", "kind: B\n"}}}});
  auto source = new_git_source({.repository = "git://127.0.0.1/repo", .ref = "v1.2.0",
                                .path = "config/crd"},
                               cloner, std::make_shared<git::HTTPSAuthProvider>(), "crd");
  auto version = source->version(Ctx{});
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(*version, "abcdef0123456789abcdef0123456789abcdef01");
  auto docs = source->resources(Ctx{});
  ASSERT_TRUE(docs);
  EXPECT_EQ((*docs)->read_file("config/crd/sub/b.yaml").value_or("?"), "kind: B\n");
  ASSERT_EQ(cloner->seen.size(), 1u);
  EXPECT_EQ(cloner->seen[0].repo, "git://127.0.0.1/repo");
  EXPECT_EQ(cloner->seen[0].ref_name, "refs/tags/v1.2.0");
  EXPECT_EQ(cloner->seen[0].path, "config/crd");
  EXPECT_EQ(source->version(Ctx{}).value_or(""), *version);
  EXPECT_EQ(cloner->seen.size(), 1u);
}

TEST(GitSource, ThreeAttemptsEachRecordedThenTheLastFailureWrapped) {
  struct Case {
    const char* name;
    std::vector<ScriptedCloner::Step> steps;
    std::string path;
    std::string want;  // empty: success on the last step
    std::size_t attempts;
  } const cases[] = {
      {"a path without files fails every attempt",
       {{.files = {{"other/a.yaml", "x"}}}},
       "config/crd/bases",
       "failed to clone repository https://example.org/r after 3 attempts: verification failed "
       "after attempt 3: no files found in cloned path config/crd/bases",
       3},
      {"clone errors",
       {{.error = "connection reset"}},
       "",
       "failed to clone repository https://example.org/r after 3 attempts: clone attempt 3 "
       "failed: connection reset",
       3},
      {"a failure, then a clone that holds files",
       {{.error = "connection reset"}, {.files = {{"a.yaml", "x"}}}},
       "",
       "",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cloner = std::make_shared<ScriptedCloner>(c.steps);
    auto source = new_git_source({.repository = "https://u:pw@example.org/r", .path = c.path},
                                 cloner, std::make_shared<git::HTTPSAuthProvider>(), "crd");
    auto docs = source->resources(Ctx{});
    EXPECT_EQ(cloner->seen.size(), c.attempts);
    if (c.want.empty()) {
      ASSERT_TRUE(docs) << docs.error().text();
      EXPECT_EQ((*docs)->read_file("a.yaml").value_or("?"), "x");
      continue;
    }
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().text(), c.want);
    // Nothing was kept: the next call clones again.
    (void)source->resources(Ctx{});
    EXPECT_EQ(cloner->seen.size(), 2 * c.attempts);
  }
}

// A server in memory: paths to (status, body, headers).
struct Route {
  int status = 200;
  std::string body;
  http::Headers headers;
};

std::shared_ptr<http::FakeTransport> serve(std::map<std::string, Route> routes) {
  return std::make_shared<http::FakeTransport>(
      [routes = std::move(routes)](const http::Request& r) -> Result<http::Response> {
        auto it = routes.find(r.url);
        if (it == routes.end()) return http::Response{.status = 404};
        return http::Response{
            .status = it->second.status, .headers = it->second.headers, .body = it->second.body};
      });
}

TEST(HTTPSource, NamesTheDocumentAfterTheURL) {
  struct Case {
    std::string url;
    std::string type;
    std::string name;
  } const cases[] = {
      {"https://example.org/x/crds/", "crd", "crds"},
      {"https://example.org/x/a.yaml", "crd", "a.yaml"},
      {"https://example.org/", "crd", "crd"},
      {"https://example.org/", "openapi", "openapi.json"},
      {"https://example.org/?format=yaml", "openapi", "crd.yaml"},
      {"https://yml.example.org//", "crd", "crd.yaml"},
      {"https://example.org", "crd", "crd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto transport = serve({{c.url, {.body = "doc"}}});
    auto source = new_http_source({.url = c.url}, c.type, transport);
    EXPECT_EQ(source->id(), "http://" + c.url);
    EXPECT_EQ(source->type(), c.type);
    auto docs = source->resources(Ctx{});
    ASSERT_TRUE(docs) << docs.error().text();
    EXPECT_EQ((*docs)->read_dir(".").value_or(std::vector<std::string>{}),
              std::vector<std::string>{c.name});
    EXPECT_EQ((*docs)->read_file(c.name).value_or("?"), "doc");
  }
}

TEST(HTTPSource, DownloadsOnceAndHashesForItsType) {
  const std::string url = "http://127.0.0.1:1/crds.yaml";
  auto transport = serve({{url, {.body = "kind: A\n"}}});
  auto source = new_http_source({.url = url}, "crd", transport);
  EXPECT_EQ(source->version(Ctx{}).value_or(""), oci::sha256("kind: A\n").hex);
  ASSERT_TRUE(source->resources(Ctx{}));
  EXPECT_EQ(transport->requests().size(), 1u);
}

TEST(HTTPSource, FailuresSayWhy) {
  const std::string url = "https://example.org/a.yaml";
  struct Case {
    const char* name;
    std::string url;
    Route route;
    std::string want;
  } const cases[] = {
      {"not found", url, {.status = 404}, "unexpected status code: 404"},
      {"declared one byte over",
       url,
       {.headers = {{"Content-Length", "104857601"}}},
       "failed to fetch URL: content too large: 104857601 bytes (max: 104857600)"},
      {"declared with more digits than any length holds",
       url,
       {.headers = {{"Content-Length", "98765432109876543210"}}},
       "failed to fetch URL: content too large: 98765432109876543210 bytes (max: 104857600)"},
      {"declared over, with leading zeros",
       url,
       {.headers = {{"Content-Length", "000204857600"}}},
       "failed to fetch URL: content too large: 204857600 bytes (max: 104857600)"},
      {"another scheme", "ftp://example.org/a.yaml", {}, "unsupported URL scheme: ftp"},
      {"no URL", "http://[::1", {}, "invalid URL: parse \"http://[::1\": missing ']' in host"},
      {"a redirect elsewhere than HTTP",
       url,
       {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}},
       "failed to fetch URL: refusing redirect to unsupported URL scheme: file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = new_http_source({.url = c.url}, "crd", serve({{c.url, c.route}}));
    auto docs = source->resources(Ctx{});
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().text(), c.want);
  }
}

const std::string kBase = "http://127.0.0.1:9/raw";
std::string k8s_doc(const std::string& version, const std::string& name) {
  return kBase + "/kubernetes/kubernetes/v" + version + "/api/openapi-spec/v3/" + name +
         "_openapi.json";
}

TEST(K8sSource, TheCoreDocumentAndTheGroupsThatArrive) {
  auto transport = serve({{k8s_doc("1.33.0", "api__v1"), {.body = "{\"core\":1}"}},
                          {k8s_doc("1.33.0", "apis__apps__v1"), {.body = "{\"apps\":1}"}},
                          {k8s_doc("1.33.0", "apis__batch__v1"), {.status = 500}}});
  for (const std::string version : {"1.33.0", "v1.33.0"}) {
    SCOPED_TRACE(version);
    auto source = new_k8s_source({.version = version}, transport, kBase + "/");
    EXPECT_EQ(source->id(), "k8s://" + version);
    EXPECT_EQ(source->type(), "openapi");
    EXPECT_EQ(source->version(Ctx{}).value_or(""), version);
    auto docs = source->resources(Ctx{});
    ASSERT_TRUE(docs) << docs.error().text();
    EXPECT_EQ((*docs)->read_dir(".").value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"api__v1_openapi.json", "apis__apps__v1_openapi.json"}));
    EXPECT_EQ((*docs)->read_file("apis__apps__v1_openapi.json").value_or("?"), "{\"apps\":1}");
    ASSERT_TRUE(source->resources(Ctx{}));
  }
  EXPECT_EQ(transport->requests().size(), 16u) << "eight per source, fetched once each";
}

TEST(K8sSource, AMissingCoreDocumentOrAnOddVersionFails) {
  auto transport = serve({});
  auto missing = new_k8s_source({.version = "v1.30.1"}, transport, kBase)->resources(Ctx{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to download Kubernetes OpenAPI spec: HTTP 404");
  EXPECT_EQ(transport->requests().size(), 1u);

  for (const char* version : {"", "v", "1..2", "1.2/../../x", "vv1.2", "1.2.", "1.2?x=1", "V1.2"}) {
    SCOPED_TRACE(version);
    auto odd = new_k8s_source({.version = version}, transport, kBase)->resources(Ctx{});
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().text().starts_with("invalid Kubernetes version ")) << odd.error().text();
  }
  EXPECT_EQ(transport->requests().size(), 1u) << "refused before any request";
}

}  // namespace
}  // namespace velmora::internal::schemas::manager
