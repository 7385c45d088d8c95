// vpkg extract run as a user runs it: package images pushed to a real
// docker-registry, imported into a real Docker daemon and written as package
// files, their package.yaml taken out and compared byte for byte.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/http/curl.h"
#include "platform/oci/layer.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/remote/remote.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"
#include "test/e2e/binary.h"
#include "test/peers/dockerd.h"
#include "test/peers/registry.h"
#include "test/tempdir/tempdir.h"

namespace velmora::cmd::vpkg {
namespace {

namespace sfs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;
using Annotations = kube::Map<std::string>;

std::string read(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const sfs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Writes the entries in the order given and without merging names, so a test decides what comes
// first in a layer. The header carries the size and therefore precedes the content, and the tar is
// complete only after close.
std::string tar_of(const Files& files) {
  std::string out;
  io::StringWriter sink(out);
  tar::Writer w(sink);
  for (const auto& [name, content] : files) {
    EXPECT_TRUE(w.write_header({.name = name, .size = static_cast<std::int64_t>(content.size())}));
    EXPECT_TRUE(w.write(content));
  }
  EXPECT_TRUE(w.close());
  return out;
}

// Builds the exact bytes expected in an output file. Comparing them whole works only while the
// command compresses in one stream with the same writer at this level; a change of level there has
// to be repeated here.
std::string gzip_fastest(const std::string& data) {
  std::string out;
  io::StringWriter sink(out);
  auto gz = tar::new_gzip_writer(sink, tar::kBestSpeed);
  EXPECT_TRUE(gz->write(data));
  EXPECT_TRUE(gz->close());
  return out;
}

// Returns what the command prints on standard output. The exit status is dropped, so callers
// recognise a failure by the text, and a command that should show its errors has to redirect them
// itself.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The names of the entries of `dir`.
std::vector<std::string> listing(const sfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// A package.yaml big enough to cross many read and compression buffers.
std::string package_yaml() {
  std::string s = "apiVersion: meta.pkg.velmora.io/v1\nkind: Configuration\nmetadata:\n  name: c\n";
  // Each document takes 68 bytes plus the digits of its number, so the 4000 of them come to
  // roughly 287 kB.
  for (int i = 0; i < 4000; ++i) {
    s += "---\napiVersion: example.org/v1\nkind: Thing\nmetadata:\n  name: thing-" +
         std::to_string(i) + "\n";
  }
  return s;
}

// Gives each test its own registry and its own home directory. Relative paths passed to the
// command resolve in `home_`, which is why the tests look for `out.gz` there. Image data made by
// `image` lives in the fixture and is gone when the test ends.
class VpkgExtract : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may use the registry
  // and the transport without checking them.
  void SetUp() override {
    auto r = test::peers::Registry::start();
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r);
    auto t = http::new_curl_transport({});
    ASSERT_TRUE(t) << t.error().text();
    transport_ = std::move(*t);
    home_ = bin_.home();
  }

  // An image of one layer per entry of `layers` (its files and annotations).
  oci::ImagePtr image(const std::vector<std::pair<Files, Annotations>>& layers) {
    std::vector<oci::mutate::Addendum> addenda;
    for (const auto& [files, annotations] : layers) {
      // The layer reads through a view of this string, so the string must outlive the image. Each
      // one sits behind its own pointer because a growing vector would otherwise move the strings
      // under the views.
      tars_.push_back(std::make_unique<std::string>(tar_of(files)));
      addenda.push_back({.layer = oci::uncompressed_layer(io::view_opener(*tars_.back())),
                         .annotations = annotations});
    }
    // The first entry becomes the lowest layer, and later ones lie on top of it.
    auto img = oci::mutate::append_layers(oci::empty_image(), addenda);
    EXPECT_TRUE(img) << img.error().text();
    return *img;
  }

  // Uploads the image over the plain test registry and returns the full reference, host included,
  // ready to be passed to the command.
  std::string push(const oci::ImagePtr& img, const std::string& repository) {
    const std::string ref = registry_->host() + "/" + repository + ":v1";
    auto r = oci::remote::write(Ctx{}.with_timeout(std::chrono::seconds(30)),
                                *oci::Reference::parse(ref), *img, {.transport = transport_.get()});
    EXPECT_TRUE(r) << r.error().text();
    return ref;
  }

  void save_vpkg(const oci::ImagePtr& img, const sfs::path& path) {
    std::string bytes;
    io::StringWriter sink(bytes);
    // A failure here leaves only this helper and not the calling test, which then goes on without
    // the file.
    ASSERT_TRUE(oci::tarball::write({{.image = img}}, sink));
    write(path, bytes);
  }

  // The list is taken by value, so the subcommand words can be put in front without touching the
  // caller's arguments.
  e2e::Outcome extract(std::vector<std::string> args) {
    args.insert(args.begin(), {"vpkg", "extract"});
    return bin_.run(args);
  }

  e2e::Binary bin_;
  sfs::path home_;
  std::unique_ptr<test::peers::Registry> registry_;
  std::unique_ptr<http::Transport> transport_;
  std::vector<std::unique_ptr<std::string>> tars_;
  const std::string yaml_ = package_yaml();
  const Annotations base_ = {{"io.velmora.vpkg", "base"}};
};

TEST_F(VpkgExtract, TakesThePackageStreamOutOfARegistryImage) {
  // Only an entry named exactly package.yaml counts in a base layer.
  const Files base = {{"./package.yaml", "not this one"},
                      {"sub/package.yaml", "nor this one"},
                      {"package.yaml", yaml_}};
  struct Case {
    std::string name;
    std::vector<std::pair<Files, Annotations>> layers;
    std::string err;  // empty: extracts yaml_
  };
  // An annotated base layer is read by itself, so the unannotated layer below and the one with
  // another annotation above do not matter. Without that annotation the layers are flattened and
  // the upper package.yaml hides the lower one. A package.yaml inside a directory does not count,
  // and two base layers are refused instead of one being picked.
  const Case cases[] = {
      {"base-layer",
       {{{{"package.yaml", "a runtime layer below"}}, {}},
        {base, base_},
        {{{".tw/examples.yaml", "kind: Example\n"}}, {{"io.velmora.vpkg", "tarnwick"}}}}},
      {"flattened",
       {{{{"package.yaml", "hidden below"}, {"bin/tool", "x"}}, {}},
        {{{"package.yaml", yaml_}}, {}}}},
      {"below-a-directory",
       {{{{"pkg/package.yaml", yaml_}}, {}}},
       "velmora: error: failed to open package stream file: EOF\n"},
      {"two-base-layers",
       {{base, base_}, {{{"package.yaml", "again"}}, base_}},
       "velmora: error: package is invalid due to multiple annotated base layers\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = push(image(c.layers), "org/" + c.name);
    const sfs::path dir = home_ / c.name;
    sfs::create_directories(dir);
    // The old content makes both outcomes visible: a success must replace it, and a failure must
    // leave it alone.
    write(dir / "out.gz", "old");
    const auto r = extract({ref, "-o", (dir / "out.gz").string()});
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // One gzip member at level 1 holding exactly the stream's bytes.
      EXPECT_TRUE(read(dir / "out.gz") == gzip_fastest(yaml_));
      // A separate gzip program decodes the file too, so the check does not rest on the project's
      // own writer alone.
      EXPECT_TRUE(sh("gzip -dc " + (dir / "out.gz").string()) == yaml_);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(read(dir / "out.gz"), "old");
    }
    // A temporary file left beside the output, after success or failure, would show up as a second
    // name.
    EXPECT_EQ(listing(dir), std::vector<std::string>{"out.gz"});
  }
}

TEST_F(VpkgExtract, OutputTakesTheGzExtension) {
  const std::string ref = push(image({{{{"package.yaml", yaml_}}, base_}}), "org/names");
  struct Case {
    std::string output, written;
  };
  // Only the last extension is replaced, so `v1.2.tar` keeps its inner dot and becomes `v1.2.gz`,
  // and a name without an extension gains one.
  const Case cases[] = {{"", "out.gz"},
                        {"result.tar", "result.gz"},
                        {"plain", "plain.gz"},
                        {"sub/../v1.2.tar", "v1.2.gz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {ref};
    // An empty output stands for leaving the flag out, which tests the default; passing an empty
    // value is an error, tested further down.
    if (!c.output.empty()) args.insert(args.end(), {"--output", c.output});
    const auto r = extract(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read(home_ / c.written) == gzip_fastest(yaml_));
    // A plain create: 0666 less the file-creation mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((home_ / c.written).c_str(), &st), 0);
    // With a mask of 022 the expected mode is 0644. Masking with 0777 removes the file type bits
    // that stat also reports.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    sfs::remove(home_ / c.written);
  }
  // The command does not create missing parent directories, and the last check of this test
  // confirms it.
  const auto missing = extract({ref, "-o", "no/such/dir/out.gz"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("velmora: error: failed to create output file: "))
      << missing.err;
  EXPECT_FALSE(sfs::exists(home_ / "no"));
}

TEST_F(VpkgExtract, ADamagedBlobLeavesTheOutputAsItWas) {
  const oci::ImagePtr img = image({{{{"package.yaml", yaml_}}, base_}});
  const std::string ref = push(img, "org/damaged");
  auto layers = img->layers();
  ASSERT_TRUE(layers);
  // The tests read and change the registry's stored blob directly, found by the digest of the
  // image's only layer.
  const std::string blob = registry_->blob_path((*(*layers)[0]->digest()).hex);
  std::string bytes = read(blob);
  // Flipping one bit in the middle keeps the length the same, so only the content can reveal the
  // damage. The blob is large, so the fault lies well past its start.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
  write(blob, bytes);
  write(home_ / "out.gz", "old");
  const auto r = extract({ref});
  EXPECT_EQ(r.status, 1);
  // Only the common prefix is compared, so the test does not fix which step has to notice the
  // damage.
  EXPECT_TRUE(r.err.starts_with("velmora: error: failed to ")) << r.err;
  EXPECT_EQ(read(home_ / "out.gz"), "old");
  // Looks for temporary files named after the output, which a failed write has to remove.
  for (const std::string& name : listing(home_)) EXPECT_FALSE(name.starts_with(".out.gz")) << name;
}

TEST_F(VpkgExtract, ReadsAPackageFileNamedOrTheOneInTheWorkingDirectory) {
  const auto img = image({{{{"package.yaml", yaml_}}, {}}});
  // Must run before any package is saved, while the working directory holds none.
  const auto none = extract({"--from-vpkg"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "velmora: error: failed to find a package in current working directory: directory "
            "does not contain a compiled velmora package\n");
  save_vpkg(img, home_ / "pkg.vpkg");
  sfs::create_directories(home_ / "elsewhere");
  // This second package lies one level down. The bare --from-vpkg run below still succeeds, which
  // shows that the search does not descend into directories.
  save_vpkg(img, home_ / "elsewhere/named.vpkg");
  // No daemon can be reached at this address, so the run that also passes --from-daemon can
  // succeed only if the package file takes precedence.
  bin_.setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  const std::vector<std::vector<std::string>> runs = {
      {"--from-vpkg"},
      {"--from-vpkg", "elsewhere/named.vpkg"},
      {"--from-vpkg", "--from-daemon", "pkg.vpkg"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    const auto r = extract(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read(home_ / "out.gz") == gzip_fastest(yaml_));
    // Removing the output makes each run prove that it wrote the file itself.
    sfs::remove(home_ / "out.gz");
  }
  // A package file cut short fails and writes nothing.
  const std::string whole = read(home_ / "pkg.vpkg");
  // The damaged package gets its own directory, so the listing below shows whether an output or a
  // temporary file appeared next to it.
  sfs::create_directories(home_ / "cut");
  write(home_ / "cut/cut.vpkg", whole.substr(0, whole.size() / 2));
  const auto cut = extract({"--from-vpkg", "cut/cut.vpkg", "-o", "cut/out.gz"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(cut.err.starts_with("velmora: error: failed to ")) << cut.err;
  EXPECT_EQ(listing(home_ / "cut"), std::vector<std::string>{"cut.vpkg"});

  // Makes the search ambiguous from here on, so it has to follow the runs that expect a single
  // package.
  save_vpkg(img, home_ / "other.vpkg");
  const auto two = extract({"--from-vpkg"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err,
            "velmora: error: failed to find a package in current working directory: directory "
            "contains multiple compiled velmora packages\n");
}

// The output path may name a link or a FIFO: each is written as it is.
TEST_F(VpkgExtract, WritesTheTargetOfALinkAndIntoAFifo) {
  save_vpkg(image({{{{"package.yaml", yaml_}}, {}}}), home_ / "pkg.vpkg");
  write(home_ / "real.gz", "old");
  sfs::create_symlink("real.gz", home_ / "link.gz");
  const auto linked = extract({"--from-vpkg", "pkg.vpkg", "-o", "link.gz"});
  ASSERT_EQ(linked.status, 0) << linked.err;
  // Renaming a finished file over the given path would replace the link; the link has to survive
  // and its target has to take the new bytes.
  EXPECT_TRUE(sfs::is_symlink(home_ / "link.gz"));
  EXPECT_TRUE(read(home_ / "real.gz") == gzip_fastest(yaml_));

  ASSERT_EQ(::mkfifo((home_ / "pipe.gz").c_str(), 0600), 0);
  e2e::Outcome piped;
  // Opening a FIFO for writing normally waits for a reader, so the pipe is read while the command
  // runs; reading only after the command would leave both sides waiting.
  const std::string got = test::read_fifo_during(
      (home_ / "pipe.gz").string(), [&] { piped = extract({"--from-vpkg", "pkg.vpkg", "-o", "pipe.gz"}); });
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(got == gzip_fastest(yaml_));
  EXPECT_TRUE(sfs::is_fifo(home_ / "pipe.gz"));

  // An empty path is turned down with status 80, unlike failures of the run itself, which end with
  // 1.
  const auto empty = extract({"--from-vpkg", "pkg.vpkg", "-o", ""});
  EXPECT_EQ(empty.status, 80);
  EXPECT_EQ(empty.err, "velmora: error: --output: path must not be empty\n");
  for (const std::string& name : listing(home_)) EXPECT_EQ(name.find(".tmp-"), std::string::npos);
}

TEST_F(VpkgExtract, ReferencesMustBeGivenAndFullyQualified) {
  const auto none = extract({});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.ends_with(
      "velmora: error: must provide package tag if fetching from registry or daemon\n"))
      << none.err;
  // The reference lacks a registry, and strict parsing refuses it before anything is fetched.
  const auto partial = extract({"org/pkg:v1"});
  EXPECT_EQ(partial.status, 1);
  EXPECT_NE(partial.err.find("velmora: error: package tag is not a valid reference: "),
            std::string::npos)
      << partial.err;
  // This reference is well formed, so it passes the parser and fails only when the registry is
  // asked.
  const auto unknown = extract({registry_->host() + "/org/missing:v1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("velmora: error: failed to fetch package from remote: "))
      << unknown.err;
  EXPECT_FALSE(sfs::exists(home_ / "out.gz"));
}

TEST_F(VpkgExtract, LogsInToATlsRegistryWithTheDockerConfiguration) {
  auto tls = test::peers::Registry::start({.tls = true});
  ASSERT_TRUE(tls) << tls.error().text();
  const test::peers::RegistryOptions& o = (*tls)->options();
  // The test's own upload needs the account and the registry's certificate authority passed in
  // directly; the command has to find both through its environment.
  auto keys = oci::remote::static_keychain({{(*tls)->host(), {.username = o.username, .password = o.password}}});
  auto t = http::new_curl_transport({.tls = oci::remote::registry_tls((*tls)->ca_pem())});
  ASSERT_TRUE(t) << t.error().text();
  const std::string ref = (*tls)->host() + "/org/secure:v1";
  ASSERT_TRUE(oci::remote::write(Ctx{}.with_timeout(std::chrono::seconds(30)), *oci::Reference::parse(ref),
                                 *image({{{{"package.yaml", yaml_}}, base_}}),
                                 {.transport = t->get(), .keychain = keys.get(),
                                  .scheme = oci::remote::Scheme::kHttps}));
  // Lets the command verify the certificate of the test registry, which the system's own list
  // would not contain.
  bin_.setenv("SSL_CERT_FILE", (*tls)->ca_file());
  sfs::create_directories(home_ / "docker");
  // The variable names the directory, in which config.json is looked up.
  bin_.setenv("DOCKER_CONFIG", (home_ / "docker").string());
  // Writes a Docker configuration holding `user:password` in base64 and returns the encoded text,
  // so that a test can search for it in the output.
  const auto login = [&](const std::string& password) {
    const std::string plain = o.username + ":" + password;
    // `-w0` keeps the base64 on one line; a line break would make the JSON string invalid.
    const std::string auth = sh("printf '%s' '" + plain + "' | base64 -w0");
    write(home_ / "docker/config.json",
          R"({"auths":{")" + (*tls)->host() + R"(":{"auth":")" + auth + R"("}}})");
    return auth;
  };
  const std::string wrong = login("not-the-password");
  // Verbose output is switched on so that the checks below also cover debug messages: neither the
  // password nor its encoded form may appear.
  const auto refused = extract({ref, "--verbose"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("velmora: error: failed to fetch package from remote: ") &&
              refused.err.find("401 Unauthorized") != std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("not-the-password"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(wrong), std::string::npos) << refused.err;
  EXPECT_FALSE(sfs::exists(home_ / "out.gz"));
  // Only the configuration file changes between the two runs, so the password alone decides the
  // outcome.
  login(o.password);
  const auto r = extract({ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read(home_ / "out.gz") == gzip_fastest(yaml_));
}

TEST_F(VpkgExtract, TakesThePackageStreamOutOfTheDockerDaemon) {
  auto daemon = test::peers::Dockerd::start();
  ASSERT_TRUE(daemon) << daemon.error().text();
  // An imported tar becomes an image without the base layer annotation, so package.yaml is taken
  // from the flattened file system.
  write(home_ / "root.tar", tar_of({{"etc/os-release", "ID=test\n"}, {"package.yaml", yaml_}}));
  const std::string ref = "127.0.0.1:5000/org/from-daemon:v1";
  // Errors are merged into the output so that a failed import shows its reason in the assertion
  // below; a successful one prints the image digest.
  const std::string imported = sh("docker -H " + (*daemon)->host() + " import " +
                                  (home_ / "root.tar").string() + " " + ref + " 2>&1");
  ASSERT_TRUE(imported.starts_with("sha256:")) << imported;
  bin_.setenv("DOCKER_HOST", (*daemon)->host());
  const auto r = extract({"--from-daemon", ref});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read(home_ / "out.gz") == gzip_fastest(yaml_));
  // The daemon is running but has no such image, so the failure comes from the lookup, and no
  // output file may be created.
  const auto missing = extract({"--from-daemon", "127.0.0.1:5000/org/absent:v1", "-o", "x.gz"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("velmora: error: failed to fetch package from remote: "))
      << missing.err;
  EXPECT_FALSE(sfs::exists(home_ / "x.gz"));
}

}  // namespace
}  // namespace velmora::cmd::vpkg
