// vpkg push run as a user runs it, against docker-registry processes started on
// 127.0.0.1 (plain HTTP, and TLS with htpasswd basic authentication), with
// skopeo as the independent reader of what was pushed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/vpkg/builder.h"
#include "platform/io/io.h"
#include "platform/json/parse.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/proc/proc.h"
#include "platform/tar/tar.h"
#include "test/e2e/binary.h"
#include "test/peers/registry.h"

namespace velmora::cmd::vpkg {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Binary;
using e2e::Outcome;
using test::peers::Registry;

// Missing parent directories are made first, because opening the stream does not create them. An
// existing file is replaced, which login relies on to change passwords.
void write(const sfs::path& p, const std::string& data) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

// Encodes the user and password pair for the Docker configuration, and gives the form of that pair
// which the credentials test searches for in the output.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 0x7f from being sign-extended into the other positions. For
    // "Man", v is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    const unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  // The loop leaves zero, one or two bytes. One byte fills two characters and takes two pads: "M"
  // becomes "TQ==". With nothing left, neither branch runs.
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63]} + "==";
  } else if (i + 2 == in.size()) {
    // Two bytes fill three characters and take one pad: "Ma" becomes "TWE=". The shift by 18 needs
    // no mask because v stays below 2^24.
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out +=
        std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]} + "=";
  }
  return out;
}

// Builds and runs skopeo command lines. An empty cert_dir selects plain HTTP, and creds is then
// ignored; otherwise both are passed.
struct Skopeo {
  // How the registry is reached: plain HTTP, or TLS with a CA directory and credentials.
  std::string cert_dir, creds;
  Result<proc::Output> run(const std::string& verb, std::vector<std::string> args) const {
    // copy names its source's settings with a prefix.
    const std::string p = verb == "copy" ? "--src-" : "--";
    // The connection options go between the verb and the caller's arguments, so callers name just
    // the image and any options special to the verb.
    std::vector<std::string> all{verb};
    if (cert_dir.empty()) {
      all.push_back(p + "tls-verify=false");
    } else {
      all.insert(all.end(), {p + "cert-dir", cert_dir, p + "creds", creds});
    }
    all.insert(all.end(), args.begin(), args.end());
    // The time limit keeps a registry that stops answering from hanging the test run.
    auto out = proc::new_os_runner()->run(Ctx{}.with_timeout(120s),
                                          {.program = "skopeo", .args = std::move(all)});
    return out;
  }
  // The manifest bytes `ref` names, parsed.
  json::Value raw(const std::string& ref) const {
    // With --raw skopeo prints the manifest as stored instead of its own summary. A failure is
    // recorded as a test failure and an empty value is returned, so the caller carries on rather
    // than stopping here.
    auto out = run("inspect", {"--raw", "docker://" + ref});
    EXPECT_TRUE(out) << ref << ": " << (out ? "" : out.error().text());
    if (!out) return {};
    auto v = json::parse(out->out);
    EXPECT_TRUE(v && v->is_object()) << out->out;
    return v ? *v : json::Value{};
  }
};

// The digest that the image of a package file has once its layers are annotated.
std::string pushed_digest(const sfs::path& file) {
  auto image = oci::tarball::image(io::file_opener(file.string()));
  EXPECT_TRUE(image) << image.error().text();
  // Layer annotations are part of the manifest, and the digest is the hash of the manifest, so the
  // expected digest has to be computed after this step.
  auto annotated = velmora::vpkg::annotate_layers(*image);
  EXPECT_TRUE(annotated) << annotated.error().text();
  return oci::manifest_digest(**annotated)->to_string();
}

// Follows the keys from object to object. A missing key or a value that is no object turns `at`
// null, and it stays null for the remaining keys. The marker returned then, or for a value that is
// not a string, makes a comparison fail with readable text instead of a crash.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    at = at && at->is_object() ? at->find(key) : nullptr;
  }
  return at && at->is_string() ? at->as_string() : "<missing>";
}

// Holds the package files that the tests push. They are built once for each suite derived from
// this class, since building runs the real binary, and the tests read or copy them but do not
// change them.
class Push : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velmora-push-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    packages_ = new sfs::path(tmpl);
    // Package files of one provider on a runtime base per platform, built by
    // vpkg build as a user builds them.
    const sfs::path src = *packages_ / "src";
    write(src / "velmora.yaml",
          "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-push\n");
    write(src / "crds/a.yaml",
          "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
          "  name: things.example.org\n");
    Binary b;
    std::uint32_t seed = 1;
    for (const char* arch : {"amd64", "arm64"}) {
      // Each architecture gets a base made from its own seed, 1 for amd64 and 2 for arm64.
      oci::ImagePtr base = oci::fixtures::random_image(3000, 1, seed++);
      auto config = oci::config_file(*base);
      ASSERT_TRUE(config);
      // The platform is set in the base's configuration before the build; the index test later
      // expects the same architecture and "linux" in the platform of each entry.
      config->architecture = arch;
      config->os = "linux";
      base = *oci::mutate::config_file(base, *config);
      const std::string base_tar = (*packages_ / (std::string("base-") + arch + ".tar")).string();
      auto out = io::create_output_file(base_tar, 0644);
      // The conditions run from left to right: open, write, close. Checking the close as well
      // means that a file which could not be finished stops the set-up before the build reads it.
      ASSERT_TRUE(out && oci::tarball::write({{.image = base}}, **out) && (*out)->close());
      Outcome built = b.run({"vpkg", "build", "-f", src.string(), "-e", (src / "examples").string(),
                             "--embed-runtime-image-tarball=" + base_tar, "-o",
                             (*packages_ / (std::string(arch) + ".vpkg")).string()});
      // An ASSERT returns from this function at once, so a failed amd64 build is reported without
      // trying arm64.
      ASSERT_EQ(built.status, 0) << built.err;
    }
  }
  static void TearDownTestSuite() {
    sfs::remove_all(*packages_);
    delete packages_;
  }

  static sfs::path package(const std::string& arch) { return *packages_ / (arch + ".vpkg"); }

  // A push run from a working directory of its own, which holds `files` (copies of package files).
  Outcome push(const Binary& b, std::vector<std::string> args,
               const std::vector<std::string>& files = {}) {
    // The names are architectures, not paths: "amd64" is copied to amd64.vpkg in the home. With no
    // names the directory gets no package file, and the caller passes -f or tests that very case.
    for (const std::string& f : files) {
      sfs::copy_file(package(f), sfs::path(b.home()) / (f + ".vpkg"),
                     sfs::copy_options::overwrite_existing);
    }
    // The command words are put in front here, so tests pass just the flags and the destination.
    args.insert(args.begin(), {"vpkg", "push"});
    return b.run(args);
  }

  static sfs::path* packages_;
};
sfs::path* Push::packages_ = nullptr;

// Gives each test a registry process of its own over plain HTTP. Repositories and log lines from
// one test therefore cannot affect another, which the upload counts and the check for empty
// storage depend on.
class PushPlain : public Push {
 protected:
  void SetUp() override {
    auto r = Registry::start();
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r);
  }
  std::string name(const std::string& repo_tag) const { return registry_->host() + "/" + repo_tag; }
  std::unique_ptr<Registry> registry_;
  Skopeo skopeo_;
};

TEST_F(PushPlain, TheOnePackageFileOfTheDirectoryIsAPlainImageUnderTheTag) {
  Binary b;
  const std::string ref = name("velmora/provider-push:v1.0.0");
  // No -f is given, so the command has to find the one file copied into its working directory.
  Outcome pushed = push(b, {"--verbose", ref}, {"amd64"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "");
  // The debug lines after the time stamp, in order.
  std::vector<std::string> lines;
  std::istringstream err(pushed.err);
  // Cutting each line at its first tab drops the time stamp, which differs on each run, and keeps
  // the tab that the expected lines start with.
  for (std::string line; std::getline(err, line);) lines.push_back(line.substr(line.find('\t')));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "\tDEBUG\tFound package in directory\t{\"path\": \"amd64.vpkg\"}",
                "\tDEBUG\tPushed package\t{\"path\": \"amd64.vpkg\", \"ref\": \"" + ref + "\"}"}));

  json::Value manifest = skopeo_.raw(ref);
  EXPECT_EQ(text_at(manifest, {"mediaType"}),
            "application/vnd.docker.distribution.manifest.v2+json");
  const json::Value* layers = manifest.find("layers");
  ASSERT_TRUE(layers && layers->is_array());
  ASSERT_EQ(layers->as_array().size(), 2u);  // the runtime base's layer, then the package layer
  // Just the package layer carries an annotation; the layer that came from the runtime base must
  // stay without one.
  EXPECT_EQ(layers->as_array()[0].find("annotations"), nullptr);
  EXPECT_EQ(text_at(layers->as_array()[1], {"annotations", "io.velmora.vpkg"}), "base");

  auto inspect = skopeo_.run("inspect", {"docker://" + ref});
  ASSERT_TRUE(inspect) << inspect.error().text();
  // Equal digests mean equal manifest bytes, so this one comparison covers the configuration, the
  // layers and their order.
  EXPECT_EQ(text_at(*json::parse(inspect->out), {"Digest"}), pushed_digest(package("amd64")));
  EXPECT_EQ(text_at(*json::parse(inspect->out), {"Architecture"}), "amd64");
}

// Each push notes in the user's cache which repository holds each blob it
// pushed, the latest first, for a later push into another repository to ask
// the registry for a mount.
TEST_F(PushPlain, EachPushRecordsWhereItsBlobsAreInTheUsersCache) {
  Binary b;
  // The record is a directory with one file for each blob, found below the home directory of this
  // Binary.
  const sfs::path record = sfs::path(b.home()) / ".cache/velmora/blobs";
  // Both pushes use the same home and the same package, so they write to the same record files.
  // After the second push the first line has to name velmora/second, which shows that newer
  // entries go in front.
  for (const char* repo : {"velmora/first", "velmora/second"}) {
    SCOPED_TRACE(repo);
    const std::string ref = name(std::string(repo) + ":v1.0.0");
    Outcome pushed = push(b, {ref}, {"amd64"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    auto inspect = skopeo_.run("inspect", {"docker://" + ref});
    ASSERT_TRUE(inspect) << inspect.error().text();
    EXPECT_EQ(text_at(*json::parse(inspect->out), {"Digest"}), pushed_digest(package("amd64")));
    json::Value manifest = skopeo_.raw(ref);
    // The configuration is a blob of its own next to the layers, so its digest is checked too.
    std::vector<std::string> blobs{text_at(manifest, {"config", "digest"})};
    for (const json::Value& l : manifest.find("layers")->as_array())
      blobs.push_back(text_at(l, {"digest"}));
    for (const std::string& blob : blobs) {
      // The file name has a dash where the digest has a colon: "sha256:ab12" is looked up as
      // "sha256-ab12".
      const std::string file = "sha256-" + blob.substr(blob.find(':') + 1);
      std::ifstream lines(record / file);
      std::string first;
      // If the record file is missing, the read leaves `first` empty and the comparison below
      // fails with the file's name.
      std::getline(lines, first);
      EXPECT_EQ(first, registry_->host() + "/" + repo) << file;
    }
  }
}

// Requests that started or fed a blob upload into `repository` (a mount that
// the registry refuses opens an upload too), as the registry's log lists the
// requests it answered.
int upload_requests(const Registry& registry, const std::string& repository) {
  std::ifstream log(registry.dir() + "/registry.log");
  // The repository name is enclosed by fixed text on both sides, so a count for "mount-target-1"
  // would not include requests for "mount-target-10".
  const std::string uri = "http.request.uri=\"/v2/" + repository + "/blobs/uploads/";
  int n = 0;
  for (std::string line; std::getline(log, line);) {
    // Other log lines may mention the same URI, so only the line that reports a completed response
    // is considered.
    if (line.find("response completed") == std::string::npos || line.find(uri) == std::string::npos)
      continue;
    // POST is not counted, because a mount request is itself a POST to this URI and would make a
    // successful mount look like an upload. The space after the method ends the value that is
    // matched.
    for (const char* method : {"http.request.method=PUT ", "http.request.method=PATCH "})
      if (line.find(method) != std::string::npos) ++n;
  }
  return n;
}

// A push into a new repository sends no blob bytes when the blobs are known to
// be in another repository of the registry: from a pull in an earlier run
// (noted in the user's cache), or from the package file's own tag. The
// registry mounts each of them instead.
TEST_F(PushPlain, APushMountsWhatAnEarlierPullOrThePackageFilesTagFoundElsewhere) {
  enum class Pull { kNone, kExtract, kValidate };
  struct Case {
    const char* name;
    Pull pull_first;    // a pull of the source in the pushing user's home first
    bool tagged;        // the package file is tagged for the source
    bool mounted;
  };
  // The first three rows each give the pusher one hint about where the blobs are. The last gives
  // none and serves as the control: it shows that the count does rise when blobs are sent.
  const Case cases[] = {
      {"pulled by vpkg extract", Pull::kExtract, false, true},
      {"pulled by resource validate", Pull::kValidate, false, true},
      {"tagged for the source", Pull::kNone, true, true},
      {"neither: uploaded", Pull::kNone, false, false},
  };
  // The cases share one registry, so each takes repositories of its own, such as mount-source-0
  // and mount-target-0. Otherwise a target could already hold the blobs, and the counts from the
  // log would mix.
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(serial++);
    const std::string source = "velmora/mount-source-" + n, target = "velmora/mount-target-" + n;
    {
      // Another user (another cache) put the package there.
      Binary other;
      // This push runs from a separate home, so its record of the blobs does not reach the Binary
      // under test.
      Outcome pushed = push(other, {name(source + ":v1")}, {"amd64"});
      ASSERT_EQ(pushed.status, 0) << pushed.err;
    }
    Binary b;
    if (c.pull_first == Pull::kExtract) {
      // The pull must use the same home as the push below, as the record in that home's cache is
      // what links the two runs.
      Outcome pulled = b.run({"vpkg", "extract", name(source + ":v1"), "-o", b.home() + "/out.gz"});
      ASSERT_EQ(pulled.status, 0) << pulled.err;
    }
    if (c.pull_first == Pull::kValidate) {
      // The package's schemas are fetched for the Provider that names it.
      std::ofstream(b.home() + "/provider.yaml")
          << "apiVersion: pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: p\nspec:\n  package: "
          << name(source + ":v1") << "\n";
      // The resources file is empty because the run is wanted for the package it pulls, not for a
      // validation result.
      std::ofstream(b.home() + "/resources.yaml") << "";
      Outcome pulled = b.run({"resource", "validate", b.home() + "/provider.yaml", b.home() + "/resources.yaml",
                              "--cache-dir", b.home() + "/schemas",
                              // The built-in schemas from the same package: nothing from outside.
                              "--velmora-image", name(source + ":v1")});
      ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;
    }
    const std::string file = b.home() + "/package.vpkg";
    {
      // The package is written out again so that the test controls its tags. Without a tag the
      // file says nothing about the source repository; with one, the tag is the single hint in the
      // third case.
      auto image = oci::tarball::image(io::file_opener(package("amd64").string()));
      ASSERT_TRUE(image) << image.error().text();
      std::vector<oci::Reference> tags;
      if (c.tagged) tags.push_back(*oci::Reference::parse(name(source + ":v1")));
      auto out = io::create_output_file(file, 0644);
      ASSERT_TRUE(out && oci::tarball::write({{.image = *image, .tags = tags}}, **out) &&
                  (*out)->close());
    }
    Outcome pushed = b.run({"vpkg", "push", "-f", file, name(target + ":v1")});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    if (c.mounted) {
      // Zero means that no blob content was sent, although the digest check below finds the
      // complete image in the target.
      EXPECT_EQ(upload_requests(*registry_, target), 0);
    } else {
      // The configuration and two layers.
      EXPECT_EQ(upload_requests(*registry_, target), 3);
    }
    auto inspect = skopeo_.run("inspect", {"docker://" + name(target + ":v1")});
    ASSERT_TRUE(inspect) << inspect.error().text();
    EXPECT_EQ(text_at(*json::parse(inspect->out), {"Digest"}), pushed_digest(package("amd64")));
    // Every blob is there whole: skopeo checks each digest as it copies.
    auto copied = skopeo_.run("copy", {"-q", "docker://" + name(target + ":v1"), "dir:" + b.home() + "/copy"});
    EXPECT_TRUE(copied) << copied.error().text();
  }
}

TEST_F(PushPlain, SeveralFilesMakeAnIndexInTheOrderOfTheFiles) {
  Binary b;
  const std::string ref = name("velmora/multi:v2");
  // Not in name order, so the index order can only come from the flag.
  Outcome pushed =
      push(b, {"-f", package("arm64").string() + "," + package("amd64").string(), ref});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  // Without --verbose a successful push prints nothing on either stream.
  EXPECT_EQ(pushed.out + pushed.err, "");

  json::Value index = skopeo_.raw(ref);
  EXPECT_EQ(text_at(index, {"mediaType"}), "application/vnd.oci.image.index.v1+json");
  const json::Value* manifests = index.find("manifests");
  ASSERT_TRUE(manifests && manifests->is_array());
  ASSERT_EQ(manifests->as_array().size(), 2u);
  // The same order as in the flag above, arm64 first; the loop compares entry by entry at the same
  // position.
  const std::pair<const char*, sfs::path> want[] = {{"arm64", package("arm64")},
                                                    {"amd64", package("amd64")}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].first);
    const json::Value& entry = manifests->as_array()[i];
    EXPECT_EQ(text_at(entry, {"platform", "architecture"}), want[i].first);
    EXPECT_EQ(text_at(entry, {"platform", "os"}), "linux");
    EXPECT_EQ(text_at(entry, {"mediaType"}),
              "application/vnd.docker.distribution.manifest.v2+json");
    EXPECT_EQ(text_at(entry, {"digest"}), pushed_digest(want[i].second));
    // The image is fetched by digest in the same repository, since only the index was given the
    // tag.
    json::Value child = skopeo_.raw(name("velmora/multi@") + text_at(entry, {"digest"}));
    // The package layer comes after the layers of the runtime base, so it is the last one.
    EXPECT_EQ(text_at(child.find("layers")->as_array().back(), {"annotations", "io.velmora.vpkg"}),
              "base");
  }
  // Every blob of both images arrives whole: skopeo checks each digest as it copies.
  const std::string dir = b.home() + "/copy";
  // Without --all skopeo would copy just the image that matches the host's platform and leave the
  // other one unchecked.
  auto copied = skopeo_.run("copy", {"--all", "-q", "docker://" + ref, "dir:" + dir});
  ASSERT_TRUE(copied) << copied.error().text();
}

// A package file whose package layer was changed under the name it is stored by
// fails a push to a repository that lacks the layer, naming it, and tags nothing.
TEST_F(PushPlain, APackageLayerChangedUnderItsNameFailsAColdPushAndTagsNothing) {
  Binary b;
  // The file is held in memory as raw bytes, so that a change can be made in place without writing
  // the archive anew.
  std::ifstream in(package("amd64"), std::ios::binary);
  std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last layer blob of the file is the package layer.
  std::string entry, blob;
  {
    auto reader = io::view_reader(archive);
    tar::Reader entries(*reader);
    while (true) {
      auto h = entries.next();
      ASSERT_TRUE(h) << h.error().text();
      if (!*h) break;
      auto data = io::read_all(entries, 1 << 26);
      ASSERT_TRUE(data);
      // Each layer entry replaces the one before it, so after the loop these two hold the name and
      // content of the last layer.
      if ((*h)->name.ends_with(".tar.gz")) entry = (*h)->name, blob = *data;
    }
  }
  ASSERT_FALSE(blob.empty());
  // A tar archive stores the content of an entry uncompressed and in one piece, so the layer's
  // bytes can be found directly in the file.
  const std::size_t at = archive.find(blob);
  ASSERT_NE(at, std::string::npos);
  std::string changed = blob;
  // Flipping one bit always changes the byte but keeps the length. The tar header, whose size
  // field and checksum do not cover the content, stays valid, so the archive still reads and only
  // the digest disagrees.
  changed[changed.size() / 2] ^= 0x04;
  archive.replace(at, blob.size(), changed);
  write(sfs::path(b.home()) / "amd64.vpkg", archive);

  const std::string ref = name("velmora/changed:v1");
  Outcome pushed = push(b, {ref});
  EXPECT_EQ(pushed.status, 1);
  // The entry is named by its SHA-256 digest, 64 hexadecimal digits, followed by ".tar.gz"; the
  // digits alone make up the digest the push expects.
  const std::string digest = "sha256:" + entry.substr(0, 64);
  // The whole message is compared, so it must name both the digest the layer is stored under and
  // the one its changed bytes hash to.
  EXPECT_EQ(pushed.err, "velmora: error: failed to push package file amd64.vpkg: pushing " + ref +
                            ": uploading blob " + digest + " to " + registry_->host() +
                            "/velmora/changed: its bytes hash to " + oci::sha256(changed).to_string() +
                            " (" + std::to_string(changed.size()) +
                            " bytes), not to the digest it is named by\n");
  auto inspect = skopeo_.run("inspect", {"--raw", "docker://" + ref});
  // Reading the tag has to fail here; a successful inspect would mean that a manifest was written
  // despite the bad layer.
  EXPECT_FALSE(inspect) << "a tag was written: " << inspect->out;
}

TEST_F(PushPlain, BadInputFailsBeforeAnyUpload) {
  // One wrong invocation each. `err` is the start of the expected message and not all of it,
  // because some messages go on with details the table does not fix.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> files;  // package files in the working directory
    int status;
    std::string err;
  };
  const std::string host = registry_->host();
  const std::string missing = registry_->dir() + "/missing.vpkg";
  const std::string not_a_package = (sfs::path(registry_->dir()) / "garbage.vpkg").string();
  write(not_a_package, "not a tar archive");
  // Status 1 comes with errors of the command itself. The missing file gives 80, as the path check
  // on the flag rejects it before the command runs.
  const Case cases[] = {
      {"no registry",
       {"-f", package("amd64").string(), "velmora/x:v1"},
       {},
       1,
       "velmora: error: failed to parse package tag \"velmora/x:v1\": "},
      {"no tag",
       {"-f", package("amd64").string(), host + "/velmora/x"},
       {},
       1,
       "velmora: error: failed to parse package tag \"" + host + "/velmora/x\": "},
      {"digest",
       {"-f", package("amd64").string(), host + "/velmora/x@" + pushed_digest(package("amd64"))},
       {},
       1,
       "velmora: error: failed to parse package tag \"" + host + "/velmora/x@"},
      {"two package files in the directory",
       {host + "/velmora/x:v1"},
       {"amd64", "arm64"},
       1,
       "velmora: error: failed to find a package in current working directory: directory "
       "contains multiple compiled velmora packages\n"},
      {"no package file in the directory",
       {host + "/velmora/x:v1"},
       {},
       1,
       "velmora: error: failed to find a package in current working directory: directory does "
       "not contain a compiled velmora package\n"},
      {"a file that is no package",
       {"-f", package("amd64").string() + "," + not_a_package, host + "/velmora/x:v1"},
       {},
       1,
       "velmora: error: "},
      {"a missing file",
       {"-f", missing, host + "/velmora/x:v1"},
       {},
       80,
       "velmora: error: --package-files: path \"" + missing + "\" does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Binary for each case gives a new working directory, so the two files of one case are
    // not found by the next, which expects none.
    Binary b;
    Outcome got = push(b, c.args, c.files);
    EXPECT_EQ(got.status, c.status) << got.err;
    // The comparison stops at the length of the expected text. Where that text ends with a line
    // break, the first line has to match completely.
    EXPECT_EQ(got.err.substr(0, c.err.size()), c.err) << got.err;
  }
  // The registry is new for this test, so a single check after the loop covers the cases together:
  // one upload by any of them would have left a directory here.
  EXPECT_FALSE(sfs::exists(registry_->storage() + "/docker/registry/v2/repositories"))
      << "something was uploaded";
}

// One TLS registry with basic authentication for the suite; each test logs in
// through a Docker configuration of its own.
class PushTls : public Push {
 protected:
  // This hides the base class's function of the same name, so it has to call it; without the call
  // there would be no package files.
  static void SetUpTestSuite() {
    Push::SetUpTestSuite();
    auto r = Registry::start({.tls = true});
    ASSERT_TRUE(r) << r.error().text();
    // The registry must outlive single tests, so ownership passes to the static pointer and ends
    // with the delete in TearDownTestSuite.
    tls_ = std::move(*r).release();
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
    Push::TearDownTestSuite();
  }
  void SetUp() override {
    // If the registry did not start, the pointer is still null, and stopping here keeps the lines
    // below from dereferencing it.
    ASSERT_NE(tls_, nullptr);
    certs_ = tls_->dir() + "/skopeo-certs";
    sfs::create_directories(certs_);
    // skopeo takes CA certificates from files ending in .crt in its certificate directory, hence
    // the name. Each test repeats the copy into the same directory, so an existing file has to be
    // accepted.
    sfs::copy_file(tls_->ca_file(), certs_ + "/ca.crt", sfs::copy_options::overwrite_existing);
    skopeo_ = {.cert_dir = certs_,
               .creds = tls_->options().username + ":" + tls_->options().password};
  }
  std::string name(const std::string& repo_tag) const { return tls_->host() + "/" + repo_tag; }
  // A Docker configuration in the binary's home that logs in with `password`.
  void login(Binary& b, const std::string& password) {
    const std::string dir = b.home() + "/docker-config";
    // The "auth" value is the base64 form of "user:password", stored under the registry's host,
    // which has to equal the host in the destination.
    write(dir + "/config.json", "{\"auths\":{\"" + tls_->host() + "\":{\"auth\":\"" +
                                    base64(tls_->options().username + ":" + password) + "\"}}}");
    // DOCKER_CONFIG names the directory and not the file. A second login overwrites the same file,
    // so later runs of this Binary use the new password.
    b.setenv("DOCKER_CONFIG", dir);
  }

  static Registry* tls_;
  std::string certs_;
  Skopeo skopeo_;
};
Registry* PushTls::tls_ = nullptr;

TEST_F(PushTls, AnUntrustedCertificateFailsUnlessVerificationIsSkipped) {
  Binary b;
  // The credentials are right and SSL_CERT_FILE is not set, so the certificate is what stands
  // between the first push and success.
  login(b, tls_->options().password);
  const std::string ref = name("velmora/untrusted:v1");
  Outcome refused = push(b, {"-f", package("amd64").string(), ref});
  EXPECT_EQ(refused.status, 1);
  const std::string want =
      "velmora: error: failed to push package file " + package("amd64").string() + ": ";
  // With -f the message names the file by the path given on the command line, not by its bare
  // name.
  EXPECT_EQ(refused.err.substr(0, want.size()), want) << refused.err;
  EXPECT_NE(refused.err.find("certificate"), std::string::npos) << refused.err;

  // The same home, file and destination as before, so the flag alone accounts for the different
  // result.
  Outcome skipped = push(b, {"--insecure-skip-tls-verify", "-f", package("amd64").string(), ref});
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  auto inspect = skopeo_.run("inspect", {"docker://" + ref});
  ASSERT_TRUE(inspect) << inspect.error().text();
  EXPECT_EQ(text_at(*json::parse(inspect->out), {"Digest"}), pushed_digest(package("amd64")));
}

TEST_F(PushTls, PushesWithCredentialsOfTheDockerConfigurationAndNeverShowsThem) {
  std::string printed;  // everything every run printed
  Binary b;
  // This makes the registry's CA known to the command, so these pushes succeed with verification
  // left on.
  b.setenv("SSL_CERT_FILE", tls_->ca_file());
  login(b, tls_->options().password);

  const std::string one = name("velmora/secure-one:v1.0.0");
  Outcome single = push(b, {"--verbose", "-f", package("arm64").string(), one});
  // The output is collected before the status is checked, and --verbose is on so that the debug
  // lines are searched as well.
  printed += single.out + single.err;
  ASSERT_EQ(single.status, 0) << single.err;
  auto inspect = skopeo_.run("inspect", {"docker://" + one});
  ASSERT_TRUE(inspect) << inspect.error().text();
  EXPECT_EQ(text_at(*json::parse(inspect->out), {"Digest"}), pushed_digest(package("arm64")));

  const std::string multi = name("velmora/secure-multi:v1.0.0");
  Outcome several = push(
      b, {"--verbose", "-f", package("amd64").string() + "," + package("arm64").string(), multi});
  printed += several.out + several.err;
  ASSERT_EQ(several.status, 0) << several.err;
  json::Value index = skopeo_.raw(multi);
  const json::Value* manifests = index.find("manifests");
  ASSERT_TRUE(manifests && manifests->is_array());
  ASSERT_EQ(manifests->as_array().size(), 2u);
  // The flag lists amd64 first this time, the reverse of the plain HTTP test, and the index has to
  // follow it again.
  EXPECT_EQ(text_at(manifests->as_array()[0], {"digest"}), pushed_digest(package("amd64")));
  EXPECT_EQ(text_at(manifests->as_array()[1], {"digest"}), pushed_digest(package("arm64")));
  auto copied =
      skopeo_.run("copy", {"--all", "-q", "docker://" + multi, "dir:" + b.home() + "/copy"});
  ASSERT_TRUE(copied) << copied.error().text();

  const std::string wrong = "wrong-pa55-word";
  // The configuration is replaced in the same home, so from here on the command logs in with the
  // wrong password.
  login(b, wrong);
  Outcome refused =
      push(b, {"--verbose", "-f", package("amd64").string(), name("velmora/refused:v1")});
  printed += refused.out + refused.err;
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("failed to push package file"), std::string::npos) << refused.err;

  // Searched for are the right password, the rejected one, and the encoded pair from the
  // configuration file, since printing the encoded form would reveal the password just as well.
  EXPECT_EQ(printed.find(tls_->options().password), std::string::npos) << printed;
  EXPECT_EQ(printed.find(wrong), std::string::npos) << printed;
  EXPECT_EQ(printed.find(base64(tls_->options().username + ":" + tls_->options().password)),
            std::string::npos)
      << printed;
}

}  // namespace
}  // namespace velmora::cmd::vpkg
