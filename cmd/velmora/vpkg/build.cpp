#include "cmd/velmora/vpkg/build.h"

#include "pkg/vpkg/names.h"
#include "pkg/vpkg/parser/examples/examples.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "pkg/vpkg/scheme.h"
#include "platform/cli/paths.h"
#include "platform/docker/saved_image.h"
#include "platform/fs/filesystem.h"
#include "platform/io/io.h"
#include "platform/oci/tarball/tarball.h"

namespace velmora::cmd::vpkg {
namespace {

namespace vp = velmora::vpkg;

std::string join(const std::string& a, const std::string& b) { return fs::clean(a + "/" + b); }

constexpr const char* kHelp = R"(The `build` command creates a package file (`.vpkg`) from a local
directory of files.

Velmora combines all YAML files with the `.yml` or `.yaml` extension found under
`--package-root` into a single package stream and packs it into an OCI image with
marked layers. The package's `velmora.yaml` states its kind: Configuration,
Function and Provider packages are built, each linted by the rules of its kind.

Files can be left out with `--ignore`: a comma-separated list of glob patterns,
relative to `--package-root`. A pattern matches a whole path, and `*` does not
cross a directory boundary, so `test/*` leaves out the files directly in `test`
but not those in directories below it.

By default the package file is written into `--package-root` and named after the
package and the first 12 digits of its image digest, for example
`provider-example-4f9a1c2e7b3d.vpkg`. Use `-o` (`--package-file`) to choose the file.

Example YAML files are added from `--examples-root` (default `./examples`, relative
to the working directory) into a layer of their own; they are never part of the
package stream.

Provider and Function packages can carry the image of their runtime:
`--embed-runtime-image` takes an image from the local Docker image store, and
`--embed-runtime-image-tarball` takes an OCI image tarball such as `docker save`
writes. The package's layers are appended to that image's layers.

## Examples

Build the package in the current directory:

```shell
velmora vpkg build
```

Build the package in `./package`, leaving out one file and writing to a chosen file:

```shell
velmora vpkg build -f package --ignore kind-config.yaml -o provider.vpkg
```

Build a package with examples from `package/examples`:

```shell
velmora vpkg build -f package -e package/examples
```

Build a provider package on a runtime image from the local Docker daemon or from a tarball:

```shell
velmora vpkg build --embed-runtime-image=example.org/provider:v1.0.0
velmora vpkg build --embed-runtime-image-tarball=provider-image.tar
```
)";

}  // namespace

std::vector<vp::parser::FilterFn> build_filters(const std::string& root,
                                                const std::vector<std::string>& ignore) {
  std::vector<vp::parser::FilterFn> filters{vp::parser::skip_dirs(), vp::parser::skip_not_yaml(),
                                            vp::parser::skip_empty()};
  for (const std::string& glob : ignore) filters.push_back(vp::parser::skip_path(join(root, glob)));
  return filters;
}

Result<oci::ImagePtr> daemon_image(const Ctx& ctx, const oci::Reference& ref,
                                   const fs::Scratch& scratch) {
  auto client = docker::new_client();
  if (!client) return std::unexpected(std::move(client).error());
  return docker::saved_image(ctx, **client, ref.to_string(), scratch.path() + "/image.tar");
}

void BuildCmd::describe(cli::Record<BuildCmd>& r) {
  r.detail(kHelp);
  r.flag("embed-runtime-image", &BuildCmd::embed_runtime_image)
      .placeholder("NAME")
      .xor_group("runtime-image")
      .help("An OCI image to embed in the package as its runtime.");
  r.flag("embed-runtime-image-tarball", &BuildCmd::embed_runtime_image_tarball)
      .placeholder("PATH")
      .xor_group("runtime-image")
      .predictor("file")
      .help("An OCI image tarball to embed in the package as its runtime.")
      .path();
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kFile);
  r.flag("examples-root", &BuildCmd::examples_root)
      .short_name('e')
      .default_value("./examples")
      .predictor("directory")
      .help("A directory of example YAML files to include in the package.")
      .path();
  r.flag("ignore", &BuildCmd::ignore)
      .placeholder("PATH")
      .help(
          "comma-separated list of globs specifying files to exclude from the build, relative to "
          "--package-root.");
  r.flag("package-file", &BuildCmd::package_file)
      .short_name('o')
      .placeholder("PATH")
      .predictor("vpkg_file")
      .help("The file to write the package to. Defaults to a generated filename in --package-root.")
      .path();
  cli::require_output_path(*r.node().flags.back());
  r.flag("package-root", &BuildCmd::package_root)
      .short_name('f')
      .default_value(".")
      .predictor("directory")
      .help("The directory that contains the package's velmora.yaml file.")
      .path();
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kDirectory);
  r.after_apply(&BuildCmd::after_apply);
  r.run(&BuildCmd::run);
}

Result<void> BuildCmd::after_apply() {
  fs = fs::new_os_filesystem();
  root = fs::clean(cli::expand_path(package_root));
  const std::string examples_dir = fs::clean(cli::expand_path(examples_root));
  auto pkg_parser = vp::parser::yaml::new_parser();
  if (!pkg_parser) return std::unexpected(std::move(pkg_parser).error());

  // Paths under the examples root never enter the package stream. The test is
  // by path component, so a sibling such as "examples-old" stays in.
  std::vector<vp::parser::FilterFn> pkg_filters = build_filters(root, ignore);
  pkg_filters.push_back([examples_dir](const std::string& path, const fs::FileInfo&) -> Result<bool> {
    return path == examples_dir ||
           (path.size() > examples_dir.size() && path.starts_with(examples_dir) &&
            (examples_dir.ends_with('/') || path[examples_dir.size()] == '/'));
  });
  auto pkg_source = std::make_unique<vp::parser::FsBackend>(
      *fs, std::vector<vp::parser::BackendOption>{vp::parser::fs_dir(root),
                                                  vp::parser::fs_filters(std::move(pkg_filters))});
  auto ex_source = std::make_unique<vp::parser::FsBackend>(
      *fs, std::vector<vp::parser::BackendOption>{
               vp::parser::fs_dir(examples_dir),
               vp::parser::fs_filters(build_filters(examples_dir, ignore))});
  builder = vp::new_builder(std::move(pkg_source), std::move(ex_source), std::move(*pkg_parser),
                            vp::parser::examples::Parser{});
  return {};
}

Result<std::vector<vp::BuildOpt>> BuildCmd::get_runtime_base_image_opts() {
  if (!embed_runtime_image_tarball.empty()) {
    auto img = oci::tarball::image(io::file_opener(fs::clean(embed_runtime_image_tarball)));
    if (!img) return wrap(std::move(img).error(), "failed to load runtime tarball");
    return std::vector<vp::BuildOpt>{vp::with_base(*img)};
  }
  if (!embed_runtime_image.empty()) {
    auto ref = oci::Reference::parse(embed_runtime_image);
    if (!ref) return wrap(std::move(ref).error(), "failed to parse runtime image reference");
    auto dir = fs::make_scratch_dir("velmora-runtime-");
    if (!dir) return wrap(std::move(dir).error(), "failed to pull runtime image");
    scratch = std::move(*dir);
    auto img = daemon_image(Ctx{}, *ref, scratch);
    if (!img) return wrap(std::move(img).error(), "failed to pull runtime image");
    return std::vector<vp::BuildOpt>{vp::with_base(*img)};
  }
  return std::vector<vp::BuildOpt>{};
}

Result<std::string> BuildCmd::get_output_file_name(const kube::Object& meta,
                                                   const oci::Digest& digest) const {
  if (!package_file.empty()) return fs::clean(package_file);
  const kube::ObjectMeta* om = const_cast<kube::Object&>(meta).object_meta();
  if (!om) return fail(Code::kInvalidArgument, "failed to get package name from velmora.yaml");
  return vp::build_path(root, vp::friendly_id(om->name, digest.hex), vp::kVpkgExtension);
}

Result<void> BuildCmd::run(log::Logger& logger) {
  auto opts = get_runtime_base_image_opts();
  if (!opts) return wrap(std::move(opts).error(), "failed to get runtime base image options");
  auto built = builder->build(Ctx{}, *opts);
  if (!built) return wrap(std::move(built).error(), "failed to build package");
  auto digest = oci::manifest_digest(*built->image);
  if (!digest) return wrap(std::move(digest).error(), "failed to get package digest");
  auto path = get_output_file_name(*built->meta, *digest);
  if (!path) return std::unexpected(std::move(path).error());
  // Written beside the target and renamed over it only once whole.
  auto out = io::create_output_file(*path, 0644);
  if (!out) return wrap(std::move(out).error(), "failed to create package file");
  if (auto r = oci::tarball::write({{.image = built->image}}, **out); !r) return r;
  if (auto r = (*out)->close(); !r) return r;
  logger.info("vpkg saved", {{"output", *path}});
  return {};
}

}  // namespace velmora::cmd::vpkg
