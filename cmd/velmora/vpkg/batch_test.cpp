// vpkg batch run as a user runs it: base images in a Docker daemon the test
// starts, pushes to a docker-registry on 127.0.0.1, what was pushed read back
// by skopeo and by the registry client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/names.h"
#include "platform/docker/client.h"
#include "platform/http/curl.h"
#include "platform/io/io.h"
#include "platform/json/parse.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/remote/remote.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/proc/proc.h"
#include "platform/tar/tar.h"
#include "test/e2e/binary.h"
#include "test/peers/dockerd.h"
#include "test/peers/registry.h"

namespace velmora::cmd::vpkg {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Binary;
using e2e::Outcome;
using test::peers::Dockerd;
using test::peers::Registry;

// Makes the parent directories first, so tests can name a file in a tree that does not exist yet.
// An existing file is replaced.
void write(const sfs::path& p, const std::string& data) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

// The `name` is what tests look for in the package stream to see whose CRD files were picked.
std::string crd(const std::string& name) {
  return "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  "
         "name: " +
         name + "\n";
}

// The files of a layer, by name.
std::map<std::string, std::string> files_of(const oci::Layer& layer) {
  std::map<std::string, std::string> out;
  auto in = layer.uncompressed();
  EXPECT_TRUE(in) << in.error().text();
  if (!in) return out;
  tar::Reader tr(**in);
  while (true) {
    auto h = tr.next();
    EXPECT_TRUE(h) << h.error().text();
    // Stops at the end of the archive, which is an empty result, and also at an error, which has
    // already failed the test by then; the caller gets the files read so far.
    if (!h || !*h) break;
    // Reads at most 64 << 20 = 67108864 bytes (64 MiB) of one file.
    auto body = io::read_all(tr, 64 << 20);
    EXPECT_TRUE(body);
    out[(*h)->name] = body ? *body : "";
  }
  return out;
}

// Follows `path` through nested objects. A missing key, a step into something that is no object,
// or a value that is no string gives "<missing>", so a comparison fails with readable text and no
// null pointer is followed.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) at = at && at->is_object() ? at->find(key) : nullptr;
  return at && at->is_string() ? at->as_string() : "<missing>";
}

// The daemon and the registry are started once and shared by the whole suite, while each test gets
// a binary with a home directory of its own. What one test pushes therefore stays visible to the
// next, so tests that expect nothing to be pushed use repository names that no other test in the
// suite fills.
class Batch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = Dockerd::start();
    ASSERT_TRUE(d) << d.error().text();
    // Kept as bare static pointers that the suite owns: released here and deleted in
    // TearDownTestSuite, not at program exit.
    dockerd_ = std::move(*d).release();
    auto r = Registry::start();
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r).release();
    // The family base image of each architecture, with a label of its own.
    auto client = docker::new_client({.config = {.host = dockerd_->host()}});
    ASSERT_TRUE(client) << client.error().text();
    std::uint32_t seed = 7;
    for (const char* arch : {"amd64", "arm64"}) {
      // The seeds 7 and 8 give the two architectures different layers, which lets a later check
      // tell whose base an image was built on. Each base has two layers, so the layers added by
      // the command start at index 2.
      oci::ImagePtr base = oci::fixtures::random_image(4000, 2, seed++);
      auto config = oci::config_file(*base);
      ASSERT_TRUE(config);
      config->architecture = arch;
      config->os = "linux";
      config->config.labels["org.example.family"] = arch;
      base = *oci::mutate::config_file(base, *config);
      // The command appends "-" and the architecture to --family-base-image and looks for the tag
      // latest, so velmora.test/family finds velmora.test/family-amd64:latest.
      auto tag = oci::Reference::parse(std::string("velmora.test/family-") + arch + ":latest");
      ASSERT_TRUE(tag);
      std::string archive;
      io::StringWriter out(archive);
      ASSERT_TRUE(oci::tarball::write({{.image = base, .tags = {*tag}}}, out));
      auto loaded = (*client)->image_load(Ctx{}.with_timeout(60s), std::move(archive));
      ASSERT_TRUE(loaded) << loaded.error().text();
    }
  }
  // Also runs for BatchSettings, which inherits it and starts no daemon; deleting the null pointer
  // does nothing. Both are set to null again because the two suites share these statics and SetUp
  // takes null to mean that the start failed.
  static void TearDownTestSuite() {
    delete registry_;
    delete dockerd_;
    registry_ = nullptr;
    dockerd_ = nullptr;
  }

  // A provider family of two services, ec2 and s3, in the binary's home.
  void SetUp() override {
    ASSERT_NE(dockerd_, nullptr);
    set_up_family();
    bin_->setenv("DOCKER_HOST", dockerd_->host());
  }
  // Kept apart from SetUp so that BatchSettings can use the same family without a daemon.
  void set_up_family() {
    ASSERT_NE(registry_, nullptr);
    bin_ = std::make_unique<Binary>();
    root_ = bin_->home();
    // `with` prints its block only when the variable has a value, so the extra and other lines
    // show whether Extra and Other reached the template. Name and Service are printed in every
    // case.
    write(root_ / "package/velmora.yaml.tmpl",
          "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: {{ .Name }}\n"
          "  annotations:\n    service: {{ .Service }}\n{{- with .Extra }}\n    extra: {{ . }}\n"
          "{{- end }}{{- with .Other }}\n    other: {{ . }}\n{{- end }}\n---\n");
    for (const char* s : {"ec2", "s3"}) {
      const std::string service = s;
      // The file name begins with the service because CRD files are picked by that prefix; the
      // name inside the file then tells which ones were taken.
      write(root_ / "package/crds" / (service + ".aws.example.org_things.yaml"),
            crd("things." + service + ".aws.example.org"));
      write(root_ / "examples" / service / "thing.yaml",
            "apiVersion: " + service + ".aws.example.org/v1\nkind: Thing\n");
      for (const char* p : {"linux_amd64", "linux_arm64"}) {
        // The text names both service and platform, so a binary put into the wrong image shows up
        // when its layer is read back.
        write(root_ / "bin" / p / service, "binary of " + service + " for " + p);
      }
    }
  }

  // The flags every run gives, then `extra`.
  Outcome batch(const std::vector<std::string>& extra, std::string url_format = "") {
    if (url_format.empty()) url_format = registry_->host() + "/velmora/%s:v1.0.0";
    std::vector<std::string> args{"vpkg",
                                  "batch",
                                  "--family-base-image=velmora.test/family",
                                  "--provider-name=provider-aws",
                                  "--family-package-url-format=" + url_format,
                                  "-p",
                                  (root_ / "bin").string()};
    // Appended last so that a flag given again in `extra` wins over the one above, as the case
    // with --family-base-image=velmora.test/none needs.
    args.insert(args.end(), extra.begin(), extra.end());
    return bin_->run(args);
  }

  std::unique_ptr<Binary> bin_;
  sfs::path root_;
  static Dockerd* dockerd_;
  static Registry* registry_;
};
Dockerd* Batch::dockerd_ = nullptr;
Registry* Batch::registry_ = nullptr;

// Settings refused before any task reads a base image: a registry but no
// daemon, so these run beside the other tests, not under the daemon's lock.
class BatchSettings : public Batch {
 protected:
  // Hides the function of the same name in Batch, so this suite starts the registry alone and
  // dockerd_ stays null.
  static void SetUpTestSuite() {
    auto r = Registry::start();
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r).release();
  }
  void SetUp() override {
    set_up_family();
    bin_->setenv("DOCKER_HOST", "unix://" + root_.string() + "/absent.sock");  // never the machine's daemon
  }
};

// The registry client over the test registry.
struct Pulled {
  // options() hands out the bare pointer, so a Pulled has to outlive the requests made with those
  // options.
  std::unique_ptr<http::Transport> transport = *http::new_curl_transport({});
  oci::remote::Options options() { return {.transport = transport.get()}; }
  // Returns null after recording a failure; callers check for it before they use the image.
  oci::ImagePtr image(const std::string& ref) {
    auto r = oci::Reference::parse(ref);
    EXPECT_TRUE(r) << ref;
    auto img = oci::remote::image(Ctx{}.with_timeout(60s), *r, options());
    EXPECT_TRUE(img) << ref << ": " << img.error().text();
    return img ? *img : nullptr;
  }
  // Gives the manifest as JSON and not as an image, so that tests can look at the media type, the
  // index entries and the layer annotations directly.
  json::Value raw(const std::string& ref) {
    auto r = oci::Reference::parse(ref);
    auto m = oci::remote::get_manifest(Ctx{}.with_timeout(60s), *r, options());
    EXPECT_TRUE(m) << ref << ": " << m.error().text();
    return m ? *json::parse(m->bytes) : json::Value{};
  }
};

// Two services on the two default platforms. The test goes from the pushed tag to its index, from
// there to each platform's image and its layers, and at the end compares the stored files with
// what the registry holds.
TEST_F(Batch, PushesEveryServiceAsAnIndexOfItsPlatformImagesAndStoresThoseAsked) {
  // The command does not create the platform directories under --output-dir, so they are made
  // here.
  for (const char* p : {"linux_amd64", "linux_arm64"}) sfs::create_directories(root_ / "out" / p);
  Outcome run =
      batch({"--smaller-providers=ec2,s3", "--concurrency=2", "--template-var=Extra=hello",
             "--store-packages=s3", "-o", (root_ / "out").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // A run that succeeds without --verbose prints nothing on either stream.
  EXPECT_EQ(run.out + run.err, "");

  Pulled reg;
  for (const std::string service : {"ec2", "s3"}) {
    SCOPED_TRACE(service);
    const std::string ref = registry_->host() + "/velmora/provider-aws-" + service + ":v1.0.0";
    json::Value index = reg.raw(ref);
    EXPECT_EQ(text_at(index, {"mediaType"}), "application/vnd.oci.image.index.v1+json");
    const json::Array& entries = index.find("manifests")->as_array();
    ASSERT_EQ(entries.size(), 2u);
    std::vector<std::vector<oci::LayerPtr>> layers;
    for (std::size_t i = 0; i < 2; ++i) {
      // The entries come in the order of the default --platform value, amd64 before arm64.
      const std::string arch = i == 0 ? "amd64" : "arm64";
      EXPECT_EQ(text_at(entries[i], {"platform", "architecture"}), arch);
      EXPECT_EQ(text_at(entries[i], {"platform", "os"}), "linux");
      // The tag leads to the index only, so a platform image is fetched by the digest its entry
      // gives, from the same repository.
      const std::string child = registry_->host() + "/velmora/provider-aws-" + service + "@" +
                                text_at(entries[i], {"digest"});
      oci::ImagePtr img = reg.image(child);
      ASSERT_NE(img, nullptr);
      ASSERT_TRUE(oci::fixtures::check_image(*img));
      layers.push_back(*img->layers());
      // Two base layers, the package and examples layers, the binary last.
      ASSERT_EQ(layers.back().size(), 5u);
      json::Value manifest = reg.raw(child);
      const json::Array& descs = manifest.find("layers")->as_array();
      // Only the package layer (2) and the examples layer (3) carry an annotation; neither the
      // base layers nor the binary layer do.
      EXPECT_EQ(descs[0].find("annotations"), nullptr);
      EXPECT_EQ(text_at(descs[2], {"annotations", "io.velmora.vpkg"}), "base");
      EXPECT_EQ(text_at(descs[3], {"annotations", "io.velmora.vpkg"}), "tarnwick");
      EXPECT_EQ(descs[4].find("annotations"), nullptr);
      EXPECT_EQ(files_of(*layers.back()[4]),
                (std::map<std::string, std::string>{
                    {"/usr/local/bin/provider", "binary of " + service + " for linux_" + arch}}));
      auto config = oci::config_file(*img);
      EXPECT_EQ(config->architecture, arch);
      const std::string* family = config->config.labels.find("org.example.family");
      EXPECT_EQ(family ? *family : "", arch);  // the base's own labels stay
      // The mark is found under a key that label() builds from the layer's digest, and its value
      // is the same word as the annotation of that layer.
      const std::string* mark =
          config->config.labels.find(velmora::vpkg::label(layers.back()[2]->digest()->to_string()));
      EXPECT_EQ(mark ? *mark : "", "base");
    }
    // The package and examples layers are the very same on both platforms.
    EXPECT_EQ(*layers[0][2]->digest(), *layers[1][2]->digest());
    EXPECT_EQ(*layers[0][3]->digest(), *layers[1][3]->digest());
    // The bases were made from different seeds, so equal first layers would mean that one platform
    // was built on the other's base.
    EXPECT_NE(*layers[0][0]->digest(), *layers[1][0]->digest());

    // Reading the first platform is enough, since the digests of layers 2 and 3 were just shown to
    // be equal on both.
    auto stream = files_of(*layers[0][2]).at("package.yaml");
    EXPECT_NE(stream.find("name: provider-aws-" + service + "\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("extra: hello\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("name: things." + service + ".aws.example.org\n"), std::string::npos);
    // Both CRD files lie in the same directory, so the other service's name must be absent if the
    // prefix picks correctly.
    const std::string other = service == "ec2" ? "s3" : "ec2";
    EXPECT_EQ(stream.find("things." + other + "."), std::string::npos) << stream;
    EXPECT_EQ(files_of(*layers[0][3]).at(".tw/examples.yaml"),
              "apiVersion: " + service + ".aws.example.org/v1\nkind: Thing\n\n...\n\n---\n");
  }

  // Only s3 is stored, once per platform, as what was pushed before its layers were annotated.
  std::set<std::string> stored;
  for (const auto& e : sfs::recursive_directory_iterator(root_ / "out")) {
    if (e.is_regular_file()) stored.insert(sfs::relative(e.path(), root_ / "out").string());
  }
  // A file is named after the repository and the tag, provider-aws-s3 and v1.0.0, inside the
  // directory of its platform.
  EXPECT_EQ(stored, (std::set<std::string>{"linux_amd64/provider-aws-s3-v1.0.0.vpkg",
                                           "linux_arm64/provider-aws-s3-v1.0.0.vpkg"}));
  auto file = oci::tarball::image(
      io::file_opener((root_ / "out/linux_arm64/provider-aws-s3-v1.0.0.vpkg").string()));
  ASSERT_TRUE(file) << file.error().text();
  // Annotating the stored image again has to give the very digest of index entry 1, the arm64
  // image. Equal digests mean equal manifests, so the annotations are all that sets the file apart
  // from what was pushed.
  auto annotated = velmora::vpkg::annotate_layers(*file);
  ASSERT_TRUE(annotated);
  json::Value index = reg.raw(registry_->host() + "/velmora/provider-aws-s3:v1.0.0");
  EXPECT_EQ(text_at(index.find("manifests")->as_array()[1], {"digest"}),
            oci::manifest_digest(**annotated)->to_string());
}

// A newline at the end of the text adds no empty last line, so the number of lines can be checked
// exactly and back() is the last real line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The log lines of a --verbose run at `level`, without their time stamps.
std::vector<std::string> logged(const std::string& err, const std::string& level) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(err)) {
    auto tab = line.find('\t');
    // A log line reads time, tab, level, tab, message. For INFO the comparison covers 4 + 2 = 6
    // characters from the first tab, and the message starts right behind them. Lines of other
    // levels or without a tab are skipped.
    if (tab != std::string::npos && line.compare(tab, level.size() + 2, "\t" + level + "\t") == 0) {
      out.push_back(line.substr(tab + level.size() + 2));
    }
  }
  return out;
}

// The prefix has 16 characters: 8 for "velmora:", a blank, 6 for "error:" and another blank.
// Continuation lines are indented by as much.
const std::string kIndent(16, ' ');  // under "velmora: error: "

// Three services run in one batch: gcs has no binary, sql has a broken CRD file, and ec2 is
// complete. The command must exit with 1 and name both failures, yet still push ec2.
TEST_F(Batch, EveryFailedMemberIsReportedWhileTheOthersGoOn) {
  write(root_ / "package/crds/sql.aws.example.org_bad.yaml", "kind: [\n");
  // sql gets its binaries so that it passes the step at which gcs fails and only stops when its
  // package is parsed.
  for (const char* p : {"linux_amd64", "linux_arm64"}) write(root_ / "bin" / p / "sql", "sql");
  Outcome run = batch({"--smaller-providers=gcs,ec2,sql", "--concurrency=1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  std::vector<std::string> lines = lines_of(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(lines[0], "velmora: error: processing of at least one smaller provider has failed: ");
  // The later failure comes first and ends with the separator before the earlier one.
  EXPECT_EQ(lines[1].substr(lines[1].size() - 2), ": ") << lines[1];
  // Which service fails first is not fixed even with --concurrency=1, so the two messages go into
  // a set after the separator is cut off the first one.
  std::set<std::string> failures{lines[1].substr(0, lines[1].size() - 2), lines[2]};
  const std::string missing = (root_ / "bin/linux_amd64/gcs").string();
  // The system's own wording for a missing file is taken from a read of the same path, so the
  // expected text is not tied to one platform's message.
  const std::string why = fs::new_os_filesystem()->read_file(missing).error().text();
  const std::string sql = kIndent +
                          "failed to process smaller provider package for \"sql\": failed to "
                          "build smaller provider package: sql: failed to parse package: ";
  ASSERT_EQ(failures.count(kIndent +
                           "failed to process smaller provider package for \"gcs\": "
                           "failed to read \"gcs\" provider binary for linux_amd64 "
                           "platform from path: " +
                           missing + ": " + why),
            1u)
      << run.err;
  failures.erase(failures.begin()->starts_with(sql) ? failures.begin()
                                                    : std::next(failures.begin()));
  EXPECT_TRUE(failures.begin()->starts_with(
      kIndent + "failed to process smaller provider package for \"gcs\""))
      << run.err;

  Pulled reg;
  json::Value ec2 = reg.raw(registry_->host() + "/velmora/provider-aws-ec2:v1.0.0");
  EXPECT_EQ(ec2.find("manifests")->as_array().size(), 2u);
  for (const char* failed : {"gcs", "sql"}) {
    // Looks into the registry's storage on disk: a repository directory that does not exist means
    // that nothing was pushed under that name.
    EXPECT_FALSE(sfs::exists(registry_->storage() +
                             "/docker/registry/v2/repositories/velmora/provider-aws-" + failed));
  }
}

TEST_F(Batch, PushesAreRetriedAndEveryAttemptLogged) {
  auto port = test::peers::free_port();  // nothing listens there
  ASSERT_TRUE(port);
  const std::string ref = "127.0.0.1:" + std::to_string(*port) + "/velmora/provider-aws-ec2:v1";
  // 0 covers the case in which the first attempt is also the last; 1 covers one retry.
  for (unsigned retries : {0u, 1u}) {
    SCOPED_TRACE(retries);
    Outcome run =
        batch({"--verbose", "--smaller-providers=ec2", "--push-retry=" + std::to_string(retries)},
              "127.0.0.1:" + std::to_string(*port) + "/velmora/%s:v1");
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> info = logged(run.err, "INFO");
    // Two lines per attempt, one before and one after it, and a closing line for the service: 3
    // lines without retries, 2 * 2 + 1 = 5 with one.
    ASSERT_EQ(info.size(), 2 * (retries + 1) + 1) << run.err;
    // Cut off after "linux_a" because either platform's push may be the one that reports, and
    // amd64 and arm64 both begin that way.
    const std::string cause = "failed to push package file ec2-linux_a";
    std::vector<std::string> want_prefix;
    for (unsigned attempt = 0; attempt <= retries; ++attempt) {
      // The first attempt has no count; the second ends in " Retry count: 1".
      want_prefix.push_back("Pushing vpkg to " + ref + "." +
                            (attempt ? " Retry count: " + std::to_string(attempt) : ""));
      // Every attempt but the last announces a retry. The last gives the total, which for one
      // retry is 2 attempts.
      want_prefix.push_back(attempt < retries
                                ? "Failed to push vpkg to " + ref + ". Will retry...: " + cause
                                : "Failed to push vpkg to " + ref + ". Total number of attempts: " +
                                      std::to_string(retries + 1) + ". Last error: " + cause);
    }
    want_prefix.push_back(
        "Publishing of smaller provider package has failed for service\t{\"service\": \"ec2\", "
        "\"error\": \"failed to push smaller provider package: ec2: " +
        cause);
    for (std::size_t i = 0; i < info.size(); ++i) {
      // Compared only up to the expected text, as the rest of the network error varies.
      EXPECT_EQ(info[i].substr(0, want_prefix[i].size()), want_prefix[i]) << info[i];
    }
    const std::string last = lines_of(run.err).back();
    EXPECT_TRUE(last.starts_with(kIndent +
                                 "failed to process smaller provider package for \"ec2\": "
                                 "failed to push smaller provider package: ec2: " +
                                 cause))
        << run.err;
  }
}

// Settings that can be judged without a base image. The daemon address leads nowhere, so a case
// that went on to read an image would end in a different error and fail the comparison.
TEST_F(BatchSettings, BadSettingsFailBeforeAnyTask) {
  const std::string nested_map =
      "invalid service metadata: value is a nested mapping or object; allowed YAML value types "
      "are string, number, boolean, null, and lists of those. Flatten nested data or serialize it "
      "(for example to a string) before adding it to metadata YAML.";
  const std::string nested_list =
      "invalid service metadata: lists cannot contain nested lists; allowed YAML value types are "
      "string, number, boolean, null, and flat lists of those scalars. Flatten nested list "
      "structure or serialize it (for example to a string) before adding it to metadata YAML.";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string metadata;  // written as the --service-metadata file when set
    std::string err;       // the whole standard error, or its start when `prefix`
    bool prefix = false;
  };
  // Only the malformed file is compared by its start, because the YAML parser adds its own text;
  // the others must match the whole output, which also shows that nothing else was reported.
  const Case cases[] = {
      {"platform without _",
       {"--platform=linux-amd64"},
       "",
       "velmora: error: failed to parse platform name. Expected syntax is <OS>_<arch>: "
       "linux-amd64\n"},
      {"nested map",
       {},
       "ec2:\n  name: x\n  tags:\n    a: b\n",
       "velmora: error: invalid service metadata (service \"ec2\"): variable \"tags\": " +
           nested_map + "\n"},
      {"list in a list",
       {},
       "ec2:\n  zones: [[a, b]]\n",
       "velmora: error: invalid service metadata (service \"ec2\"): variable \"zones\": " +
           nested_list + "\n"},
      {"map in a list",
       {},
       "ec2:\n  zones: [a, {b: c}]\n",
       "velmora: error: invalid service metadata (service \"ec2\"): variable \"zones\": " +
           nested_map + "\n"},
      {"malformed YAML",
       {},
       "ec2: [\n",
       "velmora: error: failed to load service metadata file; check the file path and YAML syntax: "
       "error converting YAML to JSON: yaml: ",
       true},
      {"a provider that is no map",
       {},
       "ec2: text\n",
       "velmora: error: failed to load service metadata file; check the file path and YAML syntax: "
       "json: cannot unmarshal string into Go value of type map[string]interface {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // The metadata cases name only ec2. s3 would be fine by itself, so a single error and no push
    // at all show that the whole run was refused.
    args.push_back("--smaller-providers=ec2,s3");
    if (!c.metadata.empty()) {
      write(root_ / "metadata.yaml", c.metadata);
      args.push_back("--service-metadata=" + (root_ / "metadata.yaml").string());
    }
    // Every case pushes under bad/, a name used for nothing else here, so one look at the storage
    // after the loop covers the whole table.
    Outcome run = batch(args, registry_->host() + "/bad/%s:v1");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(c.prefix ? run.err.substr(0, c.err.size()) : run.err, c.err) << run.err;
  }
  EXPECT_FALSE(sfs::exists(registry_->storage() + "/docker/registry/v2/repositories/bad"));
}

// Settings found wrong once the first base image was read from the daemon.
TEST_F(Batch, SettingsRefusedAfterTheFirstBaseImageFailBeforeAnyTask) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // the whole standard error, or its start when `prefix`
    bool prefix = false;
  };
  // linux_amd64 comes first and is valid, so its base image is read before linux_arm64_v8 is
  // refused; that is why this case needs the daemon. In the second case velmora.test/none becomes
  // velmora.test/none-amd64:latest, which was never loaded.
  const Case cases[] = {
      {"platform with two _",
       {"--platform=linux_amd64,linux_arm64_v8"},
       "velmora: error: failed to parse platform name. Expected syntax is <OS>_<arch>: "
       "linux_arm64_v8\n"},
      {"no base image",
       {"--family-base-image=velmora.test/none"},
       "velmora: error: reading image velmora.test/none-amd64:latest from the Docker daemon: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--smaller-providers=ec2,s3");
    Outcome run = batch(args, registry_->host() + "/bad/%s:v1");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(c.prefix ? run.err.substr(0, c.err.size()) : run.err, c.err) << run.err;
  }
  EXPECT_FALSE(sfs::exists(registry_->storage() + "/docker/registry/v2/repositories/bad"));
}

// Where each service's parts come from, and the names it gets.
TEST_F(Batch, OverridesSuffixesAndTemplateVariablesDecideNamesAndContents) {
  // ec2 sets its own Name and Extra. s3 sets Other, which the --template-var below has to beat.
  // The key none shows that a provider with a null value is accepted.
  write(root_ / "metadata.yaml",
        "ec2:\n  Name: renamed-ec2\n  Extra: from-file\ns3:\n  Other: file\nnone: null\n");
  // Stands in for --provider-name-suffix-for-push, which can be read from this variable.
  bin_->setenv("PROVIDER_NAME_SUFFIX_FOR_PUSH", "dev");
  // Both directories exist although only linux_arm64 is built. The check at the end then shows
  // that no amd64 file was written because none was asked for, not because its directory was
  // missing.
  for (const char* p : {"linux_amd64", "linux_arm64"}) sfs::create_directories(root_ / "out" / p);
  Outcome run = batch({"--smaller-providers=ec2,s3", "--platform=linux_arm64",
                       "--service-metadata=" + (root_ / "metadata.yaml").string(),
                       "--template-var=Other=flag", "--examples-group-override=s3=*",
                       "--crd-group-override=ec2=*", "--package-repo-override=s3=custom-s3",
                       "--store-packages=ec2,s3", "-o", (root_ / "out").string()});
  ASSERT_EQ(run.status, 0) << run.err;

  struct Want {
    std::string service, file, pushed_repo, name, extra;
    std::vector<std::string> crds, examples;
  };
  // ec2 is renamed inside its metadata only: its file keeps provider-aws-ec2 and its repository
  // gets the suffix before the service. For s3 the override custom-s3 sets the package name and,
  // with -dev behind it, the repository, but not the file name. "*" gives ec2 both CRDs and s3
  // both examples.
  const Want wants[] = {
      {"ec2",
       "provider-aws-ec2-v1.0.0.vpkg",
       "velmora/provider-aws-dev-ec2",
       "renamed-ec2",
       "from-file",
       {"ec2", "s3"},
       {"ec2"}},
      {"s3",
       "provider-aws-s3-v1.0.0.vpkg",
       "velmora/custom-s3-dev",
       "custom-s3",
       "",
       {"s3"},
       {"ec2", "s3"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.service);
    auto image =
        oci::tarball::image(io::file_opener((root_ / "out/linux_arm64" / w.file).string()));
    ASSERT_TRUE(image) << image.error().text();
    auto layers = *(*image)->layers();
    ASSERT_EQ(layers.size(), 5u);
    const std::string stream = files_of(*layers[2]).at("package.yaml");
    EXPECT_NE(stream.find("  name: " + w.name + "\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("    service: " + w.service + "\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("    other: flag\n"), std::string::npos) << stream;  // the flag wins
    EXPECT_EQ(stream.find("    extra: "),
              w.extra.empty() ? std::string::npos : stream.find("    extra: " + w.extra + "\n"));
    for (const char* s : {"ec2", "s3"}) {
      // Checks both directions for each service: the wanted CRDs and examples must be there and
      // the others must not, so a "*" that leaked to the other service would fail.
      const bool want_crd = std::find(w.crds.begin(), w.crds.end(), s) != w.crds.end();
      EXPECT_EQ(stream.find(std::string("things.") + s + ".") != std::string::npos, want_crd) << s;
      const std::string examples = files_of(*layers[3]).at(".tw/examples.yaml");
      const bool want_example =
          std::find(w.examples.begin(), w.examples.end(), s) != w.examples.end();
      EXPECT_EQ(examples.find(std::string("apiVersion: ") + s + ".") != std::string::npos,
                want_example)
          << s;
    }
    // One platform: the plain image under the suffixed repository.
    Pulled reg;
    json::Value manifest = reg.raw(registry_->host() + "/" + w.pushed_repo + ":v1.0.0");
    EXPECT_EQ(text_at(manifest, {"mediaType"}),
              "application/vnd.docker.distribution.manifest.v2+json");
  }
  EXPECT_FALSE(sfs::exists(root_ / "out/linux_amd64/provider-aws-ec2-v1.0.0.vpkg"));
}

// The first run lacks the directory of one platform and must fail for the service; the second
// repeats it with the directory in place and must succeed.
TEST_F(Batch, BuildOnlyStoresAndPushesNothingAndAMissingStoreDirectoryFailsTheService) {
  sfs::create_directories(root_ / "out/linux_amd64");  // linux_arm64 is missing
  Outcome run = batch({"--build-only", "--smaller-providers=ec2", "--store-packages=ec2", "-o",
                       (root_ / "out").string()},
                      registry_->host() + "/build-only/%s:v3");
  EXPECT_EQ(run.status, 1);
  // Repository and tag come from the URL format even when nothing is pushed, hence the v3 in the
  // file name.
  const std::string path = (root_ / "out/linux_arm64/provider-aws-ec2-v3.vpkg").string();
  const std::string want =
      "velmora: error: processing of at least one smaller provider has failed: \n" + kIndent +
      "failed to process smaller provider package for \"ec2\": "
      "failed to open package file for writing: " +
      path + ": ";
  EXPECT_EQ(run.err.substr(0, want.size()), want) << run.err;
  // The first platform's file was written whole, and nothing else is left.
  std::vector<std::string> left;
  for (const auto& e : sfs::recursive_directory_iterator(root_ / "out")) {
    left.push_back(sfs::relative(e.path(), root_ / "out").string());
  }
  std::sort(left.begin(), left.end());
  // The listing includes directories, so it also shows that the command did not create the missing
  // linux_arm64 directory.
  EXPECT_EQ(left,
            (std::vector<std::string>{"linux_amd64", "linux_amd64/provider-aws-ec2-v3.vpkg"}));
  auto stored = oci::tarball::image(
      io::file_opener((root_ / "out/linux_amd64/provider-aws-ec2-v3.vpkg").string()));
  ASSERT_TRUE(stored) << stored.error().text();
  // Existence alone would not show that the file is complete, so the stored image is read and
  // checked as well.
  EXPECT_TRUE(oci::fixtures::check_image(**stored));

  sfs::create_directories(root_ / "out/linux_arm64");
  // The amd64 file of the failed run is still there, so this run also shows that an existing
  // package file does not stop a new one.
  run = batch({"--build-only", "--smaller-providers=ec2", "--store-packages=ec2", "-o",
               (root_ / "out").string()},
              registry_->host() + "/build-only/%s:v3");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(sfs::exists(path));
  // Looks at the registry after both runs, so neither the failed nor the successful one may have
  // pushed.
  EXPECT_FALSE(sfs::exists(registry_->storage() + "/docker/registry/v2/repositories/build-only"));
}

}  // namespace
}  // namespace velmora::cmd::vpkg
