/*
 * Turns a project into a map of tagged package images. One Configuration value and one in-memory
 * filesystem run through the whole build: manifests are copied into the filesystem first, the
 * functions are built next, and their dependencies are appended to the Configuration, which is
 * written beside the manifests as the last file. That order matters, because a function's
 * dependency entry holds a digest that exists only after its images do. Functions are built by
 * tasks of a group that share a map of images under a mutex and otherwise write to slots of their
 * own. The Configuration and the functions go through the same packaging helper, the functions
 * with their runtime image as the base.
 */
#include "internal/project/builder.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "apis/pkg/meta/v1/meta.h"
#include "internal/dependency/manager.h"
#include "internal/project/functions/functions.h"
#include "internal/schemas/manager/manager.h"
#include "internal/schemas/manager/source.h"
#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/parser/stream.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "platform/fs/base_path.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/oci/reference.h"
#include "platform/task/group.h"
#include "platform/yaml/reader.h"

namespace velmora::internal::project {
namespace {

namespace v1alpha1 = apis::dev::v1alpha1;
namespace meta = apis::pkg::meta::v1;
namespace vp = velmora::vpkg;

constexpr std::string_view kMetaAPIVersion = "meta.pkg.velmora.io/v1";
// Used when the project sets no constraint or one with an empty version.
constexpr std::string_view kDefaultCoreVersion = ">=v2.0.0-rc.0";
// The API version under which the Configuration lists a function as a dependency. The function
// package's own metadata file carries kMetaAPIVersion instead.
constexpr std::string_view kFunctionAPIVersion = "pkg.velmora.io/v1";

constexpr std::string_view kMaintainer = "meta.velmora.io/maintainer";
constexpr std::string_view kSource = "meta.velmora.io/source";
constexpr std::string_view kLicense = "meta.velmora.io/license";
constexpr std::string_view kDescription = "meta.velmora.io/description";
constexpr std::string_view kReadme = "meta.velmora.io/readme";

// Each text must be the same in the started, success and failure events of its step, since nothing
// else in the event names the step. Two of them are also debug lines.
constexpr std::string_view kCollecting = "Collecting resources";
constexpr std::string_view kGenerating = "Generating schemas";
constexpr std::string_view kBuildingConfiguration = "Building configuration package";

using KindTest = bool (*)(std::string_view, std::string_view);

void send(const BuildOptions& o, std::string text, const async::EventStatus& status) {
  o.events.send_event(std::move(text), status);
}

void debug(const BuildOptions& o, std::string_view line) {
  if (o.log) o.log->debug(line);
}

// The project's runtime package dependencies: API-only packages and other
// sources only feed the bindings.
meta::Configuration configuration_metadata(const v1alpha1::Project& project) {
  meta::Configuration cfg;
  cfg.type_meta = {.kind = std::string(meta::Configuration::kKind),
                   .api_version = std::string(kMetaAPIVersion)};
  // The project's metadata is copied whole before the annotations are set, so its name and labels
  // carry over and the five keys below replace any values the project gave them. A field left
  // empty still yields its key, with an empty value.
  cfg.metadata = project.metadata;
  const auto& pm = project.spec.package_metadata;
  cfg.metadata.annotations[std::string(kMaintainer)] = pm.maintainer;
  cfg.metadata.annotations[std::string(kSource)] = pm.source;
  cfg.metadata.annotations[std::string(kLicense)] = pm.license;
  cfg.metadata.annotations[std::string(kDescription)] = pm.description;
  cfg.metadata.annotations[std::string(kReadme)] = pm.readme;
  const auto& core = project.spec.velmora;
  // An absent constraint and one with an empty version both give the default: no version or ""
  // becomes ">=v2.0.0-rc.0", while ">=v2.1.0" is kept as written.
  cfg.spec.meta_spec.velmora =
      core && !core->version.empty()
          ? *core
          : meta::VelmoraConstraints{.version = std::string(kDefaultCoreVersion)};
  auto& deps = cfg.spec.meta_spec.depends_on;
  for (const v1alpha1::Dependency& d : project.spec.dependencies) {
    // The check for a missing vpkg block must stay before api_only, which reads through it.
    if (d.type != "vpkg" || !d.vpkg || d.vpkg->api_only) continue;
    deps.push_back({.api_version = d.vpkg->api_version,
                    .kind = d.vpkg->kind,
                    .package = d.vpkg->package,
                    .version = d.vpkg->version});
  }
  return cfg;
}

// Differs from the Configuration's metadata in its name, its generated description and its
// declared capabilities, and it sets no readme annotation. For project "shop" and function "a" the
// name is "shop-a" and the description "Function a from project shop".
meta::Function function_metadata(const v1alpha1::Project& project, const std::string& name) {
  meta::Function fn;
  fn.type_meta = {.kind = std::string(meta::Function::kKind),
                  .api_version = std::string(kMetaAPIVersion)};
  fn.metadata = project.metadata;
  fn.metadata.name = project.metadata.name + "-" + name;
  const auto& pm = project.spec.package_metadata;
  fn.metadata.annotations[std::string(kMaintainer)] = pm.maintainer;
  fn.metadata.annotations[std::string(kSource)] = pm.source;
  fn.metadata.annotations[std::string(kLicense)] = pm.license;
  fn.metadata.annotations[std::string(kDescription)] =
      "Function " + name + " from project " + project.metadata.name;
  // Both capabilities are declared for each function, whatever its code does.
  fn.spec.meta_spec.capabilities = kube::List<std::string>{
      std::string(meta::kCapabilityComposition), std::string(meta::kCapabilityOperation)};
  return fn;
}

// Looks at the last path segment only, so a dot in a directory name doesn't count:
// "/a.yaml/readme" has the base "readme" and fails. The comparison is case-sensitive, so
// "upper.YAML" fails too.
bool has_yaml_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = base.substr(dot);
  return ext == ".yaml" || ext == ".yml";
}

// The type metadata of the first document of `text`; an empty stream or an
// empty first document has none.
Result<kube::TypeMeta> first_type_meta(std::string_view text) {
  // The whole stream is parsed although only its first document is used, so a syntax error further
  // down also fails the file.
  auto docs = yaml::parse_stream(text);
  if (!docs) return std::unexpected(std::move(docs).error());
  // Blank type metadata matches no allowed kind, so collect passes over an empty file instead of
  // failing on it.
  if (docs->empty() || docs->front().is_null()) return kube::TypeMeta{};
  return kube::decode<kube::TypeMeta>(docs->front());
}

// Copies every manifest of an allowed kind under `from` to the same path in
// `to`, byte for byte; `skip` lists directories left out with their trees.
Result<void> collect(const fs::FileSystem& from, fs::FileSystem& to, KindTest allowed,
                     const std::vector<std::string>& skip) {
  // The callback steers the walk by its result: an empty result goes on, the skip_dir marker
  // leaves a tree out, and another error ends the walk and the build step with it.
  auto walked = fs::walk_tree(
      from, "/",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        // Only a missing root is forgiven. Another error, or the same error further down the tree,
        // ends the walk.
        if (err) {
          // A project without the directory has nothing of that kind yet.
          if (path == "/" && err->code() == Code::kNotFound) return std::unexpected(fs::skip_dir());
          return std::unexpected(*err);
        }
        if (info->is_dir) {
          // Both sides are cleaned absolute paths, so comparing strings is enough. Once the
          // directory itself matches, the marker keeps the walk out of all that lies below it.
          if (std::find(skip.begin(), skip.end(), fs::clean("/" + path)) != skip.end()) {
            return std::unexpected(fs::skip_dir());
          }
          return {};
        }
        if ((info->mode & fs::kTypeMask) != fs::kTypeRegular || !has_yaml_extension(path))
          return {};
        auto data = from.read_file(path);
        if (!data)
          return wrap(std::move(data).error(), "failed to read file " + gofmt::quote(path));
        // The first document decides for the whole file: once its kind is allowed, the documents
        // after it are copied too, whatever their kinds.
        auto tm = first_type_meta(*data);
        if (!tm) return wrap(std::move(tm).error(), "failed to parse file " + gofmt::quote(path));
        if (!allowed(tm->api_version, tm->kind)) return {};
        // The parent directories are made before the write so that a nested file such as
        // "/nested/composition.yml" keeps its path in the package.
        if (auto r = to.mkdir_all(fs::dir(path), 0755); !r) {
          return wrap(std::move(r).error(), "failed to create directory for " + gofmt::quote(path));
        }
        if (auto r = to.write_file(path, *data, 0644); !r) {
          return wrap(std::move(r).error(),
                      "failed to write file " + gofmt::quote(path) + " to package");
        }
        return {};
      });
  // The marker returned for a missing root is an error value by type, so it is turned into success
  // here if the walk hands it back. Nothing has been copied in that case.
  if (!walked && fs::is_skip_dir(walked.error())) return {};
  return walked;
}

// `dir` of the project (relative) as an absolute path from the project root,
// which both a host view and an in-memory filesystem take as the same place.
std::string below_root(const std::string& dir) { return fs::clean("/" + dir); }

// A view of `dir` in `fs`, or `fs` itself for the root.
std::shared_ptr<fs::FileSystem> view(fs::FileSystem& fs, const std::string& dir) {
  // The empty deleter makes this a borrowed pointer: the caller's filesystem is not freed with it
  // and must outlive each copy. The other branch owns the view it makes, but that view still reads
  // through `fs`.
  if (dir == "/") return std::shared_ptr<fs::FileSystem>(&fs, [](fs::FileSystem*) {});
  return std::make_shared<fs::BasePathFileSystem>(fs, below_root(dir));
}

// Used for manifests and examples alike, so both are narrowed to YAML files in the same way.
std::vector<vp::parser::FilterFn> yaml_files() {
  return {vp::parser::skip_dirs(), vp::parser::skip_not_yaml()};
}

// Packages the manifests below the root of `package_fs` with the examples below `examples_dir`.
// The parser is taken over by the call, so a caller that builds several packages needs a new one
// for each. `options` is empty for the Configuration and carries the base image for a function.
Result<vp::BuiltPackage> build_package(const Ctx& ctx, const fs::FileSystem& package_fs,
                                       const fs::FileSystem& examples_fs,
                                       const std::string& examples_dir,
                                       std::unique_ptr<vp::parser::Parser> parser,
                                       const std::vector<vp::BuildOpt>& options) {
  auto pkg = std::make_unique<vp::parser::FsBackend>(
      package_fs, std::vector<vp::parser::BackendOption>{vp::parser::fs_dir("/"),
                                                         vp::parser::fs_filters(yaml_files())});
  auto examples = std::make_unique<vp::parser::FsBackend>(
      examples_fs, std::vector<vp::parser::BackendOption>{vp::parser::fs_dir(examples_dir),
                                                          vp::parser::fs_filters(yaml_files())});
  vp::PackageBuilder builder(std::move(pkg), std::move(examples), std::move(parser),
                      vp::parser::examples::Parser{});
  return builder.build(ctx, options);
}

// Holds only settings that don't change after construction. The helpers are const because
// build_function runs in several tasks at once on the same object; what a build produces lives in
// locals, not in members.
class RealProjectBuilder final : public ProjectBuilder {
 public:
  RealProjectBuilder(const functions::Identifier& identifier, BuilderOptions options)
      : identifier_(identifier), options_(std::move(options)) {
    // The value is unsigned, so this catches exactly 0, which would otherwise reach the task group
    // as its limit.
    if (options_.max_concurrency < 1) options_.max_concurrency = 1;
  }

  Result<ImageTagMap> build(const Ctx& ctx, const v1alpha1::Project& project,
                            fs::FileSystem& project_fs,
                            const std::vector<BuildOption>& options) override;

 private:
  // What the function step hands back to build: images keyed by their tag, and one dependency per
  // function in the order of the sorted names.
  struct FunctionsResult {
    ImageTagMap images;
    std::vector<meta::Dependency> dependencies;
  };
  Result<FunctionsResult> build_functions(const Ctx& ctx, const v1alpha1::Project& project,
                                          fs::FileSystem& project_fs, fs::FileSystem& functions_fs,
                                          const BuildOptions& o) const;
  // Makes the packages of one function, one for each runtime image its builder returns. Its
  // filesystem, parser and build context are its own, so parallel calls don't meet there.
  Result<std::vector<oci::ImagePtr>> build_function(const Ctx& ctx,
                                                    const v1alpha1::Project& project,
                                                    fs::FileSystem& project_fs,
                                                    fs::FileSystem& function_fs,
                                                    const std::string& name) const;

  const functions::Identifier& identifier_;
  BuilderOptions options_;
};

Result<ImageTagMap> RealProjectBuilder::build(const Ctx& ctx, const v1alpha1::Project& project,
                                       fs::FileSystem& project_fs,
                                       const std::vector<BuildOption>& options) {
  BuildOptions o;
  // Options are applied in the order given, so a later one wins over an earlier one that sets the
  // same field.
  for (const BuildOption& opt : options) opt(o);
  meta::Configuration cfg = configuration_metadata(project);

  const v1alpha1::ProjectPaths paths = project.spec.paths.value_or(v1alpha1::ProjectPaths{});
  std::shared_ptr<fs::FileSystem> apis_fs = view(project_fs, paths.apis);
  std::shared_ptr<fs::FileSystem> ops_fs;
  // A missing operations directory is replaced by an empty filesystem, so the collecting step
  // below needs no special case. Another stat error ends the build before the first event is sent.
  if (auto st = project_fs.stat(below_root(paths.operations)); st) {
    ops_fs = std::make_shared<fs::BasePathFileSystem>(project_fs, below_root(paths.operations));
  } else if (st.error().code() == Code::kNotFound) {
    ops_fs = fs::new_memory_filesystem();
  } else {
    return std::unexpected(std::move(st).error());
  }
  // Made without checking that the directory exists: build_functions takes a missing one as a
  // project without functions.
  fs::BasePathFileSystem functions_fs(project_fs, below_root(paths.functions));
  std::unique_ptr<fs::FileSystem> package_fs = fs::new_memory_filesystem();

  debug(o, kCollecting);
  send(o, std::string(kCollecting), async::kEventStatusStarted);
  std::vector<std::string> skip;
  // With the APIs at the root, the walk would also enter the project's other directories and pick
  // up API kinds there. For any other path the view already keeps the walk inside its own
  // directory, and the list stays empty.
  if (paths.apis == "/") {
    for (const std::string* p : {&paths.examples, &paths.functions, &paths.operations}) {
      skip.push_back(fs::clean("/" + *p));
    }
  }
  if (auto r = collect(*apis_fs, *package_fs, is_api_kind, skip); !r) {
    send(o, std::string(kCollecting), async::kEventStatusFailure);
    return wrap(std::move(r).error(), "failed to collect API resources");
  }
  // Operations go into the same in-memory tree as the APIs, again relative to their own directory:
  // "/operations/tidy.yaml" becomes "/tidy.yaml".
  if (auto r = collect(*ops_fs, *package_fs, is_operation_kind, {}); !r) {
    send(o, std::string(kCollecting), async::kEventStatusFailure);
    return wrap(std::move(r).error(), "failed to collect operation resources");
  }
  send(o, std::string(kCollecting), async::kEventStatusSuccess);

  // The dependency manager is given the event channel itself, so no events are sent here for this
  // step.
  if (options_.dependency_manager) {
    if (auto r = options_.dependency_manager->add_all(ctx, o.events); !r) {
      return wrap(std::move(r).error(), "failed to generate dependency schemas");
    }
  }

  if (options_.schema_manager) {
    send(o, std::string(kGenerating), async::kEventStatusStarted);
    // The source reads the project's API directory, not the collected copies, and shares ownership
    // of the view with this function.
    auto source = schemas::manager::new_fs_source(paths.apis, apis_fs);
    if (auto r = options_.schema_manager->generate(ctx, *source); !r) {
      send(o, std::string(kGenerating), async::kEventStatusFailure);
      return wrap(std::move(r).error(), "failed to generate schemas");
    }
    send(o, std::string(kGenerating), async::kEventStatusSuccess);
  }

  debug(o, "Building functions");
  auto fns = build_functions(ctx, project, project_fs, functions_fs, o);
  if (!fns) return std::unexpected(std::move(fns).error());
  // The functions follow the project's own dependencies, and are sorted by name among themselves.
  for (meta::Dependency& d : fns->dependencies) {
    cfg.spec.meta_spec.depends_on.push_back(std::move(d));
  }
  ImageTagMap images = std::move(fns->images);

  debug(o, kBuildingConfiguration);
  send(o, std::string(kBuildingConfiguration), async::kEventStatusStarted);
  // The metadata can be encoded only now, with the function digests in depends_on.
  auto text = kube::encode_yaml(cfg);
  if (!text) return wrap(std::move(text).error(), "failed to marshal package metadata");
  // Written after the manifests were collected, so the metadata replaces an API or operation file
  // that landed on the same path.
  if (auto r = package_fs->write_file("/velmora.yaml", *text, 0644); !r) {
    return wrap(std::move(r).error(), "failed to write package metadata");
  }
  auto parser = vp::parser::yaml::new_parser();
  if (!parser) return wrap(std::move(parser).error(), "failed to create parser");
  // The examples are read straight from the project and are not copied into the package filesystem
  // first.
  auto built = build_package(ctx, *package_fs, project_fs, below_root(paths.examples),
                             std::move(*parser), {});
  if (!built) {
    send(o, std::string(kBuildingConfiguration), async::kEventStatusFailure);
    return wrap(std::move(built).error(), "failed to build package");
  }
  // For the repository "registry.example/org/shop" this gives
  // "registry.example/org/shop:configuration". Function images go to repositories with "_<name>"
  // added, so this tag can't replace one of theirs.
  auto tag = oci::Reference::parse(project.spec.repository + ":configuration");
  if (!tag) {
    send(o, std::string(kBuildingConfiguration), async::kEventStatusFailure);
    return wrap(std::move(tag).error(), "failed to construct image tag");
  }
  images[*tag] = built->image;
  send(o, std::string(kBuildingConfiguration), async::kEventStatusSuccess);
  return images;
}

Result<RealProjectBuilder::FunctionsResult> RealProjectBuilder::build_functions(const Ctx& ctx,
                                                                  const v1alpha1::Project& project,
                                                                  fs::FileSystem& project_fs,
                                                                  fs::FileSystem& functions_fs,
                                                                  const BuildOptions& o) const {
  FunctionsResult out;
  auto entries = functions_fs.read_dir("/");
  if (!entries) {
    // No functions directory means no images and no dependencies, which is a valid result and not
    // a failure.
    if (entries.error().code() == Code::kNotFound) return out;
    return wrap(std::move(entries).error(), "failed to list functions directory");
  }
  std::vector<std::string> names;
  for (const std::string& name : *entries) {
    // Each directory directly below the root is one function. Plain files between them are
    // ignored.
    auto st = functions_fs.stat(name);
    if (st && st->is_dir) names.push_back(name);
  }
  // Sorting fixes the slot numbers below, so the Configuration lists its functions in the same
  // order however the directory was read or the tasks finished: "b", "a" becomes slot 0 for "a"
  // and slot 1 for "b".
  std::sort(names.begin(), names.end());

  // Sized once and never resized while tasks run. Each task writes only the slot of its own index,
  // so the slots need no lock.
  std::vector<std::optional<meta::Dependency>> slots(names.size());
  // Guards out.images, the one container that several tasks insert into.
  std::mutex mu;
  // The images keep the context of their task for the layers they read later
  // (a base image's blobs, when the package file is written); the group leaves
  // it alone once every task has ended.
  auto build_one = [&](std::size_t i, const Ctx& tctx) -> Result<void> {
    const std::string& name = names[i];
    const std::string text = "Building function " + name;
    send(o, text, async::kEventStatusStarted);
    fs::BasePathFileSystem function_fs(functions_fs, name);
    auto built = build_function(tctx, project, project_fs, function_fs, name);
    if (!built) {
      send(o, text, async::kEventStatusFailure);
      return wrap(std::move(built).error(), "failed to build function " + gofmt::quote(name));
    }
    auto index = build_index(*built);
    if (!index) {
      return wrap(std::move(index).error(),
                  "failed to construct index for function image " + gofmt::quote(name));
    }
    // The digest covers the index of all the function's architectures, so a single dependency
    // entry pins them together.
    auto digest = oci::index_digest(*index->index);
    if (!digest) {
      return wrap(std::move(digest).error(),
                  "failed to get index digest for function image " + gofmt::quote(name));
    }
    // A function gets a repository of its own: "registry.example/org/shop" and "a" give
    // "registry.example/org/shop_a". The dependency and the image tags both use it, so they must
    // stay in step.
    const std::string repository = project.spec.repository + "_" + name;
    slots[i] = meta::Dependency{.api_version = std::string(kFunctionAPIVersion),
                                .kind = std::string(meta::Function::kKind),
                                .package = repository,
                                .version = digest->to_string()};
    for (const oci::ImagePtr& img : index->images) {
      // The architecture in the tag is read from the finished image and not from the project's
      // list, so the tag says what the image itself declares, as in "shop_a:arm64".
      auto cf = oci::config_file(*img);
      if (!cf) {
        return wrap(std::move(cf).error(),
                    "failed to get config for function image " + gofmt::quote(name));
      }
      auto tag = oci::Reference::parse(repository + ":" + cf->architecture);
      if (!tag) {
        return wrap(std::move(tag).error(),
                    "failed to construct tag for function image " + gofmt::quote(name));
      }
      // Taken after the config and tag are ready, so tasks wait on each other only for the
      // insertion.
      std::lock_guard lock(mu);
      out.images[*tag] = img;
    }
    send(o, text, async::kEventStatusSuccess);
    return {};
  };
  {
    // The inner block ends the group before the slots are read. The tasks refer to locals of this
    // function, which is why the wait must come before any of them goes away.
    task::Group group(ctx, static_cast<int>(options_.max_concurrency));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // `i` is captured by value because the loop changes it while earlier tasks may still be
      // running.
      group.go([&, i](const Ctx& tctx) { return build_one(i, tctx); });
    }
    if (auto r = group.wait(); !r) return std::unexpected(std::move(r).error());
  }
  // The wait succeeded, so every task reached its end and filled its slot, and no empty optional
  // is read here.
  for (auto& slot : slots) out.dependencies.push_back(std::move(*slot));
  return out;
}

// The host directory `fs` shows: the bases of nested views joined.
std::string host_path(const fs::FileSystem& project_fs, const std::string& function_path) {
  // Only a base-path view knows a directory to put in front: base "/work/shop" and "functions/a"
  // give "/work/shop/functions/a". For another filesystem, such as a plain in-memory one, the
  // function path comes back unchanged.
  if (auto* base = dynamic_cast<const fs::BasePathFileSystem*>(&project_fs)) {
    return fs::join(base->base(), function_path);
  }
  return function_path;
}

Result<std::vector<oci::ImagePtr>> RealProjectBuilder::build_function(const Ctx& ctx,
                                                               const v1alpha1::Project& project,
                                                               fs::FileSystem& project_fs,
                                                               fs::FileSystem& function_fs,
                                                               const std::string& name) const {
  // Holds nothing but the metadata file: the function's code comes in with the runtime image, not
  // as package content.
  auto meta_fs = fs::new_memory_filesystem();
  auto text = kube::encode_yaml(function_metadata(project, name));
  if (!text) return wrap(std::move(text).error(), "failed to marshal function metadata");
  if (auto r = meta_fs->write_file("/velmora.yaml", *text, 0644); !r) {
    return wrap(std::move(r).error(), "failed to write function metadata");
  }

  // Declared out here because examples_fs may point into it until the last package is built. An
  // "/examples" directory is read from the function itself; a missing one, or a plain file of that
  // name, is replaced by an empty filesystem. Another stat error ends the build.
  std::unique_ptr<fs::FileSystem> no_examples;
  const fs::FileSystem* examples_fs = &function_fs;
  if (auto st = function_fs.stat("/examples"); !st) {
    if (st.error().code() != Code::kNotFound) {
      return wrap(std::move(st).error(), "failed to check for examples");
    }
    no_examples = fs::new_memory_filesystem();
  } else if (!st->is_dir) {
    no_examples = fs::new_memory_filesystem();
  }
  if (no_examples) examples_fs = no_examples.get();

  // Made ahead of the runtime build, so a parser failure shows before that work is done.
  auto parser = vp::parser::yaml::new_parser();
  if (!parser) return wrap(std::move(parser).error(), "failed to create parser");

  auto builder = identifier_.identify(function_fs, options_.images);
  if (!builder) return wrap(std::move(builder).error(), "failed to find a builder");

  const v1alpha1::ProjectPaths paths = project.spec.paths.value_or(v1alpha1::ProjectPaths{});
  // Relative to the project root, for example "functions/a". The same value is used to work out
  // the host path below.
  const std::string function_path = fs::join(paths.functions, name);
  functions::BuildContext bctx{
      .project_fs = &project_fs,
      .function_path = function_path,
      .schemas_path = paths.schemas,
      .architectures = std::vector<std::string>(project.spec.architectures.begin(),
                                                project.spec.architectures.end()),
      .os_base_path = host_path(project_fs, function_path)};
  auto runtimes = (*builder)->build(ctx, bctx);
  if (!runtimes) return wrap(std::move(runtimes).error(), "failed to build runtime images");

  std::vector<oci::ImagePtr> out;
  for (const oci::ImagePtr& runtime : *runtimes) {
    // The parser is spent by one build: each architecture's package gets its own.
    if (!*parser) {
      // The first package uses the parser made above. Moving it into build_package leaves a null
      // pointer behind, so for two runtimes this branch runs once, on the second pass.
      parser = vp::parser::yaml::new_parser();
      if (!parser) return wrap(std::move(parser).error(), "failed to create parser");
    }
    // The runtime image becomes the base on which the package is laid, so the result is both a
    // runnable image and a package.
    auto built = build_package(ctx, *meta_fs, *examples_fs, "/examples", std::move(*parser),
                               {vp::with_base(runtime)});
    if (!built) return wrap(std::move(built).error(), "failed to build function package");
    out.push_back(built->image);
  }
  return out;
}

}  // namespace

BuildOption build_with_logger(std::shared_ptr<log::Logger> logger) {
  // The logger is copied into the options and not moved out of the closure, so one option can be
  // applied to several builds.
  return [logger = std::move(logger)](BuildOptions& o) { o.log = logger; };
}
BuildOption build_with_event_channel(async::EventChannel events) {
  // Copied for the same reason as the logger above.
  return [events = std::move(events)](BuildOptions& o) { o.events = events; };
}

std::unique_ptr<ProjectBuilder> new_project_builder(const functions::Identifier& identifier,
                                                    BuilderOptions options) {
  return std::make_unique<RealProjectBuilder>(identifier, std::move(options));
}

bool is_api_kind(std::string_view api_version, std::string_view kind) {
  // Kind and version must match as a pair: a CompositeResourceDefinition is taken as v1 or v2, but
  // a Composition only as v1. Blank type metadata matches nothing, so such files are left out
  // without an error.
  return (kind == "CompositeResourceDefinition" &&
          (api_version == "apiextensions.velmora.io/v1" ||
           api_version == "apiextensions.velmora.io/v2")) ||
         (kind == "Composition" && api_version == "apiextensions.velmora.io/v1") ||
         (kind == "ManagedResourceActivationPolicy" &&
          api_version == "apiextensions.velmora.io/v1alpha1");
}

bool is_operation_kind(std::string_view api_version, std::string_view kind) {
  // All three kinds share one API version, so it is tested once.
  return api_version == "ops.velmora.io/v1alpha1" &&
         (kind == "Operation" || kind == "WatchOperation" || kind == "CronOperation");
}

}  // namespace velmora::internal::project
