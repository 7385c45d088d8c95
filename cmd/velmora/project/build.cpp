/*
 * Turns a project file into one package file in three stages. after_apply opens and parses the
 * project into `opened`; run hands that to a session, whose builder fills a map of tagged images;
 * the map is then written out as a single tarball. The repository override and the output name are
 * checked before the session is created, so a bad value fails before anything is built. run moves
 * `opened` away, so each run needs an after_apply before it.
 */
#include "cmd/velmora/project/build.h"

#include <utility>

#include "internal/filesystem/filesystem.h"
#include "internal/project/builder.h"
#include "platform/fs/scratch.h"
#include "platform/gofmt/quote.h"
#include "platform/http/curl.h"
#include "platform/io/io.h"
#include "platform/oci/reference.h"
#include "platform/oci/remote/remote.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/proc/proc.h"

namespace velmora::cmd::project {
namespace {

namespace ip = internal::project;

// The help test compares this page with build_help.txt, so the two change together.
constexpr std::string_view kBuildHelp =
    R"(The `build` command builds every embedded function of the project and a
Configuration package holding its APIs and operations, and writes them all
into one project package file in the project's output directory (`_output/` by
default). `project push` reads that file and pushes its packages.

The packages are named after the repository in `spec.repository` of the project
file; `--repository` overrides it for one build.

> The repository determines the names of the embedded functions that
> compositions refer to. Build and push with the same repository, or the
> references in the built compositions will not resolve.

The build reuses the dependency cache of `dependency add` and
`dependency update-cache`; `--cache-dir` or `VELMORA_VPKG_CACHE` relocate it.

## Examples

Build the project in the current directory:

```shell
velmora project build
```

Build for another repository:

```shell
velmora project build --repository=registry.example.com/acme/storage
```

Write the package file to a custom directory:

```shell
velmora project build --output-dir=dist
```
)";

}  // namespace

Result<std::string> full_repository(const std::string& text) {
  // A repository names no tag or digest: a colon after the last slash, or an
  // '@', would make it an image reference.
  const auto slash = text.rfind('/');
  // Only the part after the last slash is searched for a colon, because a registry may carry a
  // port: "localhost:5000/acme/storage" leaves "storage" and passes, while "acme/storage:v1"
  // leaves "storage:v1" and is refused. Without a slash the whole text is searched.
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(text)
                                    : std::string_view(text).substr(slash + 1);
  if (last.find(':') != std::string_view::npos || text.find('@') != std::string::npos) {
    return fail(Code::kInvalidArgument,
                "failed to parse repository: " + gofmt::quote(text) + " names a tag or digest");
  }
  auto ref = oci::Reference::parse(text);
  if (!ref) return wrap(std::move(ref).error(), "failed to parse repository");
  return ref->repository_name();
}

void BuildCmd::describe(cli::Record<BuildCmd>& r) {
  r.detail(std::string(kBuildHelp));
  // The defaults given here repeat the member initialisers in build.h; keep both in step.
  r.flag("project-file", &BuildCmd::project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .help("Path to project definition.");
  r.flag("repository", &BuildCmd::repository).help("Override the repository in the project file.");
  r.flag("output-dir", &BuildCmd::output_dir)
      .short_name('o')
      .default_value("_output")
      .help("Output directory for packages.");
  r.flag("max-concurrency", &BuildCmd::max_concurrency)
      .default_value("8")
      .help("Max concurrent function builds.");
  r.flag("cache-dir", &BuildCmd::cache_dir)
      .env("VELMORA_VPKG_CACHE")
      .help("Directory for cached vpkg package contents.");
  // after_apply reads project_file and run needs `opened`, so the hook belongs between flag
  // parsing and run.
  r.after_apply(&BuildCmd::after_apply);
  r.run(&BuildCmd::run);
}

Result<void> BuildCmd::after_apply() {
  auto made = ip::projectfile::open(project_file);
  if (!made) {
    return wrap(std::move(made).error(),
                "failed to parse project file " + gofmt::quote(project_file));
  }
  opened = std::move(*made);
  return {};
}

Result<void> BuildCmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger,
                           terminal::SpinnerPrinter& printer) {
  // A copy, taken before `opened` is moved into the session. The override below changes this copy
  // alone, and it is what the builder receives.
  ip::session::Project proj = opened.project;
  if (repository) {
    auto full = full_repository(*repository);
    if (!full) return std::unexpected(std::move(full).error());
    proj.spec.repository = *full;
  }
  // The package file is named after the project.
  auto output = internal::filesystem::object_file_path(output_dir, proj.metadata.name, ".vpkg");
  // A name such as "../../escape" is refused here, while nothing has been built or written yet.
  if (!output) return std::unexpected(std::move(output).error());

  // From here on `opened` is moved from, so later code reads `proj`. The session has to stay in
  // scope through the build, since proj_fs is a reference obtained from it.
  ip::session::Session session(env, std::move(opened),
                               {.cache_dir = cache_dir, .max_concurrency = max_concurrency});
  auto builder = session.builder();
  if (!builder) return std::unexpected(std::move(builder).error());
  fs::FileSystem& proj_fs = session.project_fs();
  // The logger outlives the build; the builder only borrows it.
  std::shared_ptr<log::Logger> log(std::shared_ptr<log::Logger>{}, &logger);
  // The build callback returns only success or an error, so the images leave it through this
  // captured variable, which stays empty if the build fails.
  ip::ImageTagMap images;
  auto built =
      printer.wrap_async_with_success_spinners([&](async::EventChannel events) -> Result<void> {
        auto r =
            (*builder)->build(env.ctx(), proj, proj_fs,
                              {ip::build_with_logger(log), ip::build_with_event_channel(events)});
        if (!r) return std::unexpected(std::move(r).error());
        images = std::move(*r);
        return {};
      });
  if (!built) return built;

  auto written =
      printer.wrap_with_success_spinner("Writing packages to disk", [&]() -> Result<void> {
        // The directories made here go again if the package is not written.
        auto made = output_dir.empty() ? Result<fs::Scratch>() : fs::make_dirs(output_dir, 0755);
        if (!made) {
          return wrap(std::move(made).error(),
                      "failed to create output directory " + gofmt::quote(output_dir));
        }
        // The file is created after its directory exists. `out` is also declared after `made`, so
        // on an early return the file object is destroyed first and the directories are dealt with
        // last.
        auto out = io::create_output_file(*output, 0666);
        if (!out)
          return wrap(std::move(out).error(),
                      "failed to create output file " + gofmt::quote(*output));
        const std::vector<std::pair<oci::Reference, oci::ImagePtr>> tagged(images.begin(),
                                                                           images.end());
        if (auto r = oci::tarball::write_tagged(tagged, **out); !r) {
          return wrap(std::move(r).error(), "failed to write package to file");
        }
        // A write error may show up only on closing, so the step does not succeed until close has.
        if (auto r = (*out)->close(); !r)
          return wrap(std::move(r).error(), "failed to write package to file");
        // Reached only once the file is closed without error; calling keep earlier would leave new
        // directories behind after a failed write.
        made->keep();
        return {};
      });
  if (!written) return written;

  logger.debug("Build complete", {{"output", *output}});
  ctx.out() << "Built project " << gofmt::quote(proj.metadata.name) << " to " << *output << "\n";
  return {};
}

}  // namespace velmora::cmd::project
