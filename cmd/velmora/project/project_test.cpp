// `project init` and `project build` run as a user runs them. The build meets a
// docker-registry holding the function base images (made here, for two
// architectures, reached through the project's image-config rewrites) and a
// Docker daemon with the stand-in images of the KCL and Python generators; the
// package file it writes is read back here and loaded by `docker load`.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "apis/pkg/meta/v1/meta.h"
#include "cmd/velmora/help/golden.h"
#include "cmd/velmora/project/init.h"
#include "internal/project/functions/functions.h"
#include "internal/project/images.h"
#include "platform/docker/client.h"
#include "platform/http/curl.h"
#include "platform/io/io.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"
#include "platform/oci/layer.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/remote/remote.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/proc/proc.h"
#include "platform/tar/tar.h"
#include "platform/yaml/reader.h"
#include "test/e2e/binary.h"
#include "test/e2e/full_disk.h"
#include "test/images/images.h"
#include "test/peers/dockerd.h"
#include "test/peers/registry.h"
#include "test/standin/schematools/images.h"
#include "test/tempdir/tempdir.h"

namespace velmora::cmd::project {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Binary;
using e2e::Outcome;
using velmora::test::write_file;

std::string read(const sfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `dir`, relative to it, directories ending in "/".
std::set<std::string> tree(const sfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    out.insert(sfs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  }
  return out;
}

unsigned mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ProjectInit, ScaffoldsTheProjectAndRefusesWhatItMustNot) {
  Binary b;
  const sfs::path home(b.home());
  Outcome made = b.run({"project", "init", "my-project"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "");
  const sfs::path dir = home / "my-project";
  EXPECT_EQ(tree(dir), (std::set<std::string>{
                           "apis/", "apis/.gitkeep", "examples/", "examples/.gitkeep", "functions/",
                           "functions/.gitkeep", "operations/", "operations/.gitkeep", "tests/",
                           "tests/.gitkeep", "velmora-project.yaml"}));
  EXPECT_EQ(read(dir / "velmora-project.yaml"),
            "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: my-project\n"
            "spec:\n  repository: registry.example.com/my-org/my-project\n");
  EXPECT_EQ(read(dir / "velmora-project.yaml"), scaffold_project_file("my-project"));
  EXPECT_EQ(read(dir / "apis/.gitkeep"), "");
  // The modes less a umask of 022 at most.
  EXPECT_EQ(mode_of(dir / "velmora-project.yaml"), 0600u);
  EXPECT_EQ(mode_of(dir / "apis") & 0700, 0700u);
  EXPECT_EQ(mode_of(dir / "apis") & 0077, 0u);
  EXPECT_EQ(mode_of(dir) & 0027, 0u);

  // The scaffold is a project the other commands read.
  Outcome parsed = b.run(
      {"project", "build", "-f", "my-project/velmora-project.yaml", "--repository", "Bad Repo"});
  EXPECT_NE(parsed.status, 0);
  EXPECT_NE(parsed.err.find("failed to parse repository"), std::string::npos) << parsed.err;

  sfs::create_directories(home / "with-git/.git");
  write_file(home / "with-gitignore/.gitignore", "x\n");
  write_file(home / "a-file", "x\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"project", "init", "My_Project"},
       1,
       "velmora: error: 'My_Project' is not a valid project name. DNS-1035 constraints: a "
       "DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
       "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
       "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')\n"},
      {{"project", "init", "ok", "-d", "with-git"}, 0, ""},
      {{"project", "init", "ok", "--directory", "with-gitignore"},
       1,
       "velmora: error: directory " + (home / "with-gitignore").string() + " is not empty\n"},
      {{"project", "init", "ok", "-d", "a-file"},
       1,
       "velmora: error: path " + (home / "a-file").string() + " is not a directory\n"},
      {{"project", "init", "my-project"}, 1, "velmora: error: directory my-project is not empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome o = b.run(c.args);
    EXPECT_EQ(o.status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(o.err, c.err);
    }
  }
  EXPECT_FALSE(sfs::exists(home / "My_Project"));
  EXPECT_TRUE(sfs::exists(home / "with-git/velmora-project.yaml"));
  EXPECT_FALSE(sfs::exists(home / "with-gitignore/velmora-project.yaml"));
}

// On a full disk the project file cannot be written: the target is left as it
// was found, so that the same command goes through once there is room.
TEST(ProjectInit, AFullDiskLeavesTheTargetAsFoundForTheRetry) {
  velmora::test::TempDir scratch;
  if (!e2e::private_disks_work(scratch.path)) GTEST_SKIP() << "no private tmpfs mounts here";
  const std::string made =
      "./demo/apis/\n./demo/apis/.gitkeep: \n./demo/examples/\n./demo/examples/.gitkeep: \n"
      "./demo/functions/\n./demo/functions/.gitkeep: \n./demo/operations/\n"
      "./demo/operations/.gitkeep: \n./demo/tests/\n./demo/tests/.gitkeep: \n"
      "./demo/velmora-project.yaml: " + scaffold_project_file("demo");
  struct Case {
    const char* name;
    std::string setup;
    std::string found;  // what the disk holds before, and after the failure
  };
  const Case cases[] = {
      {"a new directory", "", ""},
      {"a directory holding only .git", "mkdir -p demo/.git", "./demo/\n./demo/.git/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::test::TempDir disk;
    Binary b;
    b.run_through(e2e::on_full_disk(disk.path, c.setup, 0, true));
    const Outcome o = b.run({"project", "init", "demo", "-d", disk.path + "/demo"});
    const std::string retried =
        "./demo/\n" + (c.found.empty() ? std::string() : std::string("./demo/.git/\n")) + made;
    EXPECT_EQ(o.out, "status 1\n" + c.found + "status 0\n" + retried) << o.err;
    EXPECT_NE(o.err.find("velmora: error: failed to write velmora-project.yaml: "),
              std::string::npos)
        << o.err;
  }
}

// The package file is named after the project: a name that is none of an
// object's is refused before anything is built or written.
TEST(ProjectBuildOutput, ANameThatLeavesTheOutputDirectoryIsRefused) {
  Binary b;
  const sfs::path home(b.home());
  write_file(home / "p/velmora-project.yaml",
        "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: ../../escape\n"
        "spec:\n  repository: registry.example.com/my-org/demo\n");
  const auto before = tree(home);
  const Outcome o = b.run({"project", "build", "-f", "p/velmora-project.yaml"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.err,
            "velmora: error: invalid file name \"../../escape\" from an object name: a lowercase "
            "RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', "
            "and must start and end with an alphanumeric character (e.g. 'example.com', regex "
            "used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')\n");
  EXPECT_EQ(tree(home), before);
}

// A project without an APIs directory has no APIs, as one without a functions
// or examples directory has no functions or examples; a project whose APIs
// need no bindings builds without a Docker environment (the Docker host here
// cannot be reached).
TEST(ProjectBuildOutput, NoAPIsDirectoryAndAPIsWithoutDefinitionsNeedNoDocker) {
  struct Case {
    const char* name;
    std::function<void(const sfs::path&)> setup;
  };
  const Case cases[] = {
      {"no APIs directory", [](const sfs::path&) {}},
      {"a Composition and no definition",
       [](const sfs::path& dir) {
         write_file(dir / "apis/buckets/composition.yaml",
                    "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata:\n"
                    "  name: buckets.example.org\nspec:\n  compositeTypeRef:\n"
                    "    apiVersion: example.org/v1alpha1\n    kind: XBucket\n"
                    "  mode: Pipeline\n  pipeline: []\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Binary b;
    b.setenv("DOCKER_HOST", "ssh://nobody@docker.invalid");
    b.setenv("VELMORA_VPKG_CACHE", b.home() + "/cache");
    const sfs::path home(b.home());
    write_file(home / "p/velmora-project.yaml",
               "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\n"
               "spec:\n  repository: registry.example.com/my-org/demo\n");
    c.setup(home / "p");
    const Outcome o = b.run({"project", "build", "-f", "p/velmora-project.yaml"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Built project \"demo\" to _output/demo.vpkg\n");
    EXPECT_TRUE(sfs::is_regular_file(home / "_output/demo.vpkg"));
  }
}

// A package that cannot be written on a full disk takes back the output
// directories the build made for it; one that was there stays as it was. A
// project without functions or APIs builds without a Docker daemon.
TEST(ProjectBuildOutput, AFailedWriteTakesBackTheDirectoriesItMade) {
  velmora::test::TempDir scratch;
  if (!e2e::private_disks_work(scratch.path)) GTEST_SKIP() << "no private tmpfs mounts here";
  struct Case {
    const char* name;
    std::string setup;
    std::string found;  // what the disk holds before, and after the failure
  };
  const Case cases[] = {
      {"new directories", "", ""},
      {"a directory that was there", "mkdir -p out && echo kept > out/other",
       "./out/\n./out/other: kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::test::TempDir disk;
    Binary b;
    const sfs::path home(b.home());
    write_file(home / "p/velmora-project.yaml",
               "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: demo\n"
               "spec:\n  repository: registry.example.com/my-org/demo\n");
    for (const char* d : {"apis", "functions", "examples"}) sfs::create_directories(home / "p" / d);
    b.run_through(e2e::on_full_disk(disk.path, c.setup, 0, true));
    const Outcome o =
        b.run({"project", "build", "-f", (home / "p/velmora-project.yaml").string(), "-o",
               disk.path + "/out/a"});
    // The retry on a disk with room writes the package; its bytes are not compared here.
    const std::string retried = "Built project \"demo\" to " + disk.path +
                                "/out/a/demo.vpkg\nstatus 0\n./out/\n./out/a/\n./out/a/demo.vpkg: ";
    EXPECT_TRUE(o.out.starts_with("status 1\n" + c.found + retried)) << o.out.substr(0, 200);
    EXPECT_NE(o.err.find("velmora: error: failed to write package to file: "), std::string::npos)
        << o.err;
  }
}

TEST(ProjectHelp, PagesOfInitAndBuild) {
  Binary b;
  for (const auto& [command, golden] : {std::pair<std::string, std::string>{"init", "init_help.txt"},
                                        {"build", "build_help.txt"}}) {
    SCOPED_TRACE(command);
    const Outcome o = b.run({"project", command, "--help"});
    EXPECT_EQ(o.status, 0) << o.err;
    help::testing::expect_golden(golden, o.out);
  }
}

// A function base image for one architecture: a file, and a configuration
// that names the architecture.
oci::ImagePtr base_image(const std::string& arch) {
  auto writer = oci::new_layer_writer();
  EXPECT_TRUE(
      writer->write(test::images::tar_of({{"function", "#!/bin/sh\necho " + arch + "\n"}})));
  auto layer = writer->finish();
  EXPECT_TRUE(layer) << layer.error().text();
  auto img = oci::mutate::append_layers(oci::empty_image(), {{.layer = *layer}});
  EXPECT_TRUE(img);
  oci::ConfigFile config{.architecture = arch, .os = "linux"};
  config.config.entrypoint = kube::List<std::string>{"/function"};
  config.rootfs.diff_ids.push_back(*(*layer)->diff_id());
  config.rootfs.type = "layers";
  auto with = oci::mutate::config_file(*img, config);
  EXPECT_TRUE(with) << with.error().text();
  return *with;
}

constexpr std::string_view kXRD = R"(apiVersion: apiextensions.velmora.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xbuckets.example.org
spec:
  group: example.org
  names:
    kind: XBucket
    plural: xbuckets
  versions:
  - name: v1alpha1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              region:
                type: string
)";

class ProjectBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fail = [](const Error& e) { failure_ = new std::string(e.text()); };
    auto p = test::standin::start_generator_peers();
    if (!p) return fail(p.error());
    peers_ = new test::standin::GeneratorPeers(std::move(*p));
    registry_ = peers_->registry.get();

    auto transport = http::new_curl_transport({});
    if (!transport) return fail(transport.error());
    auto keychain = oci::remote::static_keychain({});
    const oci::remote::Options options{.transport = transport->get(), .keychain = keychain.get()};
    for (const char* name : {"velmora-contrib/function-marlin:v0.12.1", "velmora-contrib/function-stencil:v0.12.0",
                             "distroless/static-debian12:nonroot"}) {
      auto index = oci::empty_index();
      for (const char* arch : {"amd64", "arm64"}) {
        auto next = oci::mutate::append_manifests(
            index,
            {{.image = base_image(arch),
              .descriptor = {.platform = oci::Platform{.architecture = arch, .os = "linux"}}}});
        if (!next) return fail(next.error());
        index = *next;
      }
      auto ref = oci::Reference::parse(registry_->host() + "/" + name);
      if (!ref) return fail(ref.error());
      if (auto w = oci::remote::write_index(Ctx{}.with_timeout(60s), *ref, *index, options); !w) {
        return fail(w.error());
      }
    }
  }
  static void TearDownTestSuite() {
    delete peers_;
    delete failure_;
    peers_ = nullptr;
    registry_ = nullptr;
    failure_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(failure_, nullptr) << *failure_; }

  // A scaffolded project "shop" in `b`'s home with an API, a KCL function
  // and a Go-template function, whose bases come from the test's registry.
  static sfs::path scaffold(Binary& b) {
    Outcome made = b.run({"project", "init", "shop"});
    EXPECT_EQ(made.status, 0) << made.err;
    const sfs::path dir = sfs::path(b.home()) / "shop";
    std::ofstream(dir / "velmora-project.yaml", std::ios::app)
        << "  imageConfigs:\n"
           "  - metadata:\n      name: test-registry\n"
           "    spec:\n"
           "      matchImages:\n      - prefix: vpkg.velmora.io/velmora-contrib\n"
           "      rewriteImage:\n        prefix: "
        << registry_->host() << "/velmora-contrib\n";
    write_file(dir / "apis/xbucket/definition.yaml", std::string(kXRD));
    write_file(dir / "functions/compose-kcl/kcl.mod", "[package]\nname = \"compose-kcl\"\n");
    write_file(dir / "functions/compose-kcl/main.k", "items = []\n");
    write_file(dir / "functions/render-tmpl/01-bucket.yaml.gotmpl",
          "apiVersion: example.org/v1alpha1\nkind: Bucket\n");
    write_file(dir / "functions/compose-kcl/examples/bucket.yaml",
          "apiVersion: example.org/v1alpha1\nkind: XBucket\nmetadata:\n  name: b\n");
    return dir;
  }

  // Adds a Go function to the project at `dir`, its base image from the
  // test's registry.
  static void add_go_function(const sfs::path& dir) {
    std::ofstream(dir / "velmora-project.yaml", std::ios::app)
        << "  - metadata:\n      name: test-go-base\n"
           "    spec:\n"
           "      matchImages:\n      - prefix: "
        << internal::project::functions::default_images().go_base
        << "\n      rewriteImage:\n        prefix: " << registry_->host()
        << "/distroless/static-debian12:nonroot\n";
    write_file(dir / "functions/serve-go/go.mod", "module example.test/serve\n\ngo 1.19\n");
    write_file(dir / "functions/serve-go/main.go",
          "package main\n\nimport (\n\t\"fmt\"\n\t\"net/http\"\n)\n\n"
          "func main() { fmt.Println(http.StatusOK) }\n");
  }

  static inline test::standin::GeneratorPeers* peers_ = nullptr;
  static inline test::peers::Registry* registry_ = nullptr;
  static inline std::string* failure_ = nullptr;
};

std::string docker_cli(const std::vector<std::string>& args) {
  auto runner = proc::new_os_runner();
  auto out = runner->run(Ctx{}.with_timeout(120s), {.program = "docker", .args = args});
  if (!out) {
    ADD_FAILURE() << out.error().text();
    return {};
  }
  return out->out;
}

// The entry `name` of the tar `archive`, or nothing.
std::string entry_of(const std::string& archive, const std::string& name) {
  auto in = io::view_reader(archive);
  tar::Reader t(*in);
  while (true) {
    auto h = t.next();
    if (!h || !*h) return {};
    if ((*h)->name == name) return *io::read_all(t, 1 << 24);
  }
}

TEST_F(ProjectBuild, BuildsEveryFunctionAndTheConfigurationIntoOnePackageFile) {
  Binary b;
  b.setenv("VELMORA_VPKG_CACHE", b.home() + "/cache");
  const sfs::path dir = scaffold(b);
  // Run from the parent of the project: the output lands below the working
  // directory, not below the project.
  Outcome built =
      b.run({"project", "build", "-f", "shop/velmora-project.yaml", "--max-concurrency", "0"});
  ASSERT_EQ(built.status, 0) << built.err;
  const sfs::path file = sfs::path(b.home()) / "_output/shop.vpkg";
  EXPECT_EQ(built.out, "Built project \"shop\" to _output/shop.vpkg\n");
  ASSERT_TRUE(sfs::exists(file));
  EXPECT_FALSE(sfs::exists(dir / "_output"));
  // The schemas of the project's APIs were generated into the project.
  EXPECT_TRUE(sfs::exists(dir / "schemas"));

  // The layout: configurations and blobs, each once and 0644, manifest.json last.
  std::string archive = read(file);
  auto in = io::view_reader(archive);
  tar::Reader r(*in);
  std::vector<std::string> names;
  while (true) {
    auto h = r.next();
    ASSERT_TRUE(h.has_value()) << h.error().text();
    if (!*h) break;
    EXPECT_EQ((*h)->mode, 0644) << (*h)->name;
    EXPECT_EQ((*h)->type, tar::kTypeRegular) << (*h)->name;
    names.push_back((*h)->name);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "manifest.json");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  auto loaded = oci::tarball::read(io::file_opener(file.string()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  const std::string repo = "registry.example.com/my-org/shop";
  std::vector<std::string> joined;
  std::map<std::string, oci::ImagePtr> by_tag;
  for (const auto& l : *loaded) {
    std::string j;
    for (const std::string& t : l.tags) {
      j += (j.empty() ? "" : ",") + t;
      by_tag[t] = l.image;
    }
    joined.push_back(j);
  }
  EXPECT_TRUE(std::is_sorted(joined.begin(), joined.end()));
  std::vector<std::string> tags;
  for (const auto& [t, img] : by_tag) tags.push_back(t);
  EXPECT_EQ(tags,
            (std::vector<std::string>{repo + ":configuration", repo + "_compose-kcl:amd64",
                                      repo + "_compose-kcl:arm64", repo + "_render-tmpl:amd64",
                                      repo + "_render-tmpl:arm64"}));
  const std::string manifest = entry_of(archive, "manifest.json");
  EXPECT_NE(manifest.find("\"RepoTags\":[\"" + repo + ":configuration\"]"), std::string::npos)
      << manifest;
  EXPECT_EQ(manifest.find("LayerSources"), std::string::npos);

  // The Configuration pins each function by the digest of the index its
  // images make, and the read images give that digest back.
  auto config_layers = by_tag[repo + ":configuration"]->layers();
  ASSERT_TRUE(config_layers.has_value());
  std::string stream;
  for (const oci::LayerPtr& l : *config_layers) {
    auto u = l->uncompressed();
    ASSERT_TRUE(u.has_value());
    auto layer_tar = io::read_all(**u, 1 << 24);
    ASSERT_TRUE(layer_tar.has_value());
    if (auto got = entry_of(*layer_tar, "package.yaml"); !got.empty()) stream = got;
  }
  auto docs = yaml::parse_stream(stream);
  ASSERT_TRUE(docs.has_value() && !docs->empty()) << stream;
  auto cfg = kube::decode<apis::pkg::meta::v1::Configuration>(docs->front());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  ASSERT_EQ(cfg->spec.meta_spec.depends_on.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string fn = i == 0 ? "compose-kcl" : "render-tmpl";
    const auto& d = cfg->spec.meta_spec.depends_on[i];
    EXPECT_EQ(d.package, repo + "_" + fn);
    EXPECT_EQ(d.kind, "Function");
    auto index = internal::project::build_index(
        {by_tag[repo + "_" + fn + ":arm64"], by_tag[repo + "_" + fn + ":amd64"]});
    ASSERT_TRUE(index.has_value()) << index.error().text();
    EXPECT_EQ(oci::index_digest(*index->index)->to_string(), d.version) << fn;
  }
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ(kube::decode<kube::TypeMeta>((*docs)[1])->kind, "CompositeResourceDefinition");

  // A real daemon loads the file and knows every tag.
  const std::string loaded_out = docker_cli({"load", "-i", file.string()});
  for (const std::string& t : tags) {
    EXPECT_NE(loaded_out.find(t), std::string::npos) << t << " in " << loaded_out;
    docker_cli({"image", "inspect", t});
  }
  // What the daemon saves of them reads back as the same images.
  const std::string saved = (sfs::path(b.home()) / "saved.tar").string();
  std::vector<std::string> save{"save", "-o", saved};
  save.insert(save.end(), tags.begin(), tags.end());
  docker_cli(save);
  auto resaved = oci::tarball::read(io::file_opener(saved));
  ASSERT_TRUE(resaved.has_value()) << resaved.error().text();
  std::set<std::string> seen;
  for (const auto& l : *resaved) {
    for (const std::string& t : l.tags) {
      if (!by_tag.contains(t)) continue;
      seen.insert(t);
      EXPECT_EQ(*oci::config_name(*l.image), *oci::config_name(*by_tag[t])) << t;
      auto ours = by_tag[t]->layers();
      auto theirs = l.image->layers();
      ASSERT_TRUE(ours.has_value() && theirs.has_value());
      ASSERT_EQ(theirs->size(), ours->size()) << t;
      for (std::size_t i = 0; i < ours->size(); ++i) {
        EXPECT_EQ(*(*theirs)[i]->diff_id(), *(*ours)[i]->diff_id()) << t;
      }
    }
  }
  EXPECT_EQ(seen, std::set<std::string>(tags.begin(), tags.end()));
  for (const std::string& t : tags) docker_cli({"image", "rm", t});
}

// Path -> bytes of every file below `dir`.
std::map<std::string, std::string> contents(const sfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[sfs::relative(e.path(), dir).string()] = read(e.path());
  }
  return out;
}

// The images of the containers the daemon created while `run` ran, one
// entry per container.
std::multiset<std::string> containers_created(const std::function<void()>& run) {
  auto now = [] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>(ns % 1000000000));
    return std::string(text);
  };
  const std::string since = now();
  run();
  std::this_thread::sleep_for(100ms);
  const std::string until = now();
  std::istringstream lines(docker_cli({"events", "--since", since, "--until", until, "--filter",
                                       "type=container", "--filter", "event=create", "--format",
                                       "{{.Actor.Attributes.image}}"}));
  std::multiset<std::string> out;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// A build of an unchanged project runs no generator again and leaves the
// bindings as they are; a lost file of one language, or a changed API, makes
// the generators concerned run again.
TEST_F(ProjectBuild, BindingsAreGeneratedAgainOnlyWhenTheirInputsOrFilesChanged) {
  Binary b;
  b.setenv("VELMORA_VPKG_CACHE", b.home() + "/cache");
  const sfs::path dir = scaffold(b);
  auto build = [&] {
    Outcome built = b.run({"project", "build", "-f", "shop/velmora-project.yaml"});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out, "Built project \"shop\" to _output/shop.vpkg\n");
  };
  const std::string kcl = "docker.io/kcllang/kcl:v0.11.2";
  const std::string python = "docker.io/koxudaxi/datamodel-code-generator:0.31.2";
  auto runs = [](const std::multiset<std::string>& made, const std::string& image) {
    return made.count(image);
  };
  const sfs::path schemas = dir / "schemas";

  auto first = containers_created(build);
  EXPECT_EQ(runs(first, kcl), 1u);
  EXPECT_EQ(runs(first, python), 1u);
  const auto generated = contents(schemas);
  const auto package = read(sfs::path(b.home()) / "_output/shop.vpkg");

  // Unchanged: no generator container, the same bindings and the same package.
  auto second = containers_created(build);
  EXPECT_EQ(runs(second, kcl), 0u);
  EXPECT_EQ(runs(second, python), 0u);
  EXPECT_EQ(contents(schemas), generated);
  EXPECT_EQ(read(sfs::path(b.home()) / "_output/shop.vpkg"), package);

  struct Case {
    const char* name;
    std::function<void()> change;
    std::size_t kcl_runs, python_runs;
  };
  std::string python_file, kcl_file;
  for (const auto& [path, bytes] : generated) {
    if (python_file.empty() && path.starts_with("python/") && path.ends_with(".py")) python_file = path;
    if (kcl_file.empty() && path.starts_with("kcl/") && path.find("k8s/") == std::string::npos &&
        path.ends_with(".k"))
      kcl_file = path;
  }
  ASSERT_FALSE(python_file.empty());
  ASSERT_FALSE(kcl_file.empty());
  const Case cases[] = {
      {"a generated Python file removed", [&] { sfs::remove(schemas / python_file); }, 0, 1},
      {"a generated KCL file edited", [&] { write_file(schemas / kcl_file, "edited\n"); }, 1, 0},
      {"the inputs record removed", [&] { sfs::remove(schemas / ".inputs.json"); }, 1, 1},
      {"the API changed",
       [&] {
         std::string xrd(kXRD);
         xrd += "              size:\n                type: integer\n";
         write_file(dir / "apis/xbucket/definition.yaml", xrd);
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto made = containers_created(build);
    EXPECT_EQ(runs(made, kcl), c.kcl_runs);
    EXPECT_EQ(runs(made, python), c.python_runs);
    // What was lost or edited is back as it was made.
    if (std::string_view(c.name) != "the API changed") {
      EXPECT_EQ(contents(schemas), generated);
    }
    // And the build after it generates nothing again.
    auto after = containers_created(build);
    EXPECT_EQ(runs(after, kcl) + runs(after, python), 0u);
  }
}

TEST_F(ProjectBuild, AFailedBuildLeavesTheOldPackageFileUntouched) {
  Binary b;
  b.setenv("VELMORA_VPKG_CACHE", b.home() + "/cache");
  const sfs::path dir = scaffold(b);
  write_file(dir / "apis/broken.yaml", "kind: [\n");
  write_file(sfs::path(b.home()) / "_output/shop.vpkg", "the old build\n");
  Outcome built = b.run({"project", "build", "-f", "shop/velmora-project.yaml"});
  EXPECT_EQ(built.status, 1);
  EXPECT_NE(built.err.find("failed to collect API resources: failed to parse file "
                           "\"/broken.yaml\""),
            std::string::npos)
      << built.err;
  EXPECT_EQ(read(sfs::path(b.home()) / "_output/shop.vpkg"), "the old build\n");
  EXPECT_EQ(tree(sfs::path(b.home()) / "_output"), std::set<std::string>{"shop.vpkg"});
}

// A scaffolded project builds, and its package file pushes to the registry:
// every function as an index whose digest is the one the Configuration pins,
// read back with skopeo, and the configuration under the same tag.
TEST_F(ProjectBuild, TheBuiltPackageFilePushesWithTheDigestsTheConfigurationPins) {
  Binary b;
  b.setenv("VELMORA_VPKG_CACHE", b.home() + "/cache");
  scaffold(b);
  const std::string repo = registry_->host() + "/my-org/shop";
  Outcome built = b.run({"project", "build", "-f", "shop/velmora-project.yaml", "--repository", repo});
  ASSERT_EQ(built.status, 0) << built.err;
  Outcome pushed = b.run({"project", "push", "-f", "shop/velmora-project.yaml", "--repository",
                          repo, "--package-file", "_output/shop.vpkg", "-t", "v0.1.0"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "Pushed project \"shop\" to " + repo + ":v0.1.0\n");

  auto loaded = oci::tarball::read(io::file_opener(b.home() + "/_output/shop.vpkg"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  std::map<std::string, oci::ImagePtr> by_tag;
  for (const auto& l : *loaded) by_tag[l.tags.at(0)] = l.image;
  auto runner = proc::new_os_runner();
  auto skopeo = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, "--tls-verify=false");
    auto out = runner->run(Ctx{}.with_timeout(120s), {.program = "skopeo", .args = std::move(args)});
    EXPECT_TRUE(out.has_value()) << out.error().text();
    return out ? out->out : std::string();
  };
  for (const std::string fn : {"compose-kcl", "render-tmpl"}) {
    SCOPED_TRACE(fn);
    const std::string ref = "docker://" + repo + "_" + fn + ":v0.1.0";
    auto index = json::parse(skopeo({"inspect", "--raw", ref}));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->find("mediaType")->as_string(), "application/vnd.oci.image.index.v1+json");
    EXPECT_EQ(index->find("manifests")->as_array().size(), 2u);
    auto pinned = internal::project::build_index(
        {by_tag[repo + "_" + fn + ":amd64"], by_tag[repo + "_" + fn + ":arm64"]});
    ASSERT_TRUE(pinned.has_value()) << pinned.error().text();
    EXPECT_EQ(skopeo({"inspect", "--format", "{{.Digest}}", ref}),
              oci::index_digest(*pinned->index)->to_string() + "\n");
  }
  auto config = json::parse(skopeo({"inspect", "--raw", "docker://" + repo + ":v0.1.0"}));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->find("mediaType")->as_string(),
            "application/vnd.docker.distribution.manifest.v2+json");
}

// The ID and process group of a child of `parent` running `go build`, or zeros.
std::pair<int, int> go_build_child(int parent) {
  for (const auto& e : sfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(e.path() / "stat"), stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp) || ppid != parent) continue;
    std::ifstream in(e.path() / "cmdline");
    std::vector<std::string> argv;
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    if (argv.size() >= 2 && sfs::path(argv[0]).filename() == "go" && argv[1] == "build") {
      return {std::stoi(name), pgrp};
    }
  }
  return {0, 0};
}

// Whether any process of the group `pgid` is left, after waiting up to 10 s
// for it to go.
bool group_left(int pgid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A signal while a Go function's `go build` runs (standard output not a
// console) ends the build with 128 + the signal: the toolchain's processes go
// with it, no container or network of the run is left, and the old package
// file stays as it was with nothing beside it.
TEST_F(ProjectBuild, ASignalDuringAGoBuildEndsTheRunAndLeavesNothing) {
  if (std::string(VELMORA_GO).empty()) GTEST_SKIP() << "no Go toolchain";
  struct Case {
    int signo;
    int status;
  };
  for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.signo);
    Binary b;
    b.setenv("VELMORA_VPKG_CACHE", b.home() + "/cache");
    // A build cache of its own, empty: the toolchain compiles the standard
    // library, which takes long enough to be interrupted.
    b.setenv("GOCACHE", b.home() + "/gocache");
    const sfs::path dir = scaffold(b);
    add_go_function(dir);
    const sfs::path output = sfs::path(b.home()) / "_output";
    write_file(output / "shop.vpkg", "the old build\n");
    std::pair<int, int> go{0, 0};
    Outcome built = b.run({"project", "build", "-f", "shop/velmora-project.yaml"}, "", [&](int pid) {
      for (int i = 0; i < 6000 && go.first == 0; ++i) {
        go = go_build_child(pid);
        if (go.first == 0) std::this_thread::sleep_for(10ms);
      }
      if (go.first != 0) ::kill(pid, c.signo);
    });
    ASSERT_NE(go.first, 0) << "no go build seen; " << built.err;
    EXPECT_EQ(built.status, c.status) << built.err;
    EXPECT_EQ(built.out, "");
    EXPECT_FALSE(group_left(go.second)) << "go build's processes left";
    EXPECT_EQ(docker_cli({"ps", "-aq", "--filter", "label=io.velmora.run"}), "") << "containers left";
    EXPECT_EQ(docker_cli({"network", "ls", "-q", "--filter", "label=io.velmora.run"}), "")
        << "networks left";
    EXPECT_EQ(read(output / "shop.vpkg"), "the old build\n");
    EXPECT_EQ(tree(output), std::set<std::string>{"shop.vpkg"});
  }
}

// A registry that takes connections and never answers them.
class SilentRegistry {
 public:
  SilentRegistry() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback interface";
      return;
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentRegistry() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t connections() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> held_;
  std::thread accepting_;
};

// A signal while a push waits for its registry ends it with 128 + the signal
// (standard output not a console), and the package file stays as it was.
TEST_F(ProjectBuild, ASignalEndsAPushWaitingForItsRegistry) {
  Binary b;
  b.setenv("VELMORA_VPKG_CACHE", b.home() + "/cache");
  scaffold(b);
  SilentRegistry silent;
  const std::string repo = silent.host() + "/my-org/shop";
  Outcome built = b.run({"project", "build", "-f", "shop/velmora-project.yaml", "--repository", repo});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string package = read(sfs::path(b.home()) / "_output/shop.vpkg");
  struct Case {
    int signo;
    int status;
  };
  for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.signo);
    const std::size_t before = silent.connections();
    bool sent = false;
    const auto start = std::chrono::steady_clock::now();
    Outcome pushed = b.run({"project", "push", "-f", "shop/velmora-project.yaml", "--repository", repo,
                            "--package-file", "_output/shop.vpkg", "-t", "v0.1.0"},
                           "", [&](int pid) {
                             for (int i = 0; i < 3000 && !sent; ++i) {
                               if (silent.connections() > before) {
                                 ::kill(pid, c.signo);
                                 sent = true;
                               } else {
                                 std::this_thread::sleep_for(10ms);
                               }
                             }
                           });
    ASSERT_TRUE(sent) << pushed.err;
    EXPECT_EQ(pushed.status, c.status) << pushed.err;
    EXPECT_EQ(pushed.out, "");
    // Ended by the signal, not by a timeout of its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(read(sfs::path(b.home()) / "_output/shop.vpkg"), package);
  }
}

}  // namespace
}  // namespace velmora::cmd::project
