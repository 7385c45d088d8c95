#include "internal/render/function_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/dependency/cache_dir.h"
#include "internal/dependency/commands.h"
#include "internal/dependency/manager.h"
#include "internal/project/builder.h"
#include "internal/project/embedded.h"
#include "internal/project/functions/functions.h"
#include "internal/render/inputs.h"
#include "internal/runenv/environment.h"
#include "internal/schemas/manager/manager.h"
#include "internal/schemas/runner/container.h"
#include "platform/fs/base_path.h"
#include "platform/gofmt/quote.h"

namespace velmora::render {

namespace dependency = internal::dependency;
namespace iproject = internal::project;
namespace schemas = internal::schemas;

Result<std::vector<apis::pkg::v1::Function>> load_functions(const Ctx& ctx, const Clients& clients,
                                                            const fs::FileSystem& fs,
                                                            const FunctionSource& source,
                                                            log::Logger& log,
                                                            terminal::SpinnerPrinter& printer) {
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
  const std::string project_file =
      source.project_file.empty() ? std::string()
                                  : std::filesystem::absolute(source.project_file, ec).string();
  if (ec) return fail("cannot determine project file path: " + ec.message());
  struct stat st {};
  if (project_file.empty() || ::stat(project_file.c_str(), &st) != 0) {
    return fail("functions argument is required when not in a project");
  }
  log.debug("Loading functions from project", {{"project-file", project_file}});

  auto opened = dependency::open_project(project_file);
  if (!opened) {
    return wrap(std::move(opened).error(),
                "cannot parse project file " + gofmt::quote(project_file));
  }
  const auto& project = opened->project;
  if (!clients.env)
    return fail(Code::kFailedPrecondition, "no run environment to fetch packages with");
  auto packages = dependency::package_options(*clients.env, project,
                                              dependency::cache_dir_or_default(source.cache_dir));
  if (!packages) return wrap(std::move(packages).error(), "cannot create vpkg client");

  // One schemas directory, generators and runner for the dependencies'
  // bindings and for those of the project's own APIs.
  const std::string schemas_path = project.spec.paths ? project.spec.paths->schemas : "schemas";
  std::shared_ptr<fs::FileSystem> schema_fs =
      std::make_shared<fs::BasePathFileSystem>(*opened->fs, schemas_path);
  auto docker = clients.docker.get();
  if (!docker) {
    return wrap(std::move(docker).error(),
                "cannot build embedded functions: cannot create Docker client");
  }
  auto runner = schemas::runner::new_real_schema_runner(project.spec.image_configs.items(),
                                                        **docker, clients.env->runner());
  if (!runner) return wrap(std::move(runner).error(), "cannot build embedded functions");
  std::shared_ptr<schemas::runner::SchemaRunner> schema_runner = std::move(*runner);
  const auto generators = dependency::all_languages();

  std::vector<dependency::ManagerOption> options{dependency::with_project_file(opened->file_name),
                                                 dependency::with_schema_fs(schema_fs),
                                                 dependency::with_schema_runner(schema_runner),
                                                 dependency::with_schema_generators(generators)};
  options.insert(options.end(), packages->begin(), packages->end());
  auto deps = dependency::new_manager(project, opened->fs, options);
  if (!deps) return wrap(std::move(deps).error(), "cannot create dependency manager");

  std::vector<apis::pkg::v1::Function> fns;
  auto resolved =
      printer.wrap_with_success_spinner("Resolving function dependencies", [&]() -> Result<void> {
        auto got = iproject::load_function_dependencies(
            [&](const std::string& ref) { return (*deps)->resolve_ref(ctx, ref); }, project);
        if (!got) return std::unexpected(std::move(got).error());
        fns = std::move(*got);
        return {};
      });
  if (!resolved) return wrap(std::move(resolved).error(), "cannot load project functions");

  auto built =
      printer.wrap_async_with_success_spinners([&](async::EventChannel events) -> Result<void> {
        schemas::manager::Manager schema_manager(schema_fs, generators, schema_runner);
        const unsigned limit =
            static_cast<unsigned>(std::clamp<std::uint64_t>(source.max_concurrency, 1, 1U << 16));
        if (!clients.env)
          return fail(Code::kFailedPrecondition, "no run environment to build functions with");
        // The base images the builders pull are noted for later pushes into other repositories.
        auto identifier = iproject::functions::new_identifier(
            *clients.env, dependency::default_blob_record_dir());
        if (!identifier) return std::unexpected(std::move(identifier).error());
        auto builder = iproject::new_project_builder(
            **identifier, {iproject::build_with_max_concurrency(limit),
                           iproject::build_with_schema_manager(&schema_manager),
                           iproject::build_with_dependency_manager(deps->get())});
        std::shared_ptr<log::Logger> logger(&log, [](log::Logger*) {});
        auto images = builder->build(
            ctx, project, *opened->fs,
            {iproject::build_with_logger(logger), iproject::build_with_event_channel(events)});
        if (!images) return std::unexpected(std::move(images).error());
        auto daemon = clients.env->docker();
        if (!daemon) return std::unexpected(std::move(daemon).error());
        auto embedded = iproject::embedded_functions_to_daemon(ctx, *images, **daemon);
        if (!embedded) return std::unexpected(std::move(embedded).error());
        fns.insert(fns.end(), embedded->begin(), embedded->end());
        return {};
      });
  if (!built) return wrap(std::move(built).error(), "cannot build embedded functions");
  return fns;
}

}  // namespace velmora::render
