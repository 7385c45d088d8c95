/*
 * Implements a command that uploads an already built package file to an OCI registry; it builds
 * nothing itself. The work has two stages that share the command's fields: the first parses the
 * project file and picks the filesystem holding the package file, the second reads that file into
 * a map from image reference to image and hands the map to a pusher. The second stage relies on
 * the project and filesystem set by the first, so the order matters. Each failure ends the command
 * early, and the success line is printed only after the push has returned without error.
 */
#include "cmd/velmora/project/push.h"

#include <algorithm>
#include <filesystem>

#include "cmd/velmora/project/build.h"
#include "internal/dependency/cache_dir.h"
#include "internal/project/images.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/project/pusher.h"
#include "platform/fs/base_path.h"
#include "platform/gofmt/quote.h"
#include "platform/io/io.h"
#include "platform/oci/remote/remote.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/proc/proc.h"

namespace velmora::cmd::project {
namespace {

namespace remote = oci::remote;
namespace iproject = internal::project;

constexpr std::string_view kPushHelp =
    R"(The `push` command pushes the packages of a project build to an OCI registry:
the Configuration package and every embedded function package, each function
as one multi-platform image. Registry credentials come from the local Docker
configuration, so a private registry may need a `docker login` first.

The packages are read from the package file that `project build` wrote,
`<output-dir>/<project-name>.vpkg` inside the project's directory by default;
`--package-file` pushes another file.

The repository is the project file's `spec.repository`; `--repository`
overrides it. The tag defaults to a time-based semantic-version-like tag
(`v0.0.0-<seconds since the epoch>`); `--tag` (`-t`) chooses another.

The repository determines the names of the embedded functions that
compositions refer to, so build and push with the same repository.

## Examples

Push the project in the current directory with the default tag:

```shell
velmora project push
```

Push with an explicit tag:

```shell
velmora project push --tag v1.0.0
```

Push to another repository, with a tag:

```shell
velmora project push --repository registry.example.org/my-org/my-project --tag v1.0.0
```
)";

}  // namespace

void PushCmd::describe(cli::Record<PushCmd>& r) {
  r.detail(std::string(kPushHelp));
  r.flag("project-file", &PushCmd::project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .predictor("yaml_file")
      .help("Path to project definition.");
  r.flag("repository", &PushCmd::repository).help("Override the repository in the project file.");
  r.flag("tag", &PushCmd::tag)
      .short_name('t')
      .help("Tag for the pushed package. Defaults to a time-based semver-like tag.");
  r.flag("package-file", &PushCmd::package_file)
      .predictor("vpkg_file")
      .help("Package file to push. Defaults to <output-dir>/<project-name>.vpkg.");
  r.flag("output-dir", &PushCmd::output_dir)
      .short_name('o')
      .default_value("_output")
      .help("Directory containing built packages.");
  r.flag("max-concurrency", &PushCmd::max_concurrency)
      .default_value("8")
      .help("Max concurrent function pushes.");
  r.flag("insecure-skip-tls-verify", &PushCmd::insecure_skip_tls_verify)
      .help("[INSECURE] Skip verifying TLS certificates.");
  r.after_apply(&PushCmd::after_apply);
  r.run(&PushCmd::run);
}

// Fills in the state that run depends on: the parsed project and the filesystem for the package
// file. The package file itself is not opened here, so a missing one is reported later, by run.
Result<void> PushCmd::after_apply() {
  auto opened = ::velmora::internal::project::projectfile::open(project_file);
  if (!opened) {
    return wrap(std::move(opened).error(),
                "failed to parse project file " + gofmt::quote(project_file));
  }
  proj = std::move(opened->project);
  proj_fs = std::move(opened->fs);
  std::error_code ec;
  // The path is made absolute before its parent is taken, because a bare file name has an empty
  // parent. With velmora-project.yaml in /work/app, this gives /work/app.
  const std::string dir = std::filesystem::absolute(project_file, ec).parent_path().string();

  // The package file is read from the host: as given with --package-file,
  // else below the output directory of the project's own directory (an
  // absolute output directory is taken as it is, as the build takes it).
  if (!package_file.empty()) {
    package_fs = fs::new_os_filesystem();
  } else {
    // For a project in /work/app, the default _output becomes /work/app/_output and ../out becomes
    // /work/out, whatever directory the command is started from.
    const std::filesystem::path out(output_dir);
    package_fs = std::make_unique<fs::BasePathFileSystem>(
        out.is_absolute() ? out.lexically_normal().string()
                          : (std::filesystem::path(dir) / out).lexically_normal().string());
  }
  return {};
}

Result<void> PushCmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                          terminal::SpinnerPrinter& printer) {
  if (!repository.empty()) {
    auto full = full_repository(repository);
    if (!full) return std::unexpected(std::move(full).error());
    // The override is stored in the project itself, because the pusher is given the project and no
    // separate repository argument.
    proj.spec.repository = *full;
  }
  std::string file = package_file;
  if (file.empty()) file = proj.metadata.name + ".vpkg";

  // Where the file is on the host; the library opens it anew for every read.
  std::string host_path = file;
  // The cast tells the two choices of after_apply apart. A base path view turns app.vpkg into a
  // host path such as /work/app/_output/app.vpkg; for the plain host filesystem the cast yields
  // null and the path stays as the user gave it.
  if (auto* view = dynamic_cast<fs::BasePathFileSystem*>(package_fs.get())) {
    auto real = view->real_path(file);
    if (!real) return wrap(std::move(real).error(), "failed to read package file manifest");
    host_path = *real;
  }

  iproject::ImageTagMap images;
  auto loaded = printer.wrap_with_success_spinner(
      "Loading packages from " + file, [&]() -> Result<void> {
        auto entries = oci::tarball::read(io::file_opener(host_path));
        if (!entries)
          return wrap(std::move(entries).error(), "failed to read package file manifest");
        for (const auto& entry : *entries) {
          // The map is keyed by reference, so an entry without tags has no key and is left out.
          if (entry.tags.empty()) continue;
          auto image_tag = oci::Reference::parse(entry.tags.front());
          if (!image_tag) {
            return wrap(std::move(image_tag).error(),
                        "failed to parse image tag " + gofmt::quote(entry.tags.front()));
          }
          // Only an entry's first tag becomes its key. If two entries share a reference, the later
          // one replaces the earlier.
          images[*image_tag] = entry.image;
        }
        return {};
      });
  if (!loaded) return loaded;

  // Only the push's own registry requests skip verification, when asked.
  auto transport = env.transport(insecure_skip_tls_verify);
  if (!transport) return std::unexpected(std::move(transport).error());
  // The clamp keeps at least one push running and makes the narrowing cast lossless: 0 becomes 1,
  // 8 stays 8 and 100000 becomes 65536.
  auto pusher = iproject::new_pusher(
      {.transport = **transport,
       .keychain = env.keychain(),
       .max_concurrency = static_cast<unsigned>(
           std::clamp<std::uint64_t>(max_concurrency, 1, 1U << 16)),
       .blob_record_dir = internal::dependency::default_blob_record_dir()});

  // Declared outside the lambda so the resulting reference outlives it; it is meaningful only once
  // the result check below has passed.
  oci::Reference pushed;
  auto result = printer.wrap_async_with_success_spinners(
      [&](async::EventChannel events) -> Result<void> {
        iproject::PushOptions options{.events = events};
        // An empty flag leaves the option untouched, so the pusher can tell that no tag was
        // requested.
        if (!tag.empty()) options.tag = tag;
        auto r = pusher->push(env.ctx(), proj, images, options);
        if (!r) return std::unexpected(std::move(r).error());
        pushed = *r;
        return {};
      });
  if (!result) return result;

  logger.debug("Push complete", {{"tag", pushed.original}});
  ctx.out() << "Pushed project " << gofmt::quote(proj.metadata.name) << " to "
            << pushed.to_string() << "\n";
  return {};
}

}  // namespace velmora::cmd::project
