/*
 * Defines the flags, help text and run step of the command that packs a package directory into one
 * file. After describe has registered the options and parsing has filled them, after_apply turns
 * the two directory strings into cleaned paths and makes a package builder from them. Then run
 * hands the builder, the root and the runtime image choices to PackageBuild, which does the work.
 * The order matters because run moves out the builder that after_apply made.
 */
#include "cmd/velmora/vpkg/build.h"

#include "internal/vpkg/build.h"
#include "platform/cli/paths.h"
#include "platform/fs/filesystem.h"

namespace velmora::cmd::vpkg {
namespace {

namespace vp = velmora::vpkg;

// The text repeats defaults that describe sets, such as `./examples`, so a changed flag default
// has to be changed here as well.
constexpr const char* kBuildHelp =
    R"(The `build` command creates a package file (`.vpkg`) from a local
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

void BuildCmd::describe(cli::Record<BuildCmd>& r) {
  r.detail(kBuildHelp);
  // This flag and the next share the xor group `runtime-image`, so the parser refuses a command
  // line that gives both. PackageBuild still receives both strings, and the one not given stays
  // empty.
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
  // The check is attached to whichever flag was registered last, so this line must directly follow
  // its own r.flag call. Another registration in between would move the check to the wrong flag.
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
  // The output file may be new, so this flag gets the output path check and not require_existing.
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
  // Before `::` only namespaces and types are looked up, so `fs::` still means the namespace
  // although the member assigned here has the same name.
  fs = fs::new_os_filesystem();
  root = fs::clean(cli::expand_path(package_root));
  const std::string examples_dir = fs::clean(cli::expand_path(examples_root));
  auto made = internal::vpkg::new_package_builder(*fs, root, examples_dir, ignore);
  // On failure the builder's error is passed on as it is and the builder member stays null.
  if (!made) return std::unexpected(std::move(made).error());
  builder = std::move(*made);
  return {};
}

Result<void> BuildCmd::run(runenv::Environment& env, log::Logger& logger) {
  // Moving the builder leaves the member null, so run works once for each successful after_apply.
  internal::vpkg::PackageBuild build{.embed_runtime_image = embed_runtime_image,
                                     .embed_runtime_image_tarball = embed_runtime_image_tarball,
                                     .package_file = package_file,
                                     .root = root,
                                     .builder = std::move(builder)};
  // Docker is passed as a callable, so env.docker() runs only if the build calls it. The lambda
  // holds env by reference and must not be kept after run returns.
  return build.run(env.ctx(), [&env] { return env.docker(); }, logger);
}

}  // namespace velmora::cmd::vpkg
