/*
 * Runs the real project builder on small projects, in memory but for one on disk, and checks the
 * images it returns. The function builders are replaced by a fake: the identifier hands out
 * builders that all report to its one set of counters and return tiny images, so no compiler is
 * needed. A test fills the filesystem, gets a project from YAML text and runs the build, then
 * helpers open the image layers and decode the package stream, so the assertions see what a reader
 * of the package would see. Counters last as long as the identifier, so a test that builds more
 * than once must reset what it measures.
 */
#include "internal/project/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "apis/pkg/meta/v1/meta.h"
#include "internal/project/functions/functions.h"
#include "internal/project/projectfile/projectfile.h"
#include "platform/fs/base_path.h"
#include "platform/kube/codec.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/tar/tar.h"
#include "platform/yaml/reader.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::project {
namespace {

namespace v1alpha1 = apis::dev::v1alpha1;
namespace meta = apis::pkg::meta::v1;

// Counts how many builds run at once and the most that ever did.
struct Concurrency {
  // Builds that are in their counted section at this moment; `peak` follows its highest value.
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> builds{0};
  // Guards `contexts` only; the counters are atomic.
  std::mutex mu;
  // "function path|schemas path|host path" of every build.
  std::vector<std::string> contexts;
};

// A layer that reads through the context it was made with, as a layer of a
// registry image does: once that context is cancelled its blob is out of reach.
class ContextLayer final : public oci::Layer {
 public:
  // Everything is forwarded to `inner`, and only the two calls that open the blob look at the
  // context. Digests and sizes therefore stay available after cancellation, which lets a test tell
  // a lost blob from a broken image.
  ContextLayer(oci::LayerPtr inner, Ctx ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  Result<oci::Digest> digest() const override { return inner_->digest(); }
  Result<oci::Digest> diff_id() const override { return inner_->diff_id(); }
  Result<std::int64_t> size() const override { return inner_->size(); }
  Result<std::unique_ptr<io::Reader>> compressed() const override {
    if (ctx_.cancelled()) return fail(Code::kCancelled, "context canceled");
    return inner_->compressed();
  }
  Result<std::unique_ptr<io::Reader>> uncompressed() const override {
    if (ctx_.cancelled()) return fail(Code::kCancelled, "context canceled");
    return inner_->uncompressed();
  }
  Result<std::string> media_type() const override { return inner_->media_type(); }

 private:
  oci::LayerPtr inner_;
  Ctx ctx_;
};

// Builds one small runtime image per architecture, each different per
// function, or fails for a directory holding "broken".
class FakeFunctionBuilder final : public functions::FunctionBuilder {
 public:
  // `c` is borrowed from the identifier, which must outlive the build.
  explicit FakeFunctionBuilder(Concurrency* c) : c_(c) {}
  Result<std::vector<oci::ImagePtr>> build(const Ctx& ctx,
                                           const functions::BuildContext& bctx) override {
    // The increment returns the new count, this build included.
    const int n = ++c_->now;
    // Raises the peak without a lock. A failed exchange reloads `peak`, and the test runs again:
    // with n = 3 and a stored 1 that another thread lifts to 2, the exchange fails, 3 > 2 holds,
    // and the next try stores 3. Had the other thread stored 4, the loop would end and leave it.
    for (int peak = c_->peak; n > peak && !c_->peak.compare_exchange_weak(peak, n);) {
    }
    ++c_->builds;
    // Keeps the build in the counted section long enough for others to overlap with it. Without
    // the pause, a limit that was exceeded could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --c_->now;
    auto fn = bctx.function_fs();
    // Tested after the counting, so a failing build leaves `now` balanced.
    if (fn->stat("broken")) {
      if (ctx.cancelled()) return fail("cancelled");
      return fail("compiler said no");
    }
    std::vector<oci::ImagePtr> out;
    // The seed comes from the function path, so functions get different layers, and it grows by
    // one per architecture, so the images of one function differ as well. The same path gives the
    // same bytes within a run.
    std::uint32_t seed = static_cast<std::uint32_t>(std::hash<std::string>{}(bctx.function_path));
    for (const std::string& arch : bctx.architectures) {
      // The layer is tied to the context of the task that builds it, so reading it after the build
      // shows whether that context was cancelled in the meantime.
      auto layer = std::make_shared<ContextLayer>(oci::fixtures::random_layer(300, seed++), ctx);
      auto img = oci::mutate::append_layers(oci::empty_image(), {{.layer = layer}});
      if (!img) return std::unexpected(img.error());
      // The config is read, changed and put into a new image. The architecture set here is what
      // the project builder later reads to form the image's tag.
      auto cf = oci::config_file(**img);
      if (!cf) return std::unexpected(cf.error());
      cf->architecture = arch;
      cf->os = "linux";
      auto with = oci::mutate::config_file(*img, *cf);
      if (!with) return std::unexpected(with.error());
      out.push_back(*with);
    }
    std::lock_guard lock(c_->mu);
    // The three parts are joined into one string so that a test can compare a whole build context
    // at once.
    c_->contexts.push_back(bctx.function_path + "|" + bctx.schemas_path + "|" + bctx.os_base_path);
    return out;
  }
  std::string name() const override { return "fake"; }
  Result<bool> match(const fs::FileSystem&) const override { return true; }

 private:
  Concurrency* c_;
};

// Matches directories holding "main.fake".
class FakeIdentifier final : public functions::Identifier {
 public:
  // Returns a new builder on each call, but each points to the same counters, so they add up over
  // all functions of a build.
  Result<std::unique_ptr<functions::FunctionBuilder>> identify(
      const fs::FileSystem& function_fs,
      std::shared_ptr<const ::velmora::vpkg::ConfigStore>) const override {
    if (!function_fs.stat("main.fake")) return fail("no suitable builder found");
    return std::make_unique<FakeFunctionBuilder>(&concurrency);
  }
  // Mutable because identify is const and still has to hand out a pointer through which the
  // builders write.
  mutable Concurrency concurrency;
};

// Of an allowed API kind. Tests also put it where it must not be collected, under a wrong
// extension or in the operations directory, so that only the place or the name can be the reason
// it is left out.
constexpr std::string_view kXRD = R"(apiVersion: apiextensions.velmora.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xwidgets.example.org
spec:
  group: example.org
  names:
    kind: XWidget
    plural: xwidgets
  versions:
  - name: v1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
)";

constexpr std::string_view kComposition = R"(apiVersion: apiextensions.velmora.io/v1
kind: Composition
metadata:
  name: widgets
spec:
  compositeTypeRef:
    apiVersion: example.org/v1
    kind: XWidget
  mode: Pipeline
  pipeline: []
)";

// Accepted by the operations step but not by the API step, the reverse of the two manifests above.
constexpr std::string_view kOperation = R"(apiVersion: ops.velmora.io/v1alpha1
kind: Operation
metadata:
  name: tidy
spec:
  pipeline: []
)";

// `extra` is appended inside the spec block, so its lines need an indent of two spaces. The text
// goes through the real project file parser because build expects a project with its defaults
// applied; the tests rely on them, for example on amd64 and arm64 when no architectures are
// listed.
v1alpha1::Project project_of(const std::string& extra = "") {
  auto fs = fs::new_memory_filesystem();
  const std::string text =
      "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\nmetadata:\n  name: shop\n"
      "  labels:\n    team: a\nspec:\n  repository: registry.example/org/shop\n"
      "  maintainer: Ann <ann@example.org>\n  license: Apache-2.0\n" +
      extra;
  EXPECT_TRUE(fs->write_file("/velmora-project.yaml", text, 0644).has_value());
  auto p = projectfile::parse(*fs, "/velmora-project.yaml");
  EXPECT_TRUE(p.has_value()) << p.error().text();
  // On a parse failure the test is already marked failed, and an empty project lets it run on
  // instead of reading a missing value.
  return p.value_or(v1alpha1::Project{});
}

void put(fs::FileSystem& fs, const std::string& path, std::string_view data) {
  // A failed ASSERT returns from this helper only; the calling test is marked failed but goes on.
  ASSERT_TRUE(fs.mkdir_all(fs::dir(path), 0755).has_value());
  ASSERT_TRUE(fs.write_file(path, data, 0644).has_value());
}

// The documents of the package stream of a package image.
std::vector<json::Value> package_documents(const oci::Image& image) {
  // Searches the layers in order, reading each as a tar, until one holds package.yaml. A function
  // image also has a runtime layer, so the package file need not be in the first layer.
  auto layers = image.layers();
  EXPECT_TRUE(layers.has_value());
  for (const oci::LayerPtr& l : *layers) {
    auto in = l->uncompressed();
    // A layer that can't be opened is passed over, since another one may hold the file.
    if (!in) continue;
    tar::Reader r(**in);
    while (true) {
      auto h = r.next();
      // A read error and the end of the archive both end this layer, and the search goes on with
      // the next.
      if (!h || !*h) break;
      if ((*h)->name != "package.yaml") continue;
      auto data = io::read_all(r, 1 << 24);
      auto docs = yaml::parse_stream(*data);
      EXPECT_TRUE(docs.has_value()) << docs.error().text();
      return *docs;
    }
  }
  ADD_FAILURE() << "no package.yaml in the image";
  return {};
}

std::vector<std::string> kinds_of(const std::vector<json::Value>& docs) {
  std::vector<std::string> out;
  for (const json::Value& d : docs) {
    auto tm = kube::decode<kube::TypeMeta>(d);
    // An undecodable document still takes a place in the list, so the positions of the others stay
    // right in a comparison.
    out.push_back(tm ? tm->kind : "?");
  }
  return out;
}

meta::Configuration configuration_of(const ImageTagMap& images) {
  for (const auto& [tag, img] : images) {
    // Found by its tag alone, because function images may sort before or after it in the map.
    if (tag.tag != "configuration") continue;
    auto docs = package_documents(*img);
    if (docs.empty()) break;
    // Relies on the metadata being the first document of the package stream.
    auto cfg = kube::decode<meta::Configuration>(docs.front());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
    return cfg.value_or(meta::Configuration{});
  }
  ADD_FAILURE() << "no configuration image";
  return {};
}

std::vector<std::string> tags_of(const ImageTagMap& images) {
  std::vector<std::string> out;
  for (const auto& [tag, img] : images) out.push_back(tag.to_string());
  // Sorted so that expectations can be written alphabetically, whatever order the map has.
  std::sort(out.begin(), out.end());
  return out;
}

class BuilderTest : public ::testing::Test {
 protected:
  // Each call makes a new builder around the same identifier and filesystem. Neither a schema nor
  // a dependency manager is set, so those two steps don't run.
  Result<ImageTagMap> run(const v1alpha1::Project& project, unsigned concurrency = 8,
                          std::vector<BuildOption> options = {}) {
    auto builder = new_project_builder(identifier_, {.max_concurrency = concurrency});
    // Seen through a view, as the command sees the project directory, so that
    // relative and absolute paths name the same files.
    fs::BasePathFileSystem project_fs(*fs_, "/");
    return builder->build(Ctx{}, project, project_fs, options);
  }
  FakeIdentifier identifier_;
  std::unique_ptr<fs::FileSystem> fs_ = fs::new_memory_filesystem();
};

TEST_F(BuilderTest, WithoutFunctionsTheConfigurationAloneWithRuntimeDependencies) {
  // Three dependencies that each take a different path: provider-a is kept, the second is dropped
  // for apiOnly, and the third for its type, git. Exactly one may remain in depends_on.
  auto project = project_of(
      "  dependencies:\n"
      "  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n      kind: Provider\n"
      "      package: registry.example/org/provider-a\n      version: v1.2.0\n"
      "  - type: vpkg\n    vpkg:\n      apiVersion: pkg.velmora.io/v1\n      kind: Provider\n"
      "      package: registry.example/org/api-only\n      version: v1.0.0\n      apiOnly: true\n"
      "  - type: git\n    git:\n      repository: https://git.example/org/schemas\n      ref: "
      "main\n");
  put(*fs_, "/apis/xwidget.yaml", kXRD);
  auto images = run(project);
  ASSERT_TRUE(images.has_value()) << images.error().text();
  EXPECT_EQ(tags_of(*images), std::vector<std::string>{"registry.example/org/shop:configuration"});
  const meta::Configuration cfg = configuration_of(*images);
  ASSERT_EQ(cfg.spec.meta_spec.depends_on.size(), 1u);
  const meta::Dependency& d = cfg.spec.meta_spec.depends_on[0];
  EXPECT_EQ(d.package, "registry.example/org/provider-a");
  EXPECT_EQ(d.version, "v1.2.0");
  EXPECT_EQ(d.kind, "Provider");
  EXPECT_EQ(d.api_version, "pkg.velmora.io/v1");
  EXPECT_EQ(cfg.type_meta.api_version, "meta.pkg.velmora.io/v1");
  EXPECT_EQ(cfg.metadata.name, "shop");
  EXPECT_EQ(*cfg.metadata.labels.find("team"), "a");
  // Fields the project leaves out must still appear as keys with an empty value, which is why the
  // loop checks that the key exists before it compares.
  const std::pair<std::string, std::string> annotations[] = {
      {"meta.velmora.io/maintainer", "Ann <ann@example.org>"},
      {"meta.velmora.io/license", "Apache-2.0"},
      {"meta.velmora.io/source", ""},
      {"meta.velmora.io/description", ""},
      {"meta.velmora.io/readme", ""}};
  for (const auto& [key, value] : annotations) {
    const std::string* got = cfg.metadata.annotations.find(key);
    ASSERT_NE(got, nullptr) << key;
    EXPECT_EQ(*got, value) << key;
  }
  ASSERT_TRUE(cfg.spec.meta_spec.velmora.has_value());
  EXPECT_EQ(cfg.spec.meta_spec.velmora->version, ">=v2.0.0-rc.0");
  EXPECT_FALSE(cfg.spec.meta_spec.capabilities.has_value());
}

TEST_F(BuilderTest, CoreVersionConstraintKeptOnlyWhenItSaysSomething) {
  // No constraint at all, one with an empty version, and a real one. The first two must fall back
  // to the same default.
  const std::pair<std::string, std::string> cases[] = {
      {"", ">=v2.0.0-rc.0"},
      {"  velmora:\n    version: \"\"\n", ">=v2.0.0-rc.0"},
      {"  velmora:\n    version: \">=v2.1.0\"\n", ">=v2.1.0"},
  };
  for (const auto& [extra, want] : cases) {
    SCOPED_TRACE(extra);
    auto images = run(project_of(extra));
    ASSERT_TRUE(images.has_value()) << images.error().text();
    const meta::Configuration cfg = configuration_of(*images);
    ASSERT_TRUE(cfg.spec.meta_spec.velmora.has_value());
    EXPECT_EQ(cfg.spec.meta_spec.velmora->version, want);
  }
}

// Which files of the project land in the package, by kind and extension.
TEST_F(BuilderTest, CollectsAllowedKindsByTheirFirstDocument) {
  put(*fs_, "/apis/xwidget.yaml", kXRD);
  // The first document is allowed in the API directory, the second is not. The file is still
  // copied whole, so both must turn up in the package.
  put(*fs_, "/apis/nested/composition.yml",
      std::string(kComposition) + "---\n" + std::string(kOperation));
  // This file and the next hold a valid definition and fail only on the extension, which is
  // compared with its case.
  put(*fs_, "/apis/upper.YAML", kXRD);
  put(*fs_, "/apis/readme.txt", kXRD);
  // A similar kind from another API group. The file after it has an allowed API version but a kind
  // that isn't listed.
  put(*fs_, "/apis/crd.yaml",
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: "
      "a\n");
  put(*fs_, "/apis/revision.yaml",
      "apiVersion: apiextensions.velmora.io/v1\nkind: CompositionRevision\nmetadata:\n  name: r\n");
  // The allowed definition comes second here. Only the first document is looked at, so the file is
  // left out.
  put(*fs_, "/apis/example.yaml",
      "apiVersion: example.org/v1\nkind: XWidget\nmetadata:\n  name: w\n---\n" + std::string(kXRD));
  // An empty stream has no type metadata and must be passed over, not reported as an error.
  put(*fs_, "/apis/empty.yaml", "");
  put(*fs_, "/operations/tidy.yaml", kOperation);
  put(*fs_, "/operations/xrd.yaml", kXRD);  // not an operation kind
  auto images = run(project_of());
  ASSERT_TRUE(images.has_value()) << images.error().text();
  // The project has no functions, so the Configuration is the only image and begin() finds it.
  auto docs = package_documents(*images->begin()->second);
  // APIs and operations share one tree in the package: "/nested/composition.yml" gives two
  // documents, then "/tidy.yaml" and "/xwidget.yaml" one each. With the metadata in front that
  // makes five.
  auto kinds = kinds_of(docs);
  // The metadata, then the files in walk order: nested/composition.yml holds a
  // Composition and an Operation, taken as a whole.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Configuration", "Composition", "Operation",
                                             "Operation", "CompositeResourceDefinition"}));
}

TEST_F(BuilderTest, APIsAtTheRootSkipTheProjectsOtherDirectories) {
  // The project file refuses an absolute path; a caller may still build one.
  auto project = project_of();
  // With the root as the API path, the API walk meets the examples, functions and operations
  // directories and has to skip them.
  project.spec.paths->apis = "/";
  put(*fs_, "/xwidget.yaml", kXRD);
  // This definition and those under functions and operations would each add a document if their
  // directory were walked for APIs. Only the one at the root may be left in the result.
  put(*fs_, "/examples/xrd.yaml", kXRD);
  put(*fs_, "/functions/fn/xrd.yaml", kXRD);
  // Makes the directory a function that can be built, so the result holds function images too and
  // the Configuration is looked up by its tag below.
  put(*fs_, "/functions/fn/main.fake", "");
  put(*fs_, "/operations/xrd.yaml", kXRD);
  put(*fs_, "/operations/tidy.yaml", kOperation);
  // The project file lies inside the walked tree as well, but its kind isn't an allowed one, so it
  // stays out.
  put(*fs_, "/velmora-project.yaml", "apiVersion: dev.velmora.io/v1alpha1\nkind: Project\n");
  auto images = run(project);
  ASSERT_TRUE(images.has_value()) << images.error().text();
  const auto config =
      images->find(*oci::Reference::parse("registry.example/org/shop:configuration"));
  ASSERT_NE(config, images->end());
  EXPECT_EQ(
      kinds_of(package_documents(*config->second)),
      (std::vector<std::string>{"Configuration", "Operation", "CompositeResourceDefinition"}));
}

TEST_F(BuilderTest, AnAPIFileNamedLikeTheMetadataIsReplacedByIt) {
  // The API directory is the root of the package tree, so this file lands at "/velmora.yaml", the
  // path the metadata is written to afterwards.
  put(*fs_, "/apis/velmora.yaml", kXRD);
  auto images = run(project_of());
  ASSERT_TRUE(images.has_value()) << images.error().text();
  EXPECT_EQ(kinds_of(package_documents(*images->begin()->second)),
            std::vector<std::string>{"Configuration"});
}

TEST_F(BuilderTest, FailuresSayWhichStepFailed) {
  struct Case {
    std::string name;
    std::string path, data;
    // Pieces of the error text from the outermost step to the innermost cause; they must occur in
    // this order.
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"bad api yaml",
       "/apis/bad.yaml",
       "a: [\n",
       {"failed to collect API resources", "failed to parse file \"/bad.yaml\""}},
      {"bad operation yaml",
       "/operations/bad.yaml",
       "kind: {\n",
       {"failed to collect operation resources", "failed to parse file \"/bad.yaml\""}},
      {"no builder",
       "/functions/odd/README",
       "x",
       {"failed to build function \"odd\"", "failed to find a builder",
        "no suitable builder found"}},
      {"builder fails",
       "/functions/fn/broken",
       "x",
       {"failed to build function \"fn\"", "failed to build runtime images", "compiler said no"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new filesystem for each case, so the faulty file of one case can't fail the next.
    fs_ = fs::new_memory_filesystem();
    put(*fs_, c.path, c.data);
    // The case under "fn" needs this file so that a builder is found and the failure comes from
    // the build itself. "odd" goes without it and fails one step earlier.
    if (c.path.starts_with("/functions/fn/")) put(*fs_, "/functions/fn/main.fake", "");
    // The events are read only after the build has ended, so the channel has to hold them all
    // until then.
    async::EventChannel events(256);
    auto images = run(project_of(), 8, {build_with_event_channel(events)});
    ASSERT_FALSE(images.has_value());
    const std::string text = images.error().text();
    std::size_t at = 0;
    // The search resumes after the last match, which is what checks the order. A missing piece
    // leaves the position where it was, so the remaining ones are still tested.
    for (const std::string& w : c.words) {
      auto found = text.find(w, at);
      EXPECT_NE(found, std::string::npos) << "\"" << w << "\" in order in: " << text;
      at = found == std::string::npos ? at : found + w.size();
    }
    // Closing the channel lets the receive loop end once the waiting events are read.
    events.close();
    bool failure_event = false;
    while (auto e = events.receive()) failure_event |= e->status == async::kEventStatusFailure;
    EXPECT_TRUE(failure_event);
  }
}

TEST_F(BuilderTest, FunctionsAreTaggedPerArchitectureAndPinnedByTheirIndex) {
  // Created in reverse, so the order "a", "b" expected below can't come from the order of
  // creation.
  for (const std::string name : {"b", "a"}) {
    put(*fs_, "/functions/" + name + "/main.fake", name);
  }
  // Only "a" has examples, so one function reads its own directory and the other gets the empty
  // stand-by filesystem.
  put(*fs_, "/functions/a/examples/x.yaml",
      "apiVersion: example.org/v1\nkind: XWidget\nmetadata:\n  name: w\n");
  // A plain file beside the functions must give neither an image nor a dependency.
  put(*fs_, "/functions/not-a-dir.txt", "x");
  auto images = run(project_of());
  ASSERT_TRUE(images.has_value()) << images.error().text();
  EXPECT_EQ(tags_of(*images), (std::vector<std::string>{
                                  "registry.example/org/shop:configuration",
                                  "registry.example/org/shop_a:amd64",
                                  "registry.example/org/shop_a:arm64",
                                  "registry.example/org/shop_b:amd64",
                                  "registry.example/org/shop_b:arm64",
                              }));
  const meta::Configuration cfg = configuration_of(*images);
  ASSERT_EQ(cfg.spec.meta_spec.depends_on.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "a" : "b";
    SCOPED_TRACE(name);
    const meta::Dependency& d = cfg.spec.meta_spec.depends_on[i];
    EXPECT_EQ(d.api_version, "pkg.velmora.io/v1");
    EXPECT_EQ(d.kind, "Function");
    EXPECT_EQ(d.package, "registry.example/org/shop_" + name);
    std::vector<oci::ImagePtr> fn;
    for (const auto& [tag, img] : *images) {
      // The parsed tag keeps the registry apart from the repository, so
      // "registry.example/org/shop_a" is compared as "org/shop_a".
      if (tag.repository == "org/shop_" + name) fn.push_back(img);
    }
    ASSERT_EQ(fn.size(), 2u);
    // The digest must not depend on the order of the images: the map gives them back in its own
    // order, while the builder had them in build order. Two reversals leave `fn` as it was.
    for (int order = 0; order < 2; ++order) {
      auto index = build_index(fn);
      ASSERT_TRUE(index.has_value());
      EXPECT_EQ(oci::index_digest(*index->index)->to_string(), d.version);
      std::reverse(fn.begin(), fn.end());
    }
    // The runtime layers are still readable once the build is over.
    for (const oci::ImagePtr& img : fn) {
      auto layers = img->layers();
      ASSERT_TRUE(layers.has_value());
      for (const oci::LayerPtr& l : *layers) {
        // Goes through ContextLayer, so this fails if the context of the function's task was
        // cancelled when the group ended.
        auto blob = l->compressed();
        EXPECT_TRUE(blob.has_value()) << blob.error().text();
      }
    }
    // Each function image is a Function package on the runtime image.
    auto docs = package_documents(*fn[0]);
    ASSERT_FALSE(docs.empty());
    auto f = kube::decode<meta::Function>(docs.front());
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(f->metadata.name, "shop-" + name);
    EXPECT_EQ(*f->metadata.annotations.find("meta.velmora.io/description"),
              "Function " + name + " from project shop");
    // The readme belongs to the project as a whole, so it is set on the Configuration and must be
    // absent here, not just empty.
    EXPECT_EQ(f->metadata.annotations.find("meta.velmora.io/readme"), nullptr);
    EXPECT_EQ(f->spec.meta_spec.capabilities,
              (kube::List<std::string>{"composition", "operation"}));
    EXPECT_FALSE(f->spec.meta_spec.velmora.has_value());
    EXPECT_FALSE(f->spec.meta_spec.depends_on.has_value());
  }
}

TEST_F(BuilderTest, ConcurrencyIsBoundedAndZeroMeansOne) {
  // Six functions, well above the highest limit tested, so that builds have to queue.
  for (int i = 0; i < 6; ++i) put(*fs_, "/functions/f" + std::to_string(i) + "/main.fake", "");
  // The limit passed in and the most builds that may then overlap; 0 has to act like 1.
  const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 2}};
  for (const auto& [limit, most] : cases) {
    SCOPED_TRACE(limit);
    // The identifier outlives the runs of this loop, so without the reset a later case would see
    // the peak of an earlier one.
    identifier_.concurrency.peak = 0;
    auto images = run(project_of(), limit);
    ASSERT_TRUE(images.has_value()) << images.error().text();
    // An upper bound only: the scheduler need not let builds overlap up to the limit.
    EXPECT_LE(identifier_.concurrency.peak.load(), most);
    // Six functions with two architectures each and the Configuration: 6 * 2 + 1 = 13.
    EXPECT_EQ(images->size(), 13u);
  }
}

TEST_F(BuilderTest, EventsAndDebugLinesOfASuccessfulBuild) {
  put(*fs_, "/functions/fn/main.fake", "");
  struct Lines final : log::Logger {
    void debug(std::string_view m, std::initializer_list<log::Field> pairs) override {
      std::lock_guard lock(mu);
      lines.emplace_back(m);
      // The build's debug lines carry no fields.
      EXPECT_EQ(pairs.size(), 0u);
    }
    void info(std::string_view, std::initializer_list<log::Field>) override {}
    // The project builder only calls debug on its logger, so the null returned here is not used.
    std::shared_ptr<log::Logger> with_values(std::initializer_list<log::Field>) const override {
      return nullptr;
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto logger = std::make_shared<Lines>();
  async::EventChannel events(256);
  auto images = run(project_of(), 8, {build_with_logger(logger), build_with_event_channel(events)});
  ASSERT_TRUE(images.has_value()) << images.error().text();
  events.close();
  std::vector<std::string> got;
  while (auto e = events.receive()) got.push_back(e->text + ": " + e->status.text);
  // With a single function there is only one task, so the order of events is fixed. No schema
  // events appear because no schema manager is set.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Collecting resources: started", "Collecting resources: success",
                     "Building function fn: started", "Building function fn: success",
                     "Building configuration package: started",
                     "Building configuration package: success"}));
  // The line about functions is logged once for the step, not per function, while events are sent
  // for each function.
  EXPECT_EQ(logger->lines, (std::vector<std::string>{"Collecting resources", "Building functions",
                                                     "Building configuration package"}));
}

TEST(BuilderHostPath, FunctionsOfAProjectOnDiskKnowTheirHostDirectory) {
  test::TempDir dir("velmora-builder");
  // A view of a real directory, which gives the builder a host path to join the function path to.
  fs::BasePathFileSystem project_fs(dir.path);
  put(project_fs, "/fns/go-fn/main.fake", "");
  FakeIdentifier identifier;
  // Paths and architecture differ from the defaults, so the expectations below hold only if the
  // project's own settings reach the function builder.
  auto project =
      project_of("  paths:\n    functions: fns\n    schemas: gen\n  architectures: [riscv64]\n");
  auto images =
      new_project_builder(identifier)->build(Ctx{}, project, project_fs);
  ASSERT_TRUE(images.has_value()) << images.error().text();
  EXPECT_EQ(tags_of(*images),
            (std::vector<std::string>{"registry.example/org/shop:configuration",
                                      "registry.example/org/shop_go-fn:riscv64"}));
  // The function and schema paths stay relative to the project, and only the third part is joined
  // to the host directory. One architecture list means one build call, so there is a single entry.
  EXPECT_EQ(identifier.concurrency.contexts,
            std::vector<std::string>{"fns/go-fn|gen|" + dir.path + "/fns/go-fn"});
}

}  // namespace
}  // namespace velmora::internal::project
