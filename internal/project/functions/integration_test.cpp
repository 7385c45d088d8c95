// The builders against a registry and a Docker daemon the test starts, with
// base images made here and pushed to that registry (nothing is pulled from
// outside), reached through the project's image-config rewrites. The built
// amd64 images run in the daemon and print their fixture's line; skopeo and
// tar read what was pushed; no container is left behind. The cases that run
// no image build against the registry with a daemon held in memory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/containers/docker.h"
#include "internal/project/functions/functions.h"
#include "internal/project/functions/image_config_for_test.h"
#include "pkg/vpkg/names.h"
#include "platform/docker/fake.h"
#include "platform/fs/base_path.h"
#include "platform/http/curl.h"
#include "platform/io/io.h"
#include "platform/json/parse.h"
#include "platform/oci/config.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/remote/locations.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"
#include "platform/tar/tar.h"
#include "test/images/images.h"
#include "test/peers/dockerd.h"
#include "test/peers/registry.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::project::functions {
namespace {

using namespace std::chrono_literals;
using apis::pkg::v1beta1::ImageConfig;
namespace images = test::images;
using test::write_file;

// Each call starts a fresh deadline, so the limit covers one operation and not the whole test. A
// builder, registry or daemon that hangs then ends that step instead of the whole run.
Ctx bounded(std::chrono::seconds s = 300s) { return Ctx{}.with_timeout(s); }

// Counts the manifest requests for each repository, so that a test can tell
// how often a base was fetched.
class CountingTransport final : public http::Transport {
 public:
  explicit CountingTransport(std::unique_ptr<http::Transport> inner) : inner_(std::move(inner)) {}
  // Only GETs of manifests are counted, so an existence check by HEAD leaves the number alone. The
  // key is the text between "/v2/" and "/manifests/":
  // ".../v2/velmora-contrib/function-marlin/manifests/v0.12.1" counts under
  // "velmora-contrib/function-marlin". The count is taken before the request is sent, so a failed
  // fetch counts too, and the lock ends with the if block, so concurrent requests do not wait for
  // one another on the network.
  Result<http::Response> round_trip(const Ctx& ctx, const http::Request& request) override {
    if (request.method == "GET" && request.url.find("/manifests/") != std::string::npos) {
      std::lock_guard lock(mu_);
      const auto v2 = request.url.find("/v2/");
      const auto end = request.url.find("/manifests/");
      if (v2 != std::string::npos) ++manifests_[request.url.substr(v2 + 4, end - v2 - 4)];
    }
    return inner_->round_trip(ctx, request);
  }
  // A repository not seen yet is inserted with 0 and reported as such, which is why reading needs
  // the lock and the method is not const.
  int manifests(const std::string& repository) {
    std::lock_guard lock(mu_);
    return manifests_[repository];
  }

 private:
  std::unique_ptr<http::Transport> inner_;
  // Guards manifests_, since a builder may send requests from several threads.
  std::mutex mu_;
  std::map<std::string, int> manifests_;
};

// An uncompressed tar as a layer.
oci::LayerPtr layer_of(const std::string& archive) {
  auto writer = oci::new_layer_writer();
  EXPECT_TRUE(writer->write(archive));
  auto layer = writer->finish();
  EXPECT_TRUE(layer) << layer.error().text();
  return *layer;
}

// A package image for one architecture: a busybox runtime with `files`,
// then the package-metadata and examples layers that builders leave out.
oci::ImagePtr package_image(const std::string& arch, const std::vector<images::File>& files,
                            const std::vector<std::string>& entrypoint,
                            const std::vector<std::string>& cmd = {}) {
  images::Spec spec = images::busybox();
  spec.applets.push_back("test");
  spec.files = files;
  auto root = images::rootfs(spec);
  EXPECT_TRUE(root) << root.error().text();
  // The runtime goes first and without an annotation. The two layers appended after it carry one,
  // which is the difference a builder can tell them apart by.
  std::vector<oci::ImageLayer> layers{{.layer = layer_of(*root)}};
  layers.push_back(
      {.layer = layer_of(images::tar_of({{"package.yaml", "kind: Function\n"}})),
       .annotations = {{std::string(::velmora::vpkg::kAnnotationKey), "base"}}});
  layers.push_back(
      {.layer = layer_of(images::tar_of({{".tw/examples.yaml", "kind: Example\n"}})),
       .annotations = {{std::string(::velmora::vpkg::kAnnotationKey), "tarnwick"}}});
  oci::ConfigFile config{.architecture = arch, .os = "linux"};
  // These two entries are what the tests look for at the front of a built image's environment, to
  // show that the base's variables survive.
  config.config.env = kube::List<std::string>{"PATH=/bin", "LANG=C.UTF-8"};
  config.config.entrypoint = kube::List<std::string>(entrypoint);
  // An empty `cmd` leaves the field unset instead of storing an empty list; the Python test relies
  // on the two being distinguishable when it checks has_value().
  if (!cmd.empty()) config.config.cmd = kube::List<std::string>(cmd);
  // The config must list the digests of the uncompressed layers in the same order as the manifest
  // lists the layers, so this runs once the list is complete and before it is moved away below.
  for (const auto& l : layers) config.rootfs.diff_ids.push_back(l.layer->diff_id().value());
  return oci::assemble_image({.manifest_media_type = std::string(oci::media_type::kDockerManifest),
                              .config_media_type = std::string(oci::media_type::kDockerConfig),
                              .raw_config = config.to_string(),
                              .layers = std::move(layers)});
}

oci::ImageIndexPtr index_of(const std::vector<std::pair<std::string, oci::ImagePtr>>& images) {
  std::vector<oci::mutate::IndexAddendum> entries;
  for (const auto& [arch, image] : images) {
    // The platform in the descriptor is what a pull for one architecture selects by; an index
    // built from an amd64 entry alone therefore has nothing to offer for arm64.
    entries.push_back({.image = image,
                       .descriptor = {.media_type = std::string(oci::media_type::kDockerManifest),
                                      .platform = oci::Platform{.architecture = arch,
                                                                .os = "linux"}}});
  }
  auto index = oci::mutate::append_manifests(oci::empty_index(), entries);
  EXPECT_TRUE(index);
  return *index;
}

const std::string kPasswd = "root:x:0:0::/root:/bin/sh\nnonroot:x:65532:65532::/home/nonroot:/bin/sh\n";
// Goes into the Python runtime only, whose built image runs as "nonroot:nonroot": Docker looks
// both names up in the image's own passwd and group files when the container starts.
const std::string kGroup = "root:x:0:\nnonroot:x:65532:\n";

// The stand-in of the Python build image: apt-get, python3 -m venv, pip and
// hatch as shell scripts that keep the build script's contract. The wheel
// carries the function's LINE; pip installs a console entry point printing
// it (with what the container was given), or fails as pip does when a
// dependency has no prebuilt wheel for the architecture.
images::Spec python_build_image() {
  images::Spec spec = images::busybox();
  // The name is the target of the "debian" rewrite in image_configs(). The image is built straight
  // into the daemon under this name and is not pushed to the registry.
  spec.ref = "images.velmora.test/python-build:13-slim";
  // The tools the scripts below call beyond what the busybox spec already lists; a script whose
  // tool is missing would fail inside the build container.
  spec.applets.insert(spec.applets.end(), {"test", "sed", "cp", "chmod", "grep"});
  const std::string apt = "#!/bin/sh\necho \"apt-get $*\"\n";
  const std::string python3 =
      "#!/bin/sh\n"
      "test \"$1 $2\" = \"-m venv\" || { echo \"python3: unsupported: $*\" >&2; exit 2; }\n"
      "mkdir -p \"$3/bin\"\n"
      "cp /stand-in/pip /stand-in/hatch \"$3/bin/\"\n";
  // The wheel is plain text: its first line is the message, then a nowheel=ARCH line if fn.py sets
  // NO_WHEEL. With LINE = "hello from python" and schemas/python/models two levels up, the first
  // line is "hello from python +schemas", which proves the schemas reached the container at their
  // place in the project. Exit 4 catches a .venv copied in with the sources; the differing exit
  // codes tell which expectation broke.
  const std::string hatch =
      "#!/bin/sh\n"
      "test \"$1 $2 $3\" = \"build -t wheel\" || exit 2\n"
      "test -f pyproject.toml || { echo \"no pyproject.toml in $(pwd)\" >&2; exit 3; }\n"
      "test ! -e .venv || { echo '.venv was copied in' >&2; exit 4; }\n"
      "mkdir -p \"$4\"\n"
      "line=$(sed -n 's/^LINE = \"\\(.*\\)\"$/\\1/p' function/fn.py)\n"
      "test ! -d ../../schemas/python/models || line=\"$line +schemas\"\n"
      "echo \"$line\" > \"$4/fn-0.1-py3-none-any.whl\"\n"
      "sed -n 's/^NO_WHEEL = \"\\(.*\\)\"$/nowheel=\\1/p' function/fn.py >> \"$4/fn-0.1-py3-none-any.whl\"\n";
  // The architecture is cut out of the target: /fn_aarch64/lib/python3.13/site-packages gives
  // aarch64, and the whole path is then checked against it. Platforms are joined with a leading
  // space in the order given, so the comparison fixes their order as well as their set. `install
  // hatch` succeeds at once, the script being there already. ARCHS and PY_VERSION are expanded
  // while pip runs, so the installed program prints what the build container was given, not what
  // its own container has.
  const std::string pip =
      "#!/bin/sh\n"
      "test \"$1\" = install || exit 2\n"
      "shift\n"
      "target=; wheel=; platforms=\n"
      "for a in \"$@\"; do\n"
      "  case \"$a\" in\n"
      "    --quiet|--only-binary=:all:) ;;\n"
      "    hatch) exit 0 ;;\n"
      "    --platform=*) platforms=\"$platforms ${a#--platform=}\" ;;\n"
      "    --target=*) target=\"${a#--target=}\" ;;\n"
      "    *) wheel=\"$a\" ;;\n"
      "  esac\n"
      "done\n"
      "arch=${target#/fn_}; arch=${arch%%/*}\n"
      "test \"$target\" = \"/fn_$arch/lib/python$PY_VERSION/site-packages\" || exit 5\n"
      "test \"$platforms\" = \" manylinux2014_$arch manylinux_2_28_$arch manylinux_2_34_$arch "
      "manylinux_2_39_$arch manylinux_1_2_$arch\" || { echo \"platforms:$platforms\" >&2; exit 6; }\n"
      "if grep -q \"^nowheel=$arch\\$\" \"$wheel\"; then\n"
      "  echo \"ERROR: No matching distribution found for native-dep (platform $arch)\" >&2\n"
      "  exit 1\n"
      "fi\n"
      "mkdir -p \"$target/bin\"\n"
      "printf '#!/bin/sh\\necho \"%s archs=%s py=%s\"\\n' \"$(head -n 1 \"$wheel\")\" \"$ARCHS\" "
      "\"$PY_VERSION\" > \"$target/bin/function\"\n"
      "chmod 755 \"$target/bin/function\"\n";
  spec.files = {{.path = "usr/bin/apt-get", .content = apt, .mode = 0755},
                {.path = "usr/bin/python3", .content = python3, .mode = 0755},
                {.path = "stand-in/hatch", .content = hatch, .mode = 0755},
                {.path = "stand-in/pip", .content = pip, .mode = 0755}};
  // Lets bare names such as python3 and apt-get resolve to the scripts placed in /usr/bin.
  spec.changes = {"ENV PATH=/usr/bin:/bin"};
  return spec;
}

// The registry, daemon, transport and client are static and shared by the tests of a suite,
// because starting them and pushing the bases is slow; the project directory belongs to one test.
// A typical test writes files with function(), calls build(), then pushes the result with push()
// before run() or listing_of_last_layer() can look at it.
class Builders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_up(true); }
  // With `daemon` the builders get the shared test daemon, else a daemon held
  // in memory (fake_).
  static void set_up(bool daemon) {
    // Set-up runs outside any test, so the reason is kept in failure_ for SetUp() to report.
    // Returning at the first failure leaves the remaining pointers null, which the clean-up
    // accepts.
    auto failed = [](const Error& e) { failure_ = new std::string(e.text()); };
    auto reg = test::peers::Registry::start();
    if (!reg) return failed(reg.error());
    // Ownership passes to the static pointer here and for the other peers; TearDownTestSuite()
    // deletes them.
    registry_ = reg->release();
    scratch_ = new test::TempDir("velmora-builders");
    if (daemon) {
      auto d = test::peers::Dockerd::start();
      if (!d) return failed(d.error());
      daemon_ = d->release();
      // Must come before new_client() below, which is given no host and so depends on the
      // environment.
      daemon_->export_environment();
    } else {
      // Whatever reads the Docker environment finds the test's own, never
      // the machine's.
      ::setenv("DOCKER_HOST", ("unix://" + scratch_->path + "/absent.sock").c_str(), 1);
      ::setenv("DOCKER_CONFIG", (scratch_->path + "/docker-config").c_str(), 1);
      ::setenv("HOME", scratch_->path.c_str(), 1);
    }
    auto curl = http::new_curl_transport({});
    if (!curl) return failed(curl.error());
    // The builders and the test's own pushes share this transport, so its counters run on across
    // the tests of a suite.
    transport_ = new CountingTransport(std::move(*curl));
    // An empty keychain: the registry is used without credentials, and none of the machine's own
    // are consulted.
    keychain_ = oci::remote::static_keychain({}).release();

    if (daemon) {
      auto client = ::velmora::docker::new_client();
      if (!client) return failed(client.error());
      docker_ = client->release();
      // The Python build image exists only in a real daemon. With the fake nothing runs in a
      // container, so it is not built.
      if (auto r = images::build(bounded(), *docker_, python_build_image()); !r) return failed(r.error());
    } else {
      // Both pointers name one object: docker_ is what the builders use and what is deleted, fake_
      // gives the tests the extra controls.
      fake_ = new ::velmora::docker::FakeDocker();
      docker_ = fake_;
    }

    // Prints main.k from the directory the variable names, so the output shows that the code layer
    // and the variable agree. If KCL_PKG_PATH is not /src an extra line appears first and the
    // comparison in the test fails.
    const std::string marlin =
        "#!/bin/sh\ntest \"$KCL_PKG_PATH\" = /src || echo \"KCL_PKG_PATH=$KCL_PKG_PATH\"\n"
        "cat \"$FUNCTION_MARLIN_DEFAULT_SOURCE/main.k\"\n";
    // The pattern matches only .gotmpl files directly in the source directory, so
    // nested/extra.tmpl does not show in the output.
    const std::string stencil = "#!/bin/sh\ncat \"$FUNCTION_STENCIL_DEFAULT_SOURCE\"/*.gotmpl\n";
    auto pkg = [&](const std::string& arch, const std::string& script) {
      return package_image(arch, {{.path = "function", .content = script, .mode = 0755}},
                           {"/function"});
    };
    const std::vector<std::pair<std::string, oci::ImageIndexPtr>> indexes = {
        {"velmora-contrib/function-marlin:v0.12.1",
         index_of({{"amd64", pkg("amd64", marlin)}, {"arm64", pkg("arm64", marlin)}})},
        {"velmora-contrib/function-stencil:v0.12.0",
         index_of({{"amd64", pkg("amd64", stencil)}, {"arm64", pkg("arm64", stencil)}})},
        {"other/no-arm64:v0.12.1", index_of({{"amd64", pkg("amd64", marlin)}})},
        {"distroless/static-debian12:nonroot",
         index_of({{"amd64", package_image("amd64", {{.path = "etc/passwd", .content = kPasswd}},
                                           {})},
                   {"arm64", package_image("arm64", {{.path = "etc/passwd", .content = kPasswd}},
                                           {})}})},
    };
    // Unlike the static base it has an entrypoint and a cmd, so that the test can see the builder
    // replace the first and drop the second.
    auto python_runtime = [&](const std::string& arch) {
      return package_image(arch,
                           {{.path = "etc/passwd", .content = kPasswd},
                            {.path = "etc/group", .content = kGroup}},
                           {"/usr/bin/python3.13"}, {"sh"});
    };
    const std::vector<std::pair<std::string, oci::ImageIndexPtr>> more = {
        {"distroless/python3-debian13:nonroot",
         index_of({{"amd64", python_runtime("amd64")}, {"arm64", python_runtime("arm64")}})},
    };
    for (const auto* list : {&indexes, &more}) {
      for (const auto& [name, index] : *list) {
        auto ref = oci::Reference::parse(registry_->host() + "/" + name);
        if (!ref) return failed(ref.error());
        if (auto r = oci::remote::write_index(bounded(), *ref, *index, remote()); !r) {
          return failed(r.error());
        }
      }
    }
    // A plain image manifest instead of an index. Nothing can be selected by platform here, so a
    // mismatch shows only in the image's own config; this is the first case of
    // BasesWithoutTheArchitectureFailThatTask.
    auto single = oci::Reference::parse(registry_->host() + "/other/single-amd64:v0.12.1");
    if (auto r = oci::remote::write(bounded(), *single, *pkg("amd64", marlin), remote()); !r) {
      return failed(r.error());
    }
  }
  // The client goes before the daemon it talks to. Everything is set back to null because
  // OfflineBuilders inherits these same statics and may run its own set_up() afterwards in the
  // same process; a stale failure_ would fail all of its tests.
  static void TearDownTestSuite() {
    delete scratch_;
    delete keychain_;
    delete docker_;
    docker_ = nullptr;
    fake_ = nullptr;
    delete transport_;
    delete daemon_;
    delete registry_;
    delete failure_;
    scratch_ = nullptr;
    keychain_ = nullptr;
    transport_ = nullptr;
    daemon_ = nullptr;
    registry_ = nullptr;
    failure_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so the tests can use the shared pointers
  // without checking them.
  void SetUp() override { ASSERT_EQ(failure_, nullptr) << *failure_; }
  void TearDown() override {
    // gtest calls TearDown() even when SetUp() failed, and then daemon_ may be null.
    if (failure_) return;
    // -a includes stopped containers and -q prints ids alone, so empty output means that none is
    // left in any state.
    EXPECT_EQ(docker_cli({"ps", "-aq"}), "") << "a container was left behind";
  }

  static oci::remote::Options remote() {
    return {.transport = transport_, .keychain = keychain_};
  }

  // The defaults on hosts of the test's own, which the project's image
  // configs send to the registry; the Go base by tag (a pinned digest
  // cannot be made here).
  static Environment environment() {
    // The transport, keychain and runner are handed over from the suite's objects, which outlive
    // the identifiers the tests make. Go gets its caches and HOME in the scratch directory, and
    // GOPROXY=off makes it fail instead of downloading a module.
    Environment env{.transport = *transport_,
                    .keychain = *keychain_,
                    .runner = *runner_,
                    .docker = []() -> Result<::velmora::docker::Client*> { return docker_; },
                    .go = VELMORA_GO,
                    .go_env = {{"GOCACHE", scratch_->path + "/gocache"},
                               {"GOPATH", scratch_->path + "/gopath"},
                               {"HOME", scratch_->path},
                               {"GOPROXY", "off"},
                               {"GOFLAGS", "-mod=mod"}},
                    .images = default_images("pkg.velmora.test", "docker.velmora.test",
                                             "distroless.velmora.test")};
    env.images.go_base = "distroless.velmora.test/distroless/static-debian12:nonroot";
    return env;
  }
  // The first two turn the invented hosts into the test registry:
  // pkg.velmora.test/velmora-contrib/function-marlin is read as velmora-contrib/function-marlin on
  // registry_->host(). The third leads to the name python_build_image() was built under, which
  // lives in the daemon.
  static std::vector<ImageConfig> image_configs() {
    return {rewrite_config("packages", "pkg.velmora.test/velmora-contrib",
                    registry_->host() + "/velmora-contrib"),
            rewrite_config("distroless", "distroless.velmora.test/distroless",
                    registry_->host() + "/distroless"),
            rewrite_config("debian", "docker.velmora.test/library/debian",
                    "images.velmora.test/python-build")};
  }

  // A project with the function directory `name` holding `files`.
  std::string function(const std::string& name, const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) write_file(project_.path + "/functions/" + name + "/" + path, text);
    // Needed when `files` is empty; the directory exists in that case too.
    std::filesystem::create_directories(project_.path + "/functions/" + name);
    return "functions/" + name;
  }

  // With no identifier given a new one is made for the call, so two plain builds share no fetched
  // base. A test that wants them shared passes its own, as
  // BasesAreFetchedOncePerRunAndArchitecture does.
  Result<std::vector<oci::ImagePtr>> build(const std::string& function_path,
                                           std::vector<std::string> architectures,
                                           const Identifier* identifier = nullptr,
                                           const std::vector<ImageConfig>& configs = image_configs()) {
    // Keeps an identifier made here alive until the build has returned, since the builder comes
    // from it.
    std::unique_ptr<Identifier> own;
    if (!identifier) {
      own = new_identifier(environment());
      identifier = own.get();
    }
    // The identifier sees only the function's directory, rooted there. The build also gets the
    // whole project, for the schemas and for links that lead to them, and the function's real path
    // on disk.
    fs::BasePathFileSystem fn(project_fs_, function_path);
    auto builder = identifier->identify(fn, store_of(configs));
    if (!builder) return std::unexpected(std::move(builder).error());
    return (*builder)->build(bounded(), {.project_fs = &project_fs_,
                                         .function_path = function_path,
                                         .schemas_path = "schemas",
                                         .architectures = std::move(architectures),
                                         .os_base_path = project_.path + "/" + function_path});
  }

  // Pushes `image` under test/<name>:<tag> and returns the reference.
  static std::string push(const oci::ImagePtr& image, const std::string& name) {
    const std::string text = registry_->host() + "/test/" + name;
    auto ref = oci::Reference::parse(text);
    EXPECT_TRUE(ref);
    auto r = oci::remote::write(bounded(), *ref, *image, remote());
    EXPECT_TRUE(r) << r.error().text();
    return text;
  }

  // What the image prints when the daemon runs it.
  static std::string run(const std::string& ref) {
    auto result = containers::run_container(bounded(), *docker_, *runner_, ref);
    // Standard error goes into the failure message only; the returned text is standard output, so
    // the tests compare exactly what the program printed.
    EXPECT_FALSE(result.error) << result.error->text() << "\n" << result.err;
    return result.out;
  }

  static std::string docker_cli(std::vector<std::string> args) {
    // Names the test daemon explicitly. It needs daemon_, so it is not for OfflineBuilders, where
    // that is null.
    auto out = runner_->run(bounded(60s), {.program = "docker",
                                           .args = std::move(args),
                                           .env = {{"DOCKER_HOST", daemon_->host()}}});
    EXPECT_TRUE(out) << out.error().text();
    return out ? out->out : "";
  }

  static proc::Output tool(std::string program, std::vector<std::string> args) {
    auto out = runner_->run(bounded(120s), {.program = std::move(program), .args = std::move(args)});
    EXPECT_TRUE(out) << out.error().text();
    // A program that could not be run gives an empty output: the caller's comparison then fails
    // without ending the process.
    return out ? *out : proc::Output{};
  }

  // `tar -tvzf` of the image's last layer as the registry stores it.
  static std::string listing_of_last_layer(const oci::Image& image) {
    auto layers = image.layers();
    EXPECT_TRUE(layers && !layers->empty());
    // Reads the blob from the registry's own storage, so the image must have been pushed before.
    // Going through the system's tar checks the stored gzip and headers with a reader other than
    // the project's own.
    const std::string blob = registry_->blob_path(layers->back()->digest().value().hex);
    return tool("tar", {"-tvzf", blob}).out;
  }

  // The files of the image's last layer.
  static std::map<std::string, std::string> last_layer(const oci::Image& image) {
    // Takes the layer from the image in memory, so no push is needed.
    std::map<std::string, std::string> files;
    auto layers = image.layers();
    EXPECT_TRUE(layers && !layers->empty());
    auto in = layers->back()->uncompressed();
    EXPECT_TRUE(in);
    tar::Reader r(**in);
    // An error from next() ends the loop by the condition, the end of the archive by the break.
    // Callers check that the file they want is there before they use it.
    while (auto h = r.next()) {
      if (!*h) break;
      // The content has to be read now, as the reader is a single stream and the following next()
      // moves past it.
      files[(*h)->name] = io::read_all(r, 1 << 28).value();
    }
    return files;
  }

  static oci::ConfigFile config_of(const oci::ImagePtr& image) {
    auto config = oci::config_file(*image);
    EXPECT_TRUE(config) << config.error().text();
    return config ? *config : oci::ConfigFile{};
  }

  static inline test::peers::Registry* registry_ = nullptr;
  static inline test::peers::Dockerd* daemon_ = nullptr;
  static inline CountingTransport* transport_ = nullptr;
  static inline oci::remote::Keychain* keychain_ = nullptr;
  static inline ::velmora::docker::Client* docker_ = nullptr;
  static inline ::velmora::docker::FakeDocker* fake_ = nullptr;  // docker_ when there is no daemon
  static inline test::TempDir* scratch_ = nullptr;
  // Null means the set-up succeeded.
  static inline std::string* failure_ = nullptr;
  // Made once for the process and not reset with the rest, so it serves both suites.
  static inline std::unique_ptr<proc::Runner> runner_ = proc::new_os_runner();
  // gtest constructs a new fixture for each test, so each starts with an empty project, and the
  // directories of two tests cannot mix.
  test::TempDir project_{"velmora-project"};
  // Declared after project_ because it is initialised from its path.
  fs::BasePathFileSystem project_fs_{project_.path};
};

// Cases that run no image: the registry is real, the daemon the one held in
// memory, so they run beside the other tests, not under the daemon's lock.
class OfflineBuilders : public Builders {
 protected:
  // Hides the function of the same name in Builders, so gtest calls this one for the suite;
  // TearDownTestSuite() is inherited and clears the same statics.
  static void SetUpTestSuite() { set_up(false); }
  // Replaces the check in Builders, which would ask a daemon that is not there.
  void TearDown() override {
    if (failure_) return;
    EXPECT_TRUE(fake_->containers().empty()) << "a container was left behind";
  }
};

TEST_F(Builders, KclLaysTheCodeOntoTheRuntimeOfEachArchitecture) {
  write_file(project_.path + "/schemas/kcl/models/v1.k", "schema Bucket:\n    name: str\n");
  const std::string fn = function("bucket", {{"kcl.mod", "[package]\nname = \"bucket\"\n"},
                                             {"main.k", "hello from kcl\n"}});
  // Relative to functions/bucket the link leads to the project's schemas/kcl, so v1.k is expected
  // below at /src/model/models/v1.k as an ordinary file.
  ASSERT_EQ(::symlink("../../schemas/kcl", (project_.path + "/" + fn + "/model").c_str()), 0);

  // arm64 is asked for first to show that results come back in the order of the request, so the
  // runnable amd64 image is at index 1.
  auto built = build(fn, {"arm64", "amd64"});
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(built->size(), 2u);
  EXPECT_EQ(config_of((*built)[0]).architecture, "arm64");
  EXPECT_EQ(config_of((*built)[1]).architecture, "amd64");

  const std::string ref = push((*built)[1], "kcl:amd64");
  EXPECT_EQ(run(ref), "hello from kcl\n");

  // skopeo reads the pushed image: the runtime layer and the code, without
  // the package layers; the variables point at the code.
  auto inspect = json::parse(tool(VELMORA_SKOPEO, {"inspect", "--tls-verify=false",
                                                   "docker://" + ref}).out);
  ASSERT_TRUE(inspect);
  ASSERT_NE(inspect->find("Layers"), nullptr);
  // The base has three layers: the runtime and two annotated ones. Dropping those two and adding
  // the code gives 2.
  EXPECT_EQ(inspect->find("Layers")->as_array().size(), 2u);
  auto config = json::parse(tool(VELMORA_SKOPEO, {"inspect", "--config", "--tls-verify=false",
                                                  "docker://" + ref}).out);
  ASSERT_TRUE(config);
  std::vector<std::string> env;
  const json::Value* container = config->find("config");
  ASSERT_NE(container, nullptr);
  ASSERT_NE(container->find("Env"), nullptr);
  for (const json::Value& v : container->find("Env")->as_array()) env.push_back(v.as_string());
  // The order matters as well: the base's variables come first, then the ones the builder adds.
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "LANG=C.UTF-8",
                                           "FUNCTION_MARLIN_DEFAULT_SOURCE=/src",
                                           "KCL_PKG_PATH=/src"}));

  // The code layer: under /src, owned by 2000:2000, at time 0, with the
  // linked schemas inside the project packed as files.
  EXPECT_EQ(listing_of_last_layer(*(*built)[1]),
            "drwxrwxrwx 2000/2000         0 1970-01-01 00:00 /src\n"
            "-rw-r--r-- 2000/2000        26 1970-01-01 00:00 /src/kcl.mod\n"
            "-rw-r--r-- 2000/2000        15 1970-01-01 00:00 /src/main.k\n"
            "-rw-r--r-- 2000/2000        29 1970-01-01 00:00 /src/model/models/v1.k\n");

  // An unchanged function rebuilds to the same images.
  auto again = build(fn, {"arm64", "amd64"});
  ASSERT_TRUE(again) << again.error().text();
  for (std::size_t i = 0; i < 2; ++i) {
    // A manifest digest covers the config and all layers, so one differing timestamp, owner or
    // file order would show here. The second build has an identifier of its own, so equality does
    // not come from a shared one.
    EXPECT_EQ(oci::manifest_digest(*(*again)[i]).value(), oci::manifest_digest(*(*built)[i]).value());
  }
}

TEST_F(OfflineBuilders, ALinkOutOfTheProjectIsRefused) {
  test::TempDir home{"velmora-home"};
  write_file(home.path + "/.netrc", "machine example password secret\n");
  const std::string fn = function("leaky", {{"kcl.mod", ""}, {"main.k", "a = 1\n"}});
  // The target is an absolute path in another temporary directory, unlike the schemas link of the
  // KCL test, which stays inside the project.
  ASSERT_EQ(::symlink((home.path + "/.netrc").c_str(), (project_.path + "/" + fn + "/netrc").c_str()),
            0);
  auto built = build(fn, {"amd64"});
  // The build has to fail as a whole: leaving the link out, or packing the file it leads to, would
  // both count as success here.
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(),
            "failed to tar layer contents: failed to populate tar archive: symbolic link netrc "
            "points outside " + project_.path);
}

TEST_F(Builders, GoTemplatesKeepTheirOwnersAndRun) {
  const std::string fn = function("stencil", {{"00-base.gotmpl", "hello from templates\n"},
                                              {"nested/extra.tmpl", "{{ . }}\n"}});
  // Gives the file an owner that no default would produce. Handing a file to another user needs
  // privileges, so this test has to run as root.
  ASSERT_EQ(::chown((project_.path + "/" + fn + "/00-base.gotmpl").c_str(), 1234, 4321), 0);
  auto built = build(fn, {"amd64", "arm64"});
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(built->size(), 2u);
  EXPECT_EQ(config_of((*built)[1]).architecture, "arm64");
  const std::string ref = push((*built)[0], "stencil:amd64");
  EXPECT_EQ(run(ref), "hello from templates\n");
  const std::string listing = listing_of_last_layer(*(*built)[0]);
  // The owner on disk is kept here, where KCL code is packed as 2000/2000. 21 is the length of
  // "hello from templates" with its newline.
  EXPECT_NE(listing.find("1234/4321        21 1970-01-01 00:00 /src/00-base.gotmpl\n"),
            std::string::npos) << listing;
  const auto env = config_of((*built)[0]).config.env.items();
  EXPECT_EQ(env.back(), "FUNCTION_STENCIL_DEFAULT_SOURCE=/src");
}

TEST_F(OfflineBuilders, BasesWithoutTheArchitectureFailThatTask) {
  const std::string fn = function("kclfn", {{"kcl.mod", ""}, {"main.k", "a = 1\n"}});
  struct Case {
    std::string name, repository, want;
  };
  const Case cases[] = {
      {"a single image for amd64", "other/single-amd64",
       "failed to fetch KCL base image: image not available for architecture \"arm64\""},
      {"an index without arm64", "other/no-arm64", "failed to fetch KCL base image: failed to pull image: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto configs = image_configs();
    // Put ahead of the "packages" entry, which matches the same name by its shorter prefix, so
    // that function-marlin alone is read from the repository of the case.
    configs.insert(configs.begin(), rewrite_config("elsewhere", "pkg.velmora.test/velmora-contrib/function-marlin",
                                            registry_->host() + "/" + c.repository));
    // amd64 is available in both cases; the missing arm64 base alone must fail the build.
    auto built = build(fn, {"amd64", "arm64"}, nullptr, configs);
    ASSERT_FALSE(built);
    // Only the start is compared, because in the second case the rest comes from the pull itself.
    EXPECT_TRUE(built.error().text().starts_with(c.want)) << built.error().text();
  }
}

TEST_F(OfflineBuilders, BasesAreFetchedOncePerRunAndArchitecture) {
  auto identifier = new_identifier(environment());
  const std::string repository = "velmora-contrib/function-marlin";
  // Earlier tests of the suite may have fetched this repository through the same transport, so
  // only differences from here are compared.
  const int before = transport_->manifests(repository);
  auto first = build(function("one", {{"kcl.mod", ""}, {"main.k", "1\n"}}), {"amd64", "arm64"},
                     identifier.get());
  ASSERT_TRUE(first) << first.error().text();
  const int once = transport_->manifests(repository) - before;
  // Without this the last check could pass with no request counted at all. The exact number is
  // left open, since an index and the images behind it are separate manifests.
  EXPECT_GT(once, 0);
  for (const std::string name : {"two", "three"}) {
    // The content differs from function to function, so it is the base that is reused and not a
    // finished image.
    auto more = build(function(name, {{"kcl.mod", ""}, {"main.k", name + "\n"}}), {"amd64", "arm64"},
                      identifier.get());
    ASSERT_TRUE(more) << more.error().text();
  }
  EXPECT_EQ(transport_->manifests(repository) - before, once);
}

// The layers of a base pulled for a build are noted where they were read, so
// that a push of the built function into another repository of the registry
// has them mounted instead of sending them again.
TEST_F(OfflineBuilders, TheLayersOfAPulledBaseAreRecordedWhereTheyWereRead) {
  test::TempDir record;
  Environment env = environment();
  // Has to be set before the environment is moved into the identifier on the next line.
  env.blob_record_dir = record.path;
  auto identifier = new_identifier(std::move(env));
  auto built = build(function("recorded", {{"kcl.mod", ""}, {"main.k", "1\n"}}), {"amd64"},
                     identifier.get());
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(built->size(), 1u);
  auto m = oci::manifest(*built->front());
  ASSERT_TRUE(m) << m.error().text();
  const auto& layers = m->layers.items();
  // At least one base layer besides the code; with fewer the loop below would check nothing.
  ASSERT_GE(layers.size(), 2u);
  // Every layer but the last, the function's code, comes from the base.
  for (std::size_t i = 0; i + 1 < layers.size(); ++i) {
    SCOPED_TRACE(layers[i].digest.to_string());
    // The record is looked up by registry host and digest and names the repository without the
    // host. It is the rewritten one the layer was really read from, not the pkg.velmora.test name.
    EXPECT_EQ(oci::remote::read_blob_record(record.path, registry_->host(), layers[i].digest),
              std::vector<std::string>{"velmora-contrib/function-marlin"});
  }
  const oci::Descriptor& code = layers.back();
  // The code layer was made here and read from no repository, so a push has nowhere to mount it
  // from.
  EXPECT_TRUE(oci::remote::read_blob_record(record.path, registry_->host(), code.digest).empty());
}

// The Go builder runs the toolchain on the host and needs no daemon: the
// amd64 program of the image's entrypoint runs here (an x86-64 host) instead.
TEST_F(OfflineBuilders, GoBuildsEveryArchitectureWithTheToolchain) {
  if (std::string(VELMORA_GO).empty()) GTEST_SKIP() << "no Go toolchain";
  const std::string fn = function(
      "gofn", {{"go.mod", "module example.test/gofn\n\ngo 1.19\n"},
               {"main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(\"hello from go\") }\n"}});
  auto built = build(fn, {"amd64", "arm64"});
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(built->size(), 2u);
  const int machines[] = {62, 183};  // x86-64, AArch64
  for (std::size_t i = 0; i < 2; ++i) {
    auto files = last_layer(*(*built)[i]);
    ASSERT_EQ(files.count("app/gofn"), 1u);
    const std::string& program = files["app/gofn"];
    // Makes the reads of bytes 18 and 19 below valid.
    ASSERT_GT(program.size(), 20u);
    // The literal is split because a hex escape takes as many hex digits as follow it: written in
    // one piece, the E of ELF would become part of the escape.
    EXPECT_EQ(program.compare(0, 4, "\x7f" "ELF"), 0);
    // The ELF header holds the machine in two bytes at offset 18, low byte first: 183 is stored as
    // b7 00, giving 0xb7 | 0 << 8. The casts matter, because b7 in a signed char is negative and
    // would spoil the result.
    EXPECT_EQ(static_cast<unsigned char>(program[18]) | static_cast<unsigned char>(program[19]) << 8,
              machines[i]);
    EXPECT_EQ(config_of((*built)[i]).config.entrypoint.items(), std::vector<std::string>{"/app/gofn"});
  }
  EXPECT_EQ(config_of((*built)[1]).architecture, "arm64");
  {
    auto layers = (*built)[0]->layers();
    ASSERT_TRUE(layers && !layers->empty());
    auto in = layers->back()->uncompressed();
    ASSERT_TRUE(in);
    tar::Reader r(**in);
    // Stays 0 if the entry is missing, which fails the check after the loop.
    std::int64_t mode = 0;
    while (auto h = r.next()) {
      if (!*h) break;
      if ((*h)->name == "app/gofn") mode = (*h)->mode;
    }
    EXPECT_EQ(mode & 0111, 0111) << "the program is executable, mode " << std::oct << mode;
  }

  struct utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  // Skipping only here means the format, entrypoint and mode checks above have run on other hosts
  // too.
  if (std::string(host.machine) != "x86_64") GTEST_SKIP() << "the amd64 program cannot run on " << host.machine;
  const std::string path = scratch_->path + "/gofn";
  // The stream is a temporary, closed at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary) << last_layer(*(*built)[0])["app/gofn"];
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  EXPECT_EQ(tool(path, {}).out, "hello from go\n");
}

TEST_F(Builders, PythonBuildsEveryEnvironmentInOneContainer) {
  // An empty file is enough: the hatch script only looks for the directory, and adds "+schemas" to
  // the line when it is there.
  write_file(project_.path + "/schemas/python/models/__init__.py", "");
  const std::string fn = function("pyfn", {{"pyproject.toml", "[project]\nname = \"pyfn\"\n"},
                                           {"function/fn.py", "LINE = \"hello from python\"\n"},
                                           {".venv/bin/python", "not to be copied"}});
  auto built = build(fn, {"amd64", "arm64"});
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(built->size(), 2u);
  const std::string names[] = {"x86_64", "aarch64"};
  for (std::size_t i = 0; i < 2; ++i) {
    const oci::ContainerConfig c = config_of((*built)[i]).config;
    EXPECT_EQ(c.entrypoint.items(), std::vector<std::string>{"/fn_" + names[i] +
                                                             "/lib/python3.13/site-packages/bin/function"});
    // The base's cmd is "sh". If it were kept, Docker would pass it to the new entrypoint as an
    // argument.
    EXPECT_FALSE(c.cmd.has_value());
    EXPECT_EQ(c.working_dir, "/");
    EXPECT_EQ(c.user, "nonroot:nonroot");
    EXPECT_NE(c.exposed_ports.find("9443/tcp"), nullptr);
    EXPECT_EQ(c.env.items(), (std::vector<std::string>{"PATH=/bin", "LANG=C.UTF-8"}));
  }
  // The amd64 image reports both architectures because pip wrote ARCHS into the program during the
  // build: a single container was given the two together.
  EXPECT_EQ(run(push((*built)[0], "pyfn:amd64")),
            "hello from python +schemas archs=x86_64 aarch64 py=3.13\n");
}

// The build container exits 1 with pip's complaint: its logs are quoted and
// the container is removed.
TEST_F(OfflineBuilders, AFailedPythonBuildSaysWhyAndLeavesNoContainer) {
  // Runs ahead of each request to the fake. When the builder starts to wait, the container named
  // in the request is marked as exited with status 1 and given its log; returning nothing lets the
  // request itself go on.
  fake_->before = [](const std::string& request, const Ctx&) -> std::optional<Error> {
    if (request.starts_with("container_wait ")) {
      fake_->set_state(request.substr(std::string_view("container_wait ").size()), "exited", 1,
                       "ERROR: No matching distribution found for native-dep (platform aarch64)\n");
    }
    return std::nullopt;
  };
  // No script reads NO_WHEEL here, as the fake runs nothing; the complaint comes from the hook
  // above.
  const std::string fn = function("native", {{"pyproject.toml", "[project]\nname = \"native\"\n"},
                                             {"function/fn.py", "LINE = \"x\"\nNO_WHEEL = \"aarch64\"\n"}});
  auto built = build(fn, {"amd64", "arm64"});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().text().starts_with(
      "python build container failed: container exited with non-zero status: 1, logs: "))
      << built.error().text();
  EXPECT_NE(built.error().text().find("No matching distribution found for native-dep (platform "
                                      "aarch64)"),
            std::string::npos);

  std::vector<std::string> started;
  for (const std::string& r : fake_->requests()) {
    // Both names are 16 characters long, so the cut leaves the bare request name without the
    // container's id.
    if (r.starts_with("container_create") || r.starts_with("container_remove")) started.push_back(r.substr(0, 16));
  }
  // One create for two architectures, followed by one remove: the container is shared, and it is
  // removed even though the build failed.
  EXPECT_EQ(started, (std::vector<std::string>{"container_create", "container_remove"}));
  // The fake lives as long as the suite, so the hook is taken out before the next build and the
  // tests after this one.
  fake_->before = nullptr;

  // amd64 is valid, so it is the unknown s390x alone that fails the request, with its own message
  // and not one from a container.
  auto other = build(fn, {"amd64", "s390x"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "unable to determine python architecture for architecture s390x");
}

}  // namespace
}  // namespace velmora::internal::project::functions
