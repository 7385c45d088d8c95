/*
 * Gathers the functions a render runs, either from the functions argument or from a project. The
 * argument wins and ends the work at once. Otherwise the project file is opened and a session made
 * from it, which supplies the dependency client, the image rewrites and the builder. Resolved
 * dependencies go into one list first, then the embedded functions, built and handed to the Docker
 * daemon, are appended. Each stage returns on its first error, so no partial list reaches the
 * caller.
 */
#include "internal/render/function_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/project/builder.h"
#include "internal/project/embedded.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/project/session/session.h"
#include "internal/render/inputs.h"
#include "internal/runenv/environment.h"
#include "platform/gofmt/quote.h"

namespace velmora::render {

namespace iproject = internal::project;

Result<std::vector<apis::pkg::v1::Function>> load_functions(const Ctx& ctx, const Clients& clients,
                                                            const fs::FileSystem& fs,
                                                            const FunctionSource& source,
                                                            log::Logger& log,
                                                            terminal::SpinnerPrinter& printer) {
  // With an argument given, neither the project file nor the run environment in `clients` is
  // touched, so this path works without either.
  if (!source.functions.empty()) {
    auto fns = render::load_functions(fs, source.functions);
    if (!fns) {
      return wrap(std::move(fns).error(),
                  "cannot load functions from " + gofmt::quote(source.functions));
    }
    return fns;
  }
  // The project file is looked up on the operating system's own filesystem,
  // whatever the command reads its inputs through.
  std::error_code ec;
  // An empty path is kept empty instead of being made absolute, so that it ends in the "functions
  // argument is required" failure below.
  const std::string project_file =
      source.project_file.empty() ? std::string()
                                  : std::filesystem::absolute(source.project_file, ec).string();
  if (ec) return fail("cannot determine project file path: " + ec.message());
  struct stat st {};
  // A project file that cannot be statted counts as not being in a project, and the failure asks
  // for the argument instead of reporting the path.
  if (project_file.empty() || ::stat(project_file.c_str(), &st) != 0) {
    return fail("functions argument is required when not in a project");
  }
  log.debug("Loading functions from project", {{"project-file", project_file}});

  auto opened = iproject::projectfile::open(project_file);
  if (!opened) {
    return wrap(std::move(opened).error(),
                "cannot parse project file " + gofmt::quote(project_file));
  }
  if (!clients.env) {
    return fail(Code::kFailedPrecondition, "no run environment to fetch packages with");
  }
  // Clamped while still 64 bits wide, then narrowed: 0 becomes 1 and 100000 becomes 65536, whereas
  // casting first could turn a huge value into 0.
  const auto limit =
      static_cast<unsigned>(std::clamp<std::uint64_t>(source.max_concurrency, 1, 1U << 16));
  iproject::session::Session session(*clients.env, std::move(*opened),
                                     {.cache_dir = source.cache_dir, .max_concurrency = limit});
  const auto& project = session.project();
  auto deps = session.dependencies();
  if (!deps) return wrap(std::move(deps).error(), "cannot create vpkg client");

  std::vector<apis::pkg::v1::Function> fns;
  auto resolved =
      printer.wrap_with_success_spinner("Resolving function dependencies", [&]() -> Result<void> {
        // The lambda borrows `ctx` and `deps` by reference, so it is only good during this call.
        auto got = iproject::load_function_dependencies(
            [&](const std::string& ref) { return (*deps)->resolve_ref(ctx, ref); }, project);
        if (!got) return std::unexpected(std::move(got).error());
        // Resolved through the project's image rewrites, pulled through them too.
        for (apis::pkg::v1::Function& fn : *got) {
          auto image = session.rewrite_image(ctx, fn.spec.package_spec.package);
          if (!image) return std::unexpected(std::move(image).error());
          fn.spec.package_spec.package = std::move(*image);
        }
        // `fns` is filled only after every package has been rewritten; an error in the loop above
        // leaves it empty.
        fns = std::move(*got);
        return {};
      });
  if (!resolved) return wrap(std::move(resolved).error(), "cannot load project functions");
  // Writes through the pointer into the caller's flags, so the caller must read `velmora_image`
  // only after this function has succeeded. A named binary needs no image and leaves the flags as
  // they were.
  if (source.engine && source.engine->velmora_binary.empty()) {
    auto image = session.rewrite_image(ctx, velmora_image_from_flags(*source.engine));
    if (!image) return wrap(std::move(image).error(), "cannot load project functions");
    source.engine->velmora_image = std::move(*image);
  }

  auto built =
      printer.wrap_async_with_success_spinners([&](async::EventChannel events) -> Result<void> {
        auto builder = session.builder();
        if (!builder) return std::unexpected(std::move(builder).error());
        // The builder option takes a shared pointer, but the logger belongs to the caller; the
        // empty deleter keeps the last owner from destroying it.
        std::shared_ptr<log::Logger> logger(&log, [](log::Logger*) {});
        auto images = (*builder)->build(
            ctx, project, session.project_fs(),
            {iproject::build_with_logger(logger), iproject::build_with_event_channel(events)});
        if (!images) return std::unexpected(std::move(images).error());
        // A project without embedded functions succeeds here, before Docker is asked for, so it
        // needs no daemon at this step.
        if (images->empty()) return {};
        auto daemon = clients.env->docker();
        if (!daemon) return std::unexpected(std::move(daemon).error());
        auto embedded = iproject::embedded_functions_to_daemon(ctx, *images, **daemon);
        if (!embedded) return std::unexpected(std::move(embedded).error());
        // Appending keeps the resolved dependencies ahead of the embedded functions.
        fns.insert(fns.end(), embedded->begin(), embedded->end());
        return {};
      });
  if (!built) return wrap(std::move(built).error(), "cannot build embedded functions");
  return fns;
}

}  // namespace velmora::render
