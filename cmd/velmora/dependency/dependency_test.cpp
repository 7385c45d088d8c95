// The dependency commands run as a user runs them, against a docker-registry
// holding packages pushed by `vpkg push`, git http-backend asking for basic
// credentials, a local HTTP server serving a CRD, and a Docker daemon with the
// stand-in images of the KCL and Python generators.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/docker/client.h"
#include "platform/http/curl.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"
#include "test/e2e/binary.h"
#include "test/peers/chartrepo.h"
#include "test/peers/dockerd.h"
#include "test/peers/git.h"
#include "test/peers/registry.h"
#include "test/sigstore/sigstore.h"
#include "test/standin/schematools/images.h"
#include "test/tempdir/tempdir.h"

namespace velmora::cmd::dependency {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Binary;
using e2e::Outcome;

// Equal to the default of --git-username, so update-cache gets in with the token alone.
constexpr const char* kGitUser = "x-access-token";
constexpr const char* kGitToken = "tok-3f9a";

void write(const sfs::path& p, const std::string& data) {
  // An output stream does not create directories, so the parents are made first.
  sfs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

std::string read(const sfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a small CRD whose names all follow from the kind: Bucket in s3.example.org gives the
// plural buckets, the singular bucket and the object name buckets.s3.example.org. Kubernetes
// requires that object name to be the plural followed by the group.
std::string crd(const std::string& group, const std::string& kind) {
  std::string plural = kind;
  // The cast matters because std::tolower is undefined for negative char values.
  for (char& c : plural) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  plural += "s";
  return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
         "  name: " + plural + "." + group + "\nspec:\n  group: " + group +
         "\n  names:\n    kind: " + kind + "\n    listKind: " + kind + "List\n    plural: " +
         plural + "\n    singular: " + plural.substr(0, plural.size() - 1) +
         "\n  scope: Cluster\n  versions:\n  - name: v1\n    served: true\n    storage: true\n"
         "    schema:\n      openAPIV3Schema:\n        type: object\n        properties:\n"
         "          spec:\n            type: object\n            properties:\n"
         "              region:\n                type: string\n";
}

std::string git(const std::vector<std::string>& args) {
  auto r = test::peers::run_git(args);
  // A failed git command marks the test as failed but does not stop it; the caller gets an empty
  // string.
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? *r : std::string();
}

// Every regular file below `dir`, relative to it.
std::set<std::string> files_below(const sfs::path& dir) {
  std::set<std::string> out;
  // With the error code a missing directory gives an empty set and no exception. The tests rely on
  // this when they check that a cache was never created.
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(dir, ec); !ec && it != sfs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(sfs::relative(it->path(), dir).string());
  }
  return out;
}

// The project every case starts from.
constexpr const char* kProjectText =
    "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\n"
    "spec:\n  repository: registry.example.com/acme/demo\n";

// The servers are started once for the suite and shared through static pointers, as starting them
// for each test would be slow. What a test changes belongs to the test: its work directory,
// project, cache and binary settings. A test may therefore assume an empty cache and a fresh
// project file, but must not alter the packages, repository or CRDs that the servers offer.
class Dependency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir("velmora-dependency");
    // Setup stops at the first error by returning through this function. The text is kept so that
    // SetUp can report it in each test.
    auto fail = [](const Error& e) { failure_ = new std::string(e.text()); };

    auto p = test::standin::start_generator_peers();
    if (!p) return fail(p.error());
    peers_ = new test::standin::GeneratorPeers(std::move(*p));
    // Daemon and registry belong to peers_; these two pointers only give shorter access and must
    // not be deleted.
    daemon_ = peers_->daemon.get();
    registry_ = peers_->registry.get();
    // Two versions of one provider, pushed as a user pushes them; the newer
    // one brings a second CRD.
    const sfs::path root(tmp_->path);
    Binary b;
    // Only v1.2.0 contains the Queue kind, so tests can tell from the generated files which
    // version was used.
    for (const char* version : {"v1.0.0", "v1.2.0"}) {
      const sfs::path src = root / "pkg" / version;
      write(src / "velmora.yaml",
            "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-s3\n");
      write(src / "crds/buckets.yaml", crd("s3.example.org", "Bucket"));
      if (std::string(version) == "v1.2.0") {
        write(src / "crds/queues.yaml", crd("s3.example.org", "Queue"));
      }
      const std::string file = (root / "pkg" / (std::string(version) + ".vpkg")).string();
      Outcome built = b.run({"vpkg", "build", "-f", src.string(), "-o", file});
      if (built.status != 0) return fail(Error(Code::kInternal, "vpkg build: " + built.err));
      // package() reads the registry's host, so registry_ has to be set before this loop.
      Outcome pushed = b.run({"vpkg", "push", "-f", file, package() + ":" + version});
      if (pushed.status != 0) return fail(Error(Code::kInternal, "vpkg push: " + pushed.err));
    }

    // A repository of CRDs behind basic authentication.
    const std::string work = (root / "git-work").string();
    sfs::create_directories(root / "repos");
    git({"init", "-q", work});
    write(sfs::path(work) / "crds/widgets.yaml", crd("git.example.org", "Widget"));
    write(sfs::path(work) / "README.md", "not a CRD\n");
    git({"-C", work, "add", "."});
    git({"-C", work, "commit", "-q", "-m", "widgets"});
    // The server offers the bare copy, under the name crds.git that repo_url() uses. The README
    // committed beside the CRDs gives the repository a file outside the path the tests ask for.
    git({"clone", "-q", "--bare", work, (root / "repos" / "crds.git").string()});
    auto g = test::peers::GitServer::start(
        {.root = (root / "repos").string(), .username = kGitUser, .password = kGitToken});
    if (!g) return fail(g.error());
    // Ownership passes to the static pointer here and ends in TearDownTestSuite.
    git_ = g->release();

    auto h = test::peers::ChartRepo::start();
    if (!h) return fail(h.error());
    http_ = h->release();
    http_->put("/crds/gadgets.yaml", crd("http.example.org", "Gadget"));
    // Each concurrent run gets a URL and a kind of its own, Part0 to Part7, so a lost entry can be
    // traced to its run.
    for (int i = 0; i < kConcurrentAdds; ++i) {
      http_->put("/crds/part" + std::to_string(i) + ".yaml", crd("parts.example.org", "Part" + std::to_string(i)));
    }
  }

  static void TearDownTestSuite() {
    // After a setup that stopped early some of these are still null, which delete accepts. The
    // daemon and the registry go together with peers_.
    delete http_;
    delete git_;
    delete peers_;
    delete tmp_;
    delete failure_;
    failure_ = nullptr;
  }

  void SetUp() override {
    // The message is evaluated only when the assertion fails, so a null pointer is not
    // dereferenced after a good setup.
    ASSERT_EQ(failure_, nullptr) << *failure_;
    project_ = sfs::path(work_.path) / "project";
    cache_ = sfs::path(work_.path) / "cache";
    write(project_ / "velmora-project.yaml", kProject);
    // An empty value keeps the cache setting of the user running the tests from reaching the
    // binary.
    bin_.setenv("XDG_CACHE_HOME", "");
    bin_.setenv("VELMORA_VPKG_CACHE", cache_.string());
  }

  // These are functions and not constants because the addresses are known only once the servers
  // run.
  static std::string package() { return registry_->host() + "/acme/provider-s3"; }
  static std::string repo_url() { return git_->http_url("crds.git"); }
  static std::string gadget_url() { return http_->url() + "/crds/gadgets.yaml"; }

  // Adds the command word in front and the test's project file at the end. Tests that need another
  // project file call the binary directly.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "dependency");
    args.insert(args.end(), {"-f", (project_ / "velmora-project.yaml").string()});
    return bin_.run(args);
  }

  std::string project_file() const { return read(project_ / "velmora-project.yaml"); }
  // Gives an empty string while no lock file exists, so a check on its content fails with an empty
  // text and not with an exception.
  std::string lock() const { return read(project_ / "schemas/.lock.json"); }

  static constexpr int kConcurrentAdds = 8;

  static constexpr const char* kProject = kProjectText;

  static test::TempDir* tmp_;
  static std::string* failure_;
  static test::standin::GeneratorPeers* peers_;
  static test::peers::Dockerd* daemon_;
  static test::peers::Registry* registry_;
  static test::peers::GitServer* git_;
  static test::peers::ChartRepo* http_;

  test::TempDir work_{"velmora-dependency-run"};
  sfs::path project_, cache_;
  Binary bin_;
};

test::TempDir* Dependency::tmp_ = nullptr;
std::string* Dependency::failure_ = nullptr;
test::standin::GeneratorPeers* Dependency::peers_ = nullptr;
test::peers::Dockerd* Dependency::daemon_ = nullptr;
test::peers::Registry* Dependency::registry_ = nullptr;
test::peers::GitServer* Dependency::git_ = nullptr;
test::peers::ChartRepo* Dependency::http_ = nullptr;

TEST_F(Dependency, AddResolvesThePackageAndGeneratesEveryLanguage) {
  // Differs from the directory in VELMORA_VPKG_CACHE, so the files show which of the two settings
  // was used.
  const std::string cache_flag = (sfs::path(work_.path) / "flag-cache").string();
  Outcome out = run({"add", package(), "--cache-dir", cache_flag});
  ASSERT_EQ(out.status, 0) << out.err;
  // A package given without a version is recorded with the constraint >=v0.0.0, which any release
  // satisfies.
  const std::string title = "Adding " + package() + ":>=v0.0.0";
  EXPECT_EQ(out.err, title + "...\n✓ " + title + "\n");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(project_file(),
            "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n"
            "  creationTimestamp: null\n  name: demo\nspec:\n  dependencies:\n  - type: vpkg\n"
            "    vpkg:\n      apiVersion: pkg.velmora.io/v1\n      kind: Provider\n"
            "      package: " + package() + "\n      version: '>=v0.0.0'\n"
            "  repository: registry.example.com/acme/demo\n");
  // The highest version is the one with two CRDs.
  EXPECT_TRUE(lock().starts_with("{\"packages\":{\"vpkg://" + package() + ":v1.2.0\":\"sha256:"))
      << lock();
  for (const char* language : {"go", "json", "kcl", "python"}) {
    const auto files = files_below(project_ / "schemas" / language);
    EXPECT_FALSE(files.empty()) << language;
    // A file named after the Queue kind can only come from v1.2.0. Finding one for each language
    // shows that the highest version reached each generator. Names are put in lower case first, so
    // Queue and queue both count.
    bool queue = false;
    for (std::string f : files) {
      for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      queue = queue || f.find("queue") != std::string::npos;
    }
    EXPECT_TRUE(queue) << language << ": " << ::testing::PrintToString(files);
  }
  // The flag wins over VELMORA_VPKG_CACHE.
  EXPECT_EQ(files_below(cache_).size(), 0u);
  // One package leaves exactly one compressed file in the cache.
  ASSERT_EQ(files_below(cache_flag).size(), 1u);
  EXPECT_TRUE(files_below(cache_flag).begin()->ends_with(".gz"));

  // Adding the package again at another version replaces its entry.
  out = run({"add", package() + ":v1.0.0"});
  ASSERT_EQ(out.status, 0) << out.err;
  // The version is recorded as typed. Together with the next check this shows that the old entry
  // was replaced and no second one added.
  EXPECT_NE(project_file().find("      version: v1.0.0\n"), std::string::npos) << project_file();
  EXPECT_EQ(project_file().find(">=v0.0.0"), std::string::npos) << project_file();
  // This run had no --cache-dir, so its package went to the directory from the environment
  // variable, which was empty until now.
  EXPECT_EQ(files_below(cache_).size(), 1u);
}

TEST_F(Dependency, WithoutCacheSettingsPackagesGoToTheUserCacheDirectory) {
  // With this variable and XDG_CACHE_HOME both empty, the cache falls back to .cache/velmora/vpkg
  // below the home directory that the test gives the binary.
  bin_.setenv("VELMORA_VPKG_CACHE", "");
  Outcome out = run({"add", package() + ":v1.0.0"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(files_below(sfs::path(bin_.home()) / ".cache/velmora/vpkg").size(), 1u);
}

// The npm signing library signs the provider's two versions through its mock
// certificate authority and transparency log (test/sigstore/peer.mjs), the
// second with a damaged signature; a project whose ImageConfig asks for
// keyless verification then adds the first and refuses the second.
TEST_F(Dependency, AddFetchesOnlyPackagesWhoseSignatureVerifies) {
  const auto peers = test::sigstore::install(VELMORA_SIGSTORE_PEERS);
  // The signing tools are optional on a developer's machine; without them this test is skipped and
  // the others still run.
  if (!peers.ready) GTEST_SKIP() << peers.why;

  auto transport = http::new_curl_transport({});
  ASSERT_TRUE(transport) << transport.error().text();
  // The test registry speaks plain HTTP, so the scheme has to be set explicitly.
  const oci::remote::Options options{.transport = transport->get(),
                                     .scheme = oci::remote::Scheme::kHttp};
  json::Array cases;
  std::map<std::string, std::string> digests;
  for (const char* version : {"v1.0.0", "v1.2.0"}) {
    auto m = oci::remote::get_manifest(Ctx{}, *oci::Reference::parse(package() + ":" + version),
                                       options);
    ASSERT_TRUE(m) << m.error().text();
    // The digest is taken over the manifest bytes exactly as the registry returned them. Encoding
    // the manifest again could change the bytes, and the signature would then name another digest.
    digests[version] = oci::sha256(m->bytes).to_string();
    // The last argument asks for a damaged signature and is true only for v1.2.0.
    cases.push_back(test::sigstore::keyless_case(version, package(), digests[version], m->bytes,
                                                 std::string(version) == "v1.2.0"));
  }
  const sfs::path dir(work_.path);
  auto out = test::sigstore::sign(
      peers, json::Object{{"username", ""}, {"password", ""}, {"cases", cases}}, work_.path);
  ASSERT_TRUE(out) << out.error().text();
  const json::Array& verdicts = out->find("cases")->as_array();
  ASSERT_EQ(verdicts.size(), 2u);
  // The reference verifier judges both signatures first. If it did not accept the one and refuse
  // the other, the fault would lie in the signed material and not in the binary under test.
  EXPECT_EQ(verdicts[0].find("peer_error")->as_string(), "") << "the reference verifier accepts v1.0.0";
  EXPECT_NE(verdicts[1].find("peer_error")->as_string(), "") << "and refuses v1.2.0";
  write(dir / "trusted_root.json", *json::encode(*out->find("trustedRoot")));
  // Makes the binary check signatures against the mock authority's root.
  bin_.setenv("VELMORA_TRUSTED_ROOT", (dir / "trusted_root.json").string());

  // The image configurations are appended as text, which works because the project text ends
  // inside its spec section. They cover the /acme/ packages of the test registry.
  const std::string project =
      std::string(kProject) + test::sigstore::keyless_image_configs(registry_->host() + "/acme/");
  write(project_ / "velmora-project.yaml", project);

  // The bad package comes first, while the cache is empty and the project has no entry, so that
  // the two checks for "nothing" below mean something.
  Outcome refused = run({"add", package() + ":v1.2.0"});
  EXPECT_EQ(refused.status, 1);
  // The digest of the signature's own manifest is replaced by REF, as the expected text cannot
  // know it.
  const std::string err = test::sigstore::mask_referrers(refused.err);
  const std::string title = "Adding " + package() + ":v1.2.0";
  EXPECT_EQ(err, title + "...\n✗ " + title + "\nvelmora: error: failed to fetch " + package() +
                     ":v1.2.0: signature verification failed: ImageConfig \"signed\": " + package() +
                     "@" + digests["v1.2.0"] +
                     " fails 1 of 1 authorities: authority \"release\": no signature verifies (referrer "
                     "sha256:REF: no transparency log entry verifies: the log entry records another "
                     "signature)\n");
  EXPECT_EQ(project_file(), project) << "nothing recorded";
  EXPECT_EQ(files_below(cache_).size(), 0u) << "nothing fetched";

  Outcome added = run({"add", package() + ":v1.0.0"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(project_file().find("      package: " + package() + "\n      version: v1.0.0\n"),
            std::string::npos)
      << project_file();
  EXPECT_EQ(files_below(cache_).size(), 1u);
}

// Runs that add dependencies to one project at the same time each keep their
// entry, in the project file and in the schema lock file.
TEST_F(Dependency, ConcurrentAddsKeepEveryEntry) {
  // A second round gives the runs another chance to collide. Project file and schemas are reset
  // before it, while the package cache stays.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write(project_ / "velmora-project.yaml", kProject);
    sfs::remove_all(project_ / "schemas");
    // The vector has its full size before the threads start, so each writes to its own element and
    // no element moves.
    std::vector<Outcome> outcomes(kConcurrentAdds);
    {
      // The destructor of std::jthread joins, so at the closing brace of this block all runs have
      // ended and the files can be read.
      std::vector<std::jthread> runs;
      for (int i = 0; i < kConcurrentAdds; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        runs.emplace_back([&, i] {
          Binary b;
          b.setenv("XDG_CACHE_HOME", "");
          b.setenv("VELMORA_VPKG_CACHE", cache_.string());
          outcomes[i] = b.run({"dependency", "add", http_->url() + "/crds/part" + std::to_string(i) + ".yaml",
                               "-f", (project_ / "velmora-project.yaml").string()});
        });
      }
    }
    // Both files are read once, after the last run, so the checks see the final state.
    const std::string file = project_file(), locked = lock();
    for (int i = 0; i < kConcurrentAdds; ++i) {
      SCOPED_TRACE("add " + std::to_string(i));
      EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
      const std::string url = http_->url() + "/crds/part" + std::to_string(i) + ".yaml";
      EXPECT_NE(file.find("url: " + url + "\n"), std::string::npos) << file;
      EXPECT_NE(locked.find(url), std::string::npos) << locked;
    }
  }
}

// The IDs of the containers (or, with "network", the networks) some run made.
std::vector<std::string> labelled(const test::peers::Dockerd& daemon, bool networks = false) {
  // The option -a lists stopped containers as well, so one that was stopped but not removed still
  // counts as left behind.
  std::vector<std::string> args = {"ps", "-aq", "--filter", "label=io.velmora.run"};
  if (networks) args = {"network", "ls", "-q", "--filter", "label=io.velmora.run"};
  // DOCKER_HOST points the docker client at the test's daemon, and the time limit keeps a hanging
  // daemon from blocking the test.
  auto out = proc::new_os_runner()->run(Ctx{}.with_timeout(30s),
                                        {.program = "docker", .args = args, .env = {{"DOCKER_HOST", daemon.host()}}});
  EXPECT_TRUE(out) << out.error().text();
  std::vector<std::string> ids;
  // If the command failed, the failure has been recorded above and the list is empty.
  std::istringstream in(out ? out->out : "");
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

// A signal while the generators' containers run ends the add with 128 + the
// signal, soon: their containers are killed, not stopped with the daemon's
// grace, and go; the project file stays as it was.
TEST_F(Dependency, ASignalDuringGenerationLeavesNoContainer) {
  struct Case {
    int signo;
    int status;
  };
  // SIGINT is signal 2 and SIGTERM is 15, so the expected statuses are 128 + 2 = 130 and 128 + 15
  // = 143.
  for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.signo);
    bool sent = false;
    std::chrono::steady_clock::time_point at;
    Outcome out = bin_.run({"dependency", "add", gadget_url(), "-f", (project_ / "velmora-project.yaml").string()},
                           "", [&](int pid) {
                             // The callback gets the process ID of the running binary and waits
                             // until a labelled container shows up. With 1500 rounds of 20 ms it
                             // waits at least 30 s before it gives up, and it stops as soon as the
                             // signal is sent.
                             for (int i = 0; i < 1500 && !sent; ++i) {
                               if (!labelled(*daemon_).empty()) {
                                 // The clock starts right before the signal, so the time limit
                                 // below covers only the shutdown and not the start of the
                                 // containers.
                                 at = std::chrono::steady_clock::now();
                                 ::kill(pid, c.signo);
                                 sent = true;
                               } else {
                                 std::this_thread::sleep_for(20ms);
                               }
                             }
                           });
    // Without a signal the start time was never set, so this check has to come before the time is
    // used.
    ASSERT_TRUE(sent) << out.err;
    // A generator stopped with the daemon's grace held the run 10 s or more.
    EXPECT_LT(std::chrono::steady_clock::now() - at, 8s) << out.err;
    EXPECT_EQ(out.status, c.status) << out.err;
    // Looks at the daemon after the binary has exited: containers and networks must be gone by
    // then, not some time later.
    EXPECT_EQ(labelled(*daemon_), std::vector<std::string>{}) << "containers left";
    EXPECT_EQ(labelled(*daemon_, true), std::vector<std::string>{}) << "networks left";
    EXPECT_EQ(project_file(), kProject);
  }
}

TEST_F(Dependency, AFailedAddChangesNothing) {
  // A successful add first gives the project an entry and a lock file, so the later comparisons
  // have something that could be damaged.
  ASSERT_EQ(run({"add", gadget_url()}).status, 0);
  const std::string file = project_file(), lock_before = lock();

  // The highest version in the registry is v1.2.0, so the constraint >=v9.0.0 cannot be met.
  Outcome out = run({"add", package() + ":>=v9.0.0"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "Adding " + package() + ":>=v9.0.0...\n✗ Adding " + package() +
                         ":>=v9.0.0\nvelmora: error: cannot resolve " + package() +
                         ":>=v9.0.0: cannot find version to satisfy constraint >=v9.0.0\n");
  out = run({"add", http_->url() + "/crds/missing.yaml"});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("unexpected status code: 404"), std::string::npos) << out.err;
  EXPECT_EQ(project_file(), file);
  EXPECT_EQ(lock(), lock_before);
  EXPECT_EQ(sfs::directory_entry(project_ / "velmora-project.yaml").is_regular_file(), true);
  // A name containing .tmp would be a temporary file left behind by an unfinished write.
  for (const auto& entry : sfs::directory_iterator(project_)) {
    EXPECT_FALSE(entry.path().filename().string().find(".tmp") != std::string::npos)
        << entry.path();
  }
}

TEST_F(Dependency, AddClonesAnonymouslyAndNeverPrintsCredentials) {
  // Without credentials the server refuses the clone, and nothing is recorded.
  Outcome out = run({"add", repo_url(), "--git-ref", "main", "--git-path", "crds"});
  EXPECT_EQ(out.status, 1);
  const std::string title = "Adding " + repo_url() + " (main) at crds";
  // A search from the end limited to position 0 tests whether the text starts with the given
  // prefix. What follows it is the clone's own error text, which is not compared.
  EXPECT_EQ(out.err.rfind(title + "...\n✗ " + title + "\nvelmora: error: ", 0), 0u) << out.err;
  EXPECT_EQ(project_file(), kProject);

  // Credentials the user wrote into the URL reach the server, but no printed
  // line shows them.
  std::string url = repo_url();
  url.insert(url.find("://") + 3, std::string(kGitUser) + ":" + kGitToken + "@");
  // With the variable empty, the credentials in the URL are the only ones the clone can use.
  bin_.setenv("VELMORA_GIT_TOKEN", "");
  out = run({"--verbose", "add", url, "--git-ref", "main", "--git-path", "crds"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err.find(kGitToken), std::string::npos) << out.err;
  EXPECT_EQ(out.out.find(kGitToken), std::string::npos) << out.out;
  // Shows that verbose logging was really on; otherwise the missing token above would prove
  // little.
  EXPECT_NE(out.err.find("Adding dependency"), std::string::npos) << out.err;
  // The title is the one from the URL without credentials, so the progress line shows the address
  // with that part removed.
  EXPECT_NE(out.err.find("✓ " + title + "\n"), std::string::npos) << out.err;
  EXPECT_NE(project_file().find("repository: " + url), std::string::npos) << project_file();
}

TEST_F(Dependency, UpdateCacheRefreshesEveryDependencyWithTheGitToken) {
  // The three entries cover a package, a git repository and a single CRD file. The package
  // constraint >=v1.0.0 is written by hand and has to resolve to v1.2.0.
  write(project_ / "velmora-project.yaml",
        std::string(kProject) + "  dependencies:\n  - type: vpkg\n    vpkg:\n"
        "      apiVersion: pkg.velmora.io/v1\n      kind: Provider\n      package: " +
            package() + "\n      version: '>=v1.0.0'\n  - type: crd\n    git:\n"
            "      repository: " + repo_url() + "\n      ref: main\n      path: crds\n"
            "  - type: crd\n    http:\n      url: " + gadget_url() + "\n");
  const std::string file = project_file();
  const std::set<std::string> titles{"Updating dependency " + package() + ":>=v1.0.0",
                                     "Updating dependency " + repo_url() + " (main) at crds",
                                     "Updating dependency " + gadget_url()};
  // The lines are compared without regard to order, because the dependencies may finish in any
  // order. A multiset still notices a line that was printed twice.
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };

  // Without the token the clone is refused; the others still finish.
  Outcome out = run({"update-cache"});
  EXPECT_EQ(out.status, 1);
  auto seen = lines(out.err);
  // Each dependency is announced once even though the git one fails, so one refusal does not keep
  // the others from being tried.
  for (const auto& t : titles) EXPECT_EQ(seen.count(t + "..."), 1u) << t << "\n" << out.err;
  EXPECT_EQ(seen.count("✗ Updating dependency " + repo_url() + " (main) at crds"), 1u) << out.err;

  // A wrong user name with the right token is refused too.
  bin_.setenv("VELMORA_GIT_TOKEN", kGitToken);
  // The server checks the user name as well as the token, which shows that --git-username reaches
  // it.
  out = run({"update-cache", "--git-username", "someone"});
  EXPECT_EQ(out.status, 1) << out.err;

  // The token with the default user name.
  out = run({"update-cache"});
  ASSERT_EQ(out.status, 0) << out.err;
  std::multiset<std::string> want;
  for (const auto& t : titles) want.insert({t + "...", "✓ " + t});
  // Compares the whole of standard error: one start line and one success line for each dependency,
  // and nothing else.
  EXPECT_EQ(lines(out.err), want) << out.err;
  EXPECT_EQ(out.err.find(kGitToken), std::string::npos);
  const std::string l = lock();
  // The lock file's keys put the kind of source before the full address. For a package the key
  // holds the resolved version, not the constraint; for git the path within the repository follows
  // the URL.
  EXPECT_NE(l.find("\"vpkg://" + package() + ":v1.2.0\""), std::string::npos) << l;
  EXPECT_NE(l.find("\"git://" + repo_url() + "/crds\""), std::string::npos) << l;
  EXPECT_NE(l.find("\"http://" + gadget_url() + "\""), std::string::npos) << l;
  EXPECT_FALSE(files_below(project_ / "schemas/json").empty());
  // update-cache leaves the project file as it is.
  EXPECT_EQ(project_file(), file);
}

TEST_F(Dependency, AddUsesTheProjectFileItIsGiven) {
  const sfs::path sub = project_ / "sub";
  write(sub / "velmora-project.yaml", kProject);
  // The binary is called directly, because the run helper would append the project file of the
  // outer directory.
  Outcome out = bin_.run({"dependency", "add", gadget_url(), "-f", (sub / "velmora-project.yaml").string()});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(read(sub / "velmora-project.yaml").find("url: " + gadget_url()), std::string::npos);
  // Schemas are created beside the project file that was given, and the outer project stays as it
  // was.
  EXPECT_TRUE(sfs::exists(sub / "schemas/.lock.json"));
  EXPECT_EQ(project_file(), kProject);
}

TEST_F(Dependency, CleanCacheRemovesSchemasAndPackagesButNothingElse) {
  ASSERT_EQ(run({"add", package() + ":v1.0.0"}).status, 0);
  // Makes sure there is a cached package, since the checks on keeping and removing it would
  // otherwise pass without testing anything.
  ASSERT_EQ(files_below(cache_).size(), 1u);

  Outcome out = run({"clean-cache", "--keep-packages"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Schema cache cleaned\n");
  // Cleaning removes the schema directory itself, not only its content; the package survives
  // because of the flag.
  EXPECT_FALSE(sfs::exists(project_ / "schemas"));
  EXPECT_EQ(files_below(cache_).size(), 1u);

  out = run({"clean-cache"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Schema cache cleaned\n");
  // Here too the directory goes along with the files in it.
  EXPECT_FALSE(sfs::exists(cache_));
  EXPECT_TRUE(sfs::exists(project_ / "velmora-project.yaml"));

  // A cache directory that holds other files, or the home directory, stays.
  write(cache_ / "notes.txt", "mine\n");
  // A single unknown file is enough for the refusal. The whole cache then stays, and the success
  // line is not printed.
  out = run({"clean-cache"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "velmora: error: cannot remove vpkg cache at " + cache_.string() +
                         ": refusing to remove " + cache_.string() +
                         ", which holds notes.txt besides package cache entries\n");
  EXPECT_EQ(out.out, "");
  // The home directory is refused by its path, whatever it holds.
  out = run({"clean-cache", "--cache-dir", bin_.home()});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("refusing to remove the home directory or one of its ancestors"),
            std::string::npos)
      << out.err;
  EXPECT_TRUE(sfs::exists(cache_ / "notes.txt"));
  EXPECT_TRUE(sfs::exists(bin_.home()));
}

// Refused before any source is fetched or generator started: no peer is
// needed, and the case runs beside the others, not under the daemon's lock.
TEST(DependencyCommandLine, Mistakes) {
  const test::TempDir work("velmora-dependency-mistakes");
  const sfs::path project = sfs::path(work.path) / "project";
  write(project / "velmora-project.yaml", kProjectText);
  Binary bin;
  bin.setenv("XDG_CACHE_HOME", "");
  bin.setenv("VELMORA_VPKG_CACHE", (sfs::path(work.path) / "cache").string());
  bin.setenv("DOCKER_HOST", "unix://" + work.path + "/absent.sock");  // never the machine's daemon
  // Works like the fixture's helper of the same name, for this test's own project and without the
  // suite's servers.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "dependency");
    args.insert(args.end(), {"-f", (project / "velmora-project.yaml").string()});
    return bin.run(args);
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"add", "k8s:"}, 1, "velmora: error: k8s version is required (e.g., k8s:v1.33.0)\n"},
      {{"add", "--api-only", "k8s:v1.33.0"}, 1,
       "velmora: error: --api-only is only valid for vpkg dependencies\n"},
      {{"add", "http://127.0.0.1:1/crds/gadgets.yaml", "--api-only"}, 1,
       "velmora: error: --api-only is only valid for vpkg dependencies\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Outcome out = run(c.args);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.err, c.err);
  }
  // The shared helper would add the existing project file, so this case calls the binary itself
  // with a path that does not exist.
  Outcome missing = bin.run({"dependency", "add", "k8s:v1.33.0", "-f",
                             (sfs::path(work.path) / "none/velmora-project.yaml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("velmora: error: failed to read project file")) << missing.err;
  // A missing argument is found while the command line is parsed and gives status 80; the mistakes
  // above are found after parsing and give 1.
  EXPECT_EQ(run({"add"}).status, 80);
  // None of the mistakes may leave a trace in the project file.
  EXPECT_EQ(read(project / "velmora-project.yaml"), kProjectText);
}

// The progress of update-cache in a real terminal: a detached tmux session on
// a socket of the test's own, without any user configuration.
TEST_F(Dependency, UpdateCacheAnimatesInATerminal) {
  if (proc::find_program("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  write(project_ / "velmora-project.yaml",
        std::string(kProject) + "  dependencies:\n  - type: crd\n    http:\n      url: " +
            gadget_url() + "\n  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n"
            "      kind: Provider\n      package: " + package() + "\n      version: v1.0.0\n");
  const sfs::path dir(work_.path);
  const std::string socket = (dir / "tmux.sock").string();
  // An empty configuration file is passed with -f, so tmux does not read the user's own.
  write(dir / "tmux.conf", "");
  // The script sets the environment itself, because the settings stored in bin_ apply only to runs
  // started through it. It prints the status once the command has ended, and the sleep keeps the
  // session open so that the screen can still be captured.
  write(dir / "run.sh",
        "cd '" + project_.string() + "' && env HOME='" + bin_.home() + "' XDG_CACHE_HOME= "
        "VELMORA_VPKG_CACHE='" + cache_.string() + "' DOCKER_HOST='" + daemon_->host() +
        "' DOCKER_CONFIG='" + bin_.home() + "/.docker' '" VELMORA_BINARY
        "' dependency update-cache\necho \"status=$?\"\nsleep 60\n");
  // The private socket keeps this server apart from a tmux session the user may have open.
  const std::string tmux = "tmux -S '" + socket + "' -f '" + (dir / "tmux.conf").string() + "'";
  ASSERT_EQ(std::system((tmux + " new-session -d -s t -x 120 -y 20 'bash " +
                         (dir / "run.sh").string() + "'")
                            .c_str()),
            0);
  std::string screen;
  // An upper limit for the whole run. If it passes, the loop ends and the checks below fail with
  // the last captured screen in their message.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string cap = (dir / "pane.txt").string();
    std::system((tmux + " capture-pane -p -t t > '" + cap + "'").c_str());
    screen = read(cap);
    // The script prints this text only after the command has ended, so the captured screen shows
    // the final state of the progress lines.
    if (screen.find("status=") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  // Ends the session, which would otherwise stay until its sleep is over. It comes before the
  // checks, so it happens whether they pass or not.
  std::system((tmux + " kill-server").c_str());
  EXPECT_NE(screen.find("status=0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("✓ Updating dependency " + gadget_url()), std::string::npos) << screen;
  EXPECT_NE(screen.find("✓ Updating dependency " + package() + ":v1.0.0"), std::string::npos)
      << screen;
  // The console form draws the steps in place: no plain "..." lines.
  EXPECT_EQ(screen.find("..."), std::string::npos) << screen;
}

}  // namespace
}  // namespace velmora::cmd::dependency
