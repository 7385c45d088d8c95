// The git, URL and Kubernetes sources against real peers on 127.0.0.1: `git
// daemon` and `git http-backend` (basic authentication) over a repository the
// test makes with git, and a small HTTP server that also misbehaves on
// purpose (lying lengths, oversized bodies, redirects).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/schemas/manager/source.h"
#include "platform/fs/listing_for_test.h"
#include "platform/http/curl.h"
#include "test/peers/chartrepo.h"
#include "test/peers/gitrepo.h"

namespace velmora::internal::schemas::manager {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using fs::testing::file_paths;

// The tests of this suite share one server and one repository history. `git_` owns the server;
// `server_` is borrowed from it and must not be used after the suite's teardown.
class GitSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The callback fills `commits_` with the hashes git produced in this run, so the tests name
    // commits by label, such as "first", and hold no fixed hash. The bare clone under `repos` is
    // what they fetch.
    git_ = new test::peers::GitSuiteServer(
        "velmora-git-sources", [](const stdfs::path& root, const stdfs::path& repos) {
          const test::peers::GitRepo work((root / "work").string());
          commits_ = test::peers::make_crd_history(work, {});
          work.clone_bare((repos / "crds.git").string());
        });
    server_ = git_->server();
  }
  static void TearDownTestSuite() { delete git_; }
  void SetUp() override { git_->check(); }

  static std::unique_ptr<Source> source(apis::dev::v1alpha1::GitDependency dep,
                                        std::string user = "", std::string password = "") {
    return new_git_source(std::move(dep), std::make_shared<git::DefaultCloner>(),
                          std::make_shared<git::HTTPSAuthProvider>(user, password), "crd");
  }

  static inline test::peers::GitSuiteServer* git_ = nullptr;
  static inline std::map<std::string, std::string> commits_;
  static inline test::peers::GitServer* server_ = nullptr;
};

// The cases ask by branch, tag, commit hash and, with an empty ref, the default branch. The
// expected files tell the commits apart: first has a.yaml, second adds b.yml and release adds
// c.yaml.
TEST_F(GitSources, BranchesTagsCommitsAndTheDefaultEachWithTheirFilesAndCommit) {
  const std::string repo = server_->git_url("crds.git");
  const std::string bases = "config/crd/bases";
  struct Case {
    std::string ref;
    std::string path;
    std::string commit;
    std::vector<std::string> files;
  } const cases[] = {
      {"release-1.11", bases, commits_["release"],
       {"config/crd/bases/a.yaml", "config/crd/bases/b.yml", "config/crd/bases/c.yaml"}},
      {"v1.2.0", bases, commits_["first"], {"config/crd/bases/a.yaml"}},
      {commits_["second"], bases, commits_["second"],
       {"config/crd/bases/a.yaml", "config/crd/bases/b.yml"}},
      {"", "", commits_["main"],
       {"README.md", "config/crd/bases/a.yaml", "config/crd/bases/b.yml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto s = source({.repository = repo, .ref = c.ref, .path = c.path});
    // The ref is not part of the ID, so the first three cases share one; an empty path adds no
    // trailing slash.
    EXPECT_EQ(s->id(), "git://" + repo + (c.path.empty() ? "" : "/" + c.path));
    auto version = s->version(Ctx{}.with_timeout(60s));
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, c.commit);
    auto docs = s->resources(Ctx{});
    ASSERT_TRUE(docs) << docs.error().text();
    // Paths stay relative to the repository root: asking for config/crd/bases gives
    // config/crd/bases/a.yaml, not a.yaml.
    EXPECT_EQ(file_paths(**docs), c.files);
  }
}

// The repository can be cloned and just the path is absent, so the error has to come from the
// check after cloning. That failure is retried like a failed clone, and the text reports the last
// attempt.
TEST_F(GitSources, APathWithoutFilesFailsThreeTimes) {
  const std::string repo = server_->git_url("crds.git");
  auto got = source({.repository = repo, .path = "deploy/crds"})->resources(Ctx{}.with_timeout(60s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to clone repository " + repo +
                                    " after 3 attempts: verification failed after attempt 3: no "
                                    "files found in cloned path deploy/crds");
}

TEST_F(GitSources, CredentialsOpenTheProtectedServerAndNeverShowInMessages) {
  const std::string http = server_->http_url("crds.git");
  // Here the password goes in through the auth provider, while the refused source below carries a
  // wrong one inside its URL.
  auto ok = source({.repository = http, .ref = "v1.2.0"}, "alice", "s3cret");
  auto version = ok->version(Ctx{}.with_timeout(60s));
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(*version, commits_["first"]);

  // Credentials written into the URL are redacted from the ID and messages.
  const std::string with_user = "http://alice:wrong@" + http.substr(std::string("http://").size());
  auto refused = source({.repository = with_user, .ref = "v1.2.0"});
  EXPECT_EQ(refused->id(), "git://" + http);
  auto got = refused->resources(Ctx{}.with_timeout(60s));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("failed to clone repository " + http +
                                             " after 3 attempts: clone attempt 3 failed: "))
      << got.error().text();
  // The prefix check above leaves the rest of the message open, so the password is searched for in
  // the whole text.
  EXPECT_EQ(got.error().text().find("wrong"), std::string::npos) << got.error().text();
}

// A server and a transport are made for each test, so prepared replies and request counts do not
// carry over.
class URLSources : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = test::peers::ChartRepo::start();
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    auto made = http::new_curl_transport({});
    ASSERT_TRUE(made) << made.error().text();
    transport_ = std::move(*made);
  }
  std::unique_ptr<test::peers::ChartRepo> server_;
  std::shared_ptr<http::Transport> transport_;
};

TEST_F(URLSources, DownloadsFollowRedirectsAndKeepTheURLsName) {
  server_->put("/x/crds/", "kind: CustomResourceDefinition\n");
  server_->put("/final.yaml", "kind: Final\n");
  // The first hop gives an absolute Location and the second a relative one, which resolves against
  // /hop2 to /final.yaml.
  server_->put_response("/hop1", "HTTP/1.1 302 Found\r\nLocation: " + server_->url() +
                                     "/hop2\r\nContent-Length: 0\r\n\r\n");
  server_->put_response("/hop2",
                        "HTTP/1.1 307 Temporary Redirect\r\nLocation: final.yaml\r\n"
                        "Content-Length: 0\r\n\r\n");

  auto crds = new_http_source({.url = server_->url() + "/x/crds/"}, "crd", transport_);
  auto docs = crds->resources(Ctx{});
  ASSERT_TRUE(docs) << docs.error().text();
  // The file is named after the last non-empty segment of the URL, so "/x/crds/" gives crds.
  EXPECT_EQ((*docs)->read_file("crds").value_or("?"), "kind: CustomResourceDefinition\n");
  ASSERT_TRUE(crds->version(Ctx{}));
  EXPECT_EQ(server_->requests("/x/crds/"), 1) << "Version after Resources downloads once";

  auto hopped = new_http_source({.url = server_->url() + "/hop1"}, "crd", transport_);
  auto got = hopped->resources(Ctx{});
  ASSERT_TRUE(got) << got.error().text();
  // The name comes from the URL that was asked for, not from the one that finally answered: hop1
  // rather than final.yaml.
  EXPECT_EQ((*got)->read_file("hop1").value_or("?"), "kind: Final\n");
}

TEST_F(URLSources, MisbehavingServersFailWithoutKeepingAnything) {
  // One byte over the limit, the smallest body that must be refused.
  const std::string big(static_cast<std::size_t>(kMaxDownloadBytes) + 1, 'x');
  // The body is only five bytes long, so the refusal has to come from the declared length.
  server_->put_response("/declared",
                        "HTTP/1.1 200 OK\r\nContent-Length: 104857601\r\n\r\nshort");
  // No length is declared, so the limit can be noticed only by counting bytes as they arrive;
  // hence the expected text says "more than" and gives no size.
  server_->put_response("/undeclared", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
  server_->put_response("/truncated", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  // /loop0 to /loop10 each redirect to the next, so /loop0 is eleven redirects away from /loop11,
  // one too many, while /loop1 is ten away and still allowed.
  for (int i = 0; i <= 10; ++i) {
    server_->put_response("/loop" + std::to_string(i),
                          "HTTP/1.1 302 Found\r\nLocation: /loop" + std::to_string(i + 1) +
                              "\r\nContent-Length: 0\r\n\r\n");
  }
  server_->put("/loop11", "kind: Reached\n");
  server_->put_response("/elsewhere",
                        "HTTP/1.1 301 Moved\r\nLocation: gopher://127.0.0.1/x\r\n"
                        "Content-Length: 0\r\n\r\n");
  struct Case {
    std::string path;
    std::string want;  // the whole text, or its beginning when it ends in "..."
  } const cases[] = {
      {"/missing.yaml", "unexpected status code: 404"},
      {"/declared", "failed to fetch URL: content too large: 104857601 bytes (max: 104857600)"},
      {"/undeclared", "failed to fetch URL: content too large: more than 104857600 bytes"},
      {"/truncated", "failed to fetch URL: ..."},
      {"/loop0", "failed to fetch URL: stopped after 10 redirects"},
      {"/elsewhere", "failed to fetch URL: refusing redirect to unsupported URL scheme: gopher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = new_http_source({.url = server_->url() + c.path}, "crd", transport_);
    auto got = s->resources(Ctx{}.with_timeout(60s));
    ASSERT_FALSE(got);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
    // A partial body kept from the failed call would let this one succeed.
    EXPECT_FALSE(s->version(Ctx{}.with_timeout(60s))) << "nothing was kept";
  }
  auto ten = new_http_source({.url = server_->url() + "/loop1"}, "crd", transport_)->resources(Ctx{});
  ASSERT_TRUE(ten) << "ten redirects are followed: " << ten.error().text();
}

TEST_F(URLSources, KubernetesDocumentsOfAVersion) {
  const std::string dir = "/kubernetes/kubernetes/v1.33.0/api/openapi-spec/v3/";
  server_->put(dir + "api__v1_openapi.json", R"({"openapi":"3.0.0"})");
  server_->put(dir + "apis__policy__v1_openapi.json", R"({"policy":true})");
  server_->put_response(dir + "apis__apps__v1_openapi.json",
                        "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ncut");

  // The version is given without its "v": the request path gets one, as in v1.33.0, while
  // version() returns the text as given.
  auto s = new_k8s_source({.version = "1.33.0"}, transport_, server_->url());
  auto docs = s->resources(Ctx{}.with_timeout(60s));
  ASSERT_TRUE(docs) << docs.error().text();
  // The apps document promises 50 bytes and sends 3, so it is dropped without failing the
  // documents that arrived whole.
  EXPECT_EQ(file_paths(**docs), (std::vector<std::string>{"api__v1_openapi.json",
                                                     "apis__policy__v1_openapi.json"}));
  EXPECT_EQ(s->version(Ctx{}).value_or(""), "1.33.0");
  // The total is read after version(), so a version lookup that downloaded again would raise it.
  EXPECT_EQ(server_->requests(), 8);

  // No reply is prepared for v1.20.0, and with no document to return the source fails instead of
  // giving an empty tree.
  auto missing = new_k8s_source({.version = "v1.20.0"}, transport_, server_->url())->resources(Ctx{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to download Kubernetes OpenAPI spec: HTTP 404");
}

}  // namespace
}  // namespace velmora::internal::schemas::manager
