/*
 * Scaffolds an embedded function in a project and can enter it into a Composition.
 * generate_function runs the stages in order: check the request, generate the schema bindings,
 * render the templates into memory, copy them to the host, add the pipeline step. The bindings
 * come before the templates because the per-language generators look into the schemas directory to
 * decide what to import. Layout carries the project's paths through all stages. Two scratch guards
 * cover the directories made on the way and are kept after the last step that can fail, so an
 * early return takes the new entries away.
 */
#include "internal/generate/function.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <typeinfo>

#include "apis/apiextensions/v1/composition.h"
#include "internal/filesystem/filesystem.h"
#include "internal/generate/composition_yaml.h"
#include "internal/generate/module_path.h"
#include "internal/generate/templates.h"
#include "internal/kcl/kcl.h"
#include "internal/schemas/manager/manager.h"
#include "pkg/vpkg/names.h"
#include "platform/fs/scratch.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/kube/validation.h"
#include "platform/oci/reference.h"

namespace velmora::internal::generate {
namespace {

namespace v1 = apis::apiextensions::v1;

// The project's directories as the command uses them.
struct Layout {
  std::string root;  // the project directory on the host
  apis::dev::v1alpha1::ProjectPaths paths;
  std::string function_dir;  // paths.functions and the name, joined with "/"

  // The paths in Layout are relative to the project; this gives the form needed to open one of
  // them directly on the host.
  std::string host(std::string_view dir) const { return fs::join(root, dir); }
};

Result<Layout> layout_of(const ProjectContext& project, const std::string& name) {
  // Later stages open the schemas and function directories by host path, and the base directory of
  // this filesystem type is where that path comes from. A project on another type, such as one in
  // memory, is refused here.
  const auto* base = dynamic_cast<const fs::BasePathFileSystem*>(project.fs.get());
  if (base == nullptr) {
    return fail(Code::kInternal, "unexpected filesystem type " +
                                     std::string(typeid(*project.fs).name()) + " for project");
  }
  Layout layout;
  layout.root = base->base();
  if (project.project.spec.paths) layout.paths = *project.project.spec.paths;
  // Defaults are filled in after the project's own paths are copied, and before `function_dir` is
  // built, which needs `paths.functions` to be final.
  layout.paths.set_defaults();
  layout.function_dir = fs::join(layout.paths.functions, name);
  return layout;
}

// The parameter type makes a braced list of pairs at the call sites build an object.
json::Value object(json::Object o) { return json::Value(std::move(o)); }

// From the function directory up to the project root ("../.." for the default
// layout), so that paths written into the function's files stay relative.
Result<std::string> to_root(const Layout& layout, std::string_view what) {
  // The depth follows `paths.functions`: for "lib/functions" and the name "foo" the function
  // directory is three levels down, which gives "../../..".
  auto rel = fs::rel(layout.function_dir, ".");
  if (!rel) return wrap(std::move(rel).error(), std::string(what));
  return *rel;
}

// Renders the Go templates with the module path and a list of imports that holds one entry or
// none, depending on whether Go bindings were generated.
Result<void> generate_go_files(const ProjectContext& project, const Layout& layout,
                               const std::string& name, const fs::FileSystem& schemas,
                               fs::FileSystem& out) {
  const auto& spec = project.project.spec;
  auto root = to_root(layout, "cannot determine path to models directory");
  if (!root) return std::unexpected(std::move(root).error());
  json::Array imports;
  if (auto go = schemas.stat("go"); go && go->is_dir) {
    // The bindings are reached through a relative directory: with the root at "../.." and
    // `paths.schemas` as "schemas", `Replace` is "../../schemas/go".
    imports.push_back(object({{"Module", "dev.velmora.io/models"},
                              {"Version", "v0.0.0"},
                              {"Replace", fs::join(fs::join(*root, layout.paths.schemas), "go")}}));
  }
  auto templates = go_templates();
  if (!templates) return std::unexpected(std::move(templates).error());
  const json::Value data = object(
      {{"ModulePath", function_module_path(spec.package_metadata.source, spec.repository, name)},
       {"Imports", json::Value(std::move(imports))}});
  return render_templates(out, *templates, data);
}

Result<void> generate_go_templating_files(const Layout& layout, const fs::FileSystem& schemas,
                                          fs::FileSystem& out) {
  // Stays empty when the index cannot be found, and the templates are rendered all the same.
  std::string index;
  if (schemas.stat("json/index.schema.json")) {
    auto rel =
        fs::rel(layout.function_dir, fs::join(layout.paths.schemas, "json/index.schema.json"));
    if (!rel) return wrap(std::move(rel).error(), "cannot determine model path");
    index = *rel;
  }
  return render_templates(out, go_templating_templates(), object({{"ModelIndexPath", index}}));
}

Result<void> generate_kcl_files(const std::string& name, const fs::FileSystem& schemas,
                                fs::FileSystem& out) {
  // A schemas directory without KCL bindings gives a function without imports.
  std::vector<std::string> folders;
  // An error of the search counts as no folders and does not end the generation.
  if (auto found = filesystem::find_nested_folders_with_pattern(schemas, "kcl", "*.k")) {
    folders = std::move(*found);
  }
  json::Array imports;
  // Each alias and path pair becomes one import entry for the templates.
  for (const auto& [alias, path] : kcl::format_kcl_import_paths(folders)) {
    imports.push_back(object({{"ImportPath", path}, {"Alias", alias}}));
  }
  return render_templates(
      out, kcl_templates(),
      object({{"ModName", name}, {"Imports", json::Value(std::move(imports))}}));
}

Result<void> generate_python_files(const Layout& layout, const fs::FileSystem& schemas,
                                   fs::FileSystem& out) {
  // True only for a "python" directory with at least one entry; an empty one counts as no
  // bindings. A directory that is there but cannot be listed is an error.
  bool has_schemas = false;
  if (auto python = schemas.stat("python"); python && python->is_dir) {
    auto entries = schemas.read_dir("python");
    if (!entries) return wrap(std::move(entries).error(), "cannot read python schemas directory");
    has_schemas = !entries->empty();
  }
  auto root = to_root(layout, "cannot determine path to schemas directory");
  if (!root) return std::unexpected(std::move(root).error());
  // `SchemasPath` is filled in even when `HasSchemas` is false, so a template has to test the flag
  // before it relies on the path.
  const json::Value data =
      object({{"HasSchemas", has_schemas},
              {"SchemasPath", fs::join(fs::join(*root, layout.paths.schemas), "python")}});
  // Python has two template sets: one for the top of the function directory, and one for the
  // package in its "function" subdirectory.
  if (auto top = render_templates(out, python_templates(), data); !top) return top;
  if (auto made = out.mkdir_all("function", 0755); !made) {
    return wrap(std::move(made).error(), "cannot create function directory");
  }
  // A view of `out` rooted at "function", so that the second set is rendered with paths relative
  // to the package.
  fs::BasePathFileSystem package(out, "function");
  return render_templates(package, python_function_templates(), data);
}

// Exact match, so "Go" is not taken for "go".
bool known_language(std::string_view language) {
  return std::find(std::begin(kLanguages), std::end(kLanguages), language) != std::end(kLanguages);
}

// Reads only. The function directory may be absent or empty; one with entries is refused, so that
// existing work is not overwritten.
Result<void> check_paths(const ProjectContext& project, const Layout& layout,
                         const FunctionRequest& request) {
  if (!request.pipeline_path.empty()) {
    auto info = project.fs->stat(request.pipeline_path);
    // A missing file gets its own message; other failures of the lookup keep their cause and are
    // wrapped below.
    if (!info && info.error().code() == Code::kNotFound) {
      return fail(Code::kNotFound,
                  "pipeline path " + gofmt::quote(request.pipeline_path) + " does not exist");
    }
    if (!info) {
      return wrap(std::move(info).error(),
                  "cannot check pipeline path " + gofmt::quote(request.pipeline_path));
    }
  }
  auto entries = project.fs->read_dir(layout.function_dir);
  // Absence is the usual case for a new function, so it has to be told apart from a directory that
  // cannot be read.
  if (!entries && entries.error().code() == Code::kNotFound) return {};
  if (!entries) {
    return wrap(std::move(entries).error(),
                "cannot check function directory " + gofmt::quote(request.name));
  }
  if (!entries->empty()) {
    return fail(Code::kAlreadyExists, "function directory " + gofmt::quote(request.name) +
                                          " already exists and is not empty");
  }
  return {};
}

// The Composition with the new step, in the bytes it is written back as.
Result<std::string> composition_with_step(const ProjectContext& project,
                                          const FunctionRequest& request) {
  // The reference is built before the file is read, so a repository that gives no valid reference
  // fails first.
  auto reference = function_reference_name(project.project.spec.repository, request.name);
  if (!reference) return std::unexpected(std::move(reference).error());
  auto bytes = project.fs->read_file(request.pipeline_path);
  if (!bytes) {
    return wrap(std::move(bytes).error(),
                "cannot read composition at " + gofmt::quote(request.pipeline_path));
  }
  // Returns the new content without writing it, which lets generate_function call this once as a
  // trial and once for the real write.
  return add_step_to_composition(*bytes, request.name, *reference);
}

Result<void> generate_schemas(const ProjectContext& project, const Layout& layout,
                              schemas::manager::Manager& schemas, const Ctx& ctx) {
  // With `paths.apis` at "/" the APIs are the project itself, so its own filesystem is shared;
  // otherwise a new one is rooted at the APIs directory on the host.
  std::shared_ptr<const fs::FileSystem> apis =
      layout.paths.apis == "/"
          ? project.fs
          : std::make_shared<fs::BasePathFileSystem>(layout.host(layout.paths.apis));
  auto source = schemas::manager::new_fs_source(layout.paths.apis, apis);
  // Only success or failure matters to the caller; the returned value is dropped.
  auto generated = schemas.generate(ctx, *source);
  if (!generated) return std::unexpected(std::move(generated).error());
  return {};
}

// Copies `files` into the host directory `dir`, directories 0755 and files
// 0644.
Result<void> write_tree(const fs::FileSystem& files, const std::string& dir) {
  fs::BasePathFileSystem target(dir);
  return fs::walk_tree(
      files, ".",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        // An error of the walk is handed back before `info` is touched, since the lines below
        // dereference it.
        if (err) return std::unexpected(*err);
        // The root of the tree is `dir` itself, which claim_directory has dealt with before the
        // copy starts.
        if (path == ".") return {};
        if (info->is_dir) return target.mkdir_all(path, 0755);
        auto data = files.read_file(path);
        if (!data) return std::unexpected(std::move(data).error());
        return target.write_file(path, *data, 0644);
      });
}

// What the new function directory will hold from now on: its new entries
// when it exists (empty), else all of it with the parents this makes.
Result<fs::Scratch> claim_directory(const std::string& dir) {
  std::error_code ec;
  // The overload with `ec` does not throw: a failed lookup reads as "not a directory" and falls
  // through to make_dirs, which returns its failure as a Result.
  if (std::filesystem::is_directory(dir, ec)) return fs::Scratch::new_entries_of(dir);
  return fs::make_dirs(dir, 0755);
}

}  // namespace

Result<void> check_function_name(std::string_view name) {
  const auto problems = kube::is_dns1035_label(name);
  if (problems.empty()) return {};
  std::string joined;
  // The separator goes in front of each message but the first, so "a" and "b" become "a; b".
  for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
  return fail(Code::kInvalidArgument,
              "invalid function name " + gofmt::quote(name) + ": " + joined);
}

std::string function_module_path(std::string_view source, std::string_view repository,
                                 std::string_view name) {
  if (!source.empty()) {
    if (source.starts_with("https://")) source.remove_prefix(8);
    std::string path = std::string(source) + "/functions/" + std::string(name);
    if (valid_module_path(path)) return path;
  }
  // Reached when the source is empty or gives no valid path. There is no "functions" segment here:
  // "registry.example/acme/app" and "foo" give "registry.example/acme/app/foo".
  std::string path = std::string(repository) + "/" + std::string(name);
  if (valid_module_path(path)) return path;
  // The last resort is returned without a validity check.
  return "example.com/functions/" + std::string(name);
}

Result<std::string> function_reference_name(const std::string& repository,
                                            const std::string& name) {
  // For "registry.example/acme/app" and "foo" the text parsed is "registry.example/acme/app_foo";
  // parsing splits off the registry, so that the label is made from the repository part alone.
  auto ref = oci::Reference::parse(repository + "_" + name);
  if (!ref) {
    return wrap(std::move(ref).error(),
                "cannot build function reference from repository " + gofmt::quote(repository));
  }
  return ::velmora::vpkg::to_dns_label(ref->repository);
}

Result<std::string> add_step_to_composition(std::string_view bytes, const std::string& name,
                                            const std::string& reference) {
  auto composition = kube::decode_yaml<v1::Composition>(bytes);
  if (!composition) return wrap(std::move(composition).error(), "cannot unmarshal composition");
  auto& pipeline = composition->spec.pipeline;
  // Both the step name and the reference have to match. This makes a repeated run leave the
  // pipeline as it is, while a step that shares just one of the two does not count as present.
  const bool present = std::any_of(pipeline.begin(), pipeline.end(), [&](const auto& s) {
    return s.step == name && s.function_ref.name == reference;
  });
  if (!present) {
    // Existing steps keep their order behind the new one: a, b becomes foo, a, b.
    pipeline.items().insert(pipeline.items().begin(),
                            v1::PipelineStep{.step = name, .function_ref = {reference}});
  }
  // Runs even when no step was added, so the result is in normal form either way.
  auto yaml = marshal_composition(*composition);
  if (!yaml) return wrap(std::move(yaml).error(), "cannot marshal composition");
  return yaml;
}

Result<void> generate_function_files(const ProjectContext& project, const std::string& name,
                                     const std::string& language, fs::FileSystem& out) {
  auto layout = layout_of(project, name);
  if (!layout) return std::unexpected(std::move(layout).error());
  // Checked here as well as in generate_function, because this function can be called on its own.
  if (!known_language(language)) {
    return fail(Code::kInvalidArgument, "unsupported language " + gofmt::quote(language));
  }
  const fs::BasePathFileSystem schemas(layout->host(layout->paths.schemas));
  if (language == "go") return generate_go_files(project, *layout, name, schemas, out);
  if (language == "go-templating") return generate_go_templating_files(*layout, schemas, out);
  if (language == "kcl") return generate_kcl_files(name, schemas, out);
  // Python is what remains of `kLanguages` after the branches above. A language added to that list
  // without a branch here would get the Python files.
  return generate_python_files(*layout, schemas, out);
}

Result<void> generate_function(const ProjectContext& project, const FunctionRequest& request,
                               terminal::SpinnerPrinter& printer,
                               schemas::manager::Manager& schemas, const Ctx& ctx) {
  auto layout = layout_of(project, request.name);
  if (!layout) return std::unexpected(std::move(layout).error());
  if (!known_language(request.language)) {
    return fail(Code::kInvalidArgument, "unsupported language " + gofmt::quote(request.language));
  }
  if (auto checked = check_paths(project, *layout, request); !checked) return checked;
  // The Composition is read and given its step now, so that a file that
  // cannot take it is refused before anything is written, and again when the
  // step is written, so that it gets the file as it is then.
  if (!request.pipeline_path.empty()) {
    // Only the outcome of this trial counts; the bytes are dropped.
    if (auto bytes = composition_with_step(project, request); !bytes) {
      return wrap(std::move(bytes).error(), "cannot add pipeline step to composition");
    }
  }

  // A schemas directory this run makes goes again, with what was generated into it,
  // unless the whole function is written.
  auto schemas_made = fs::make_dirs(layout->host(layout->paths.schemas), 0755);
  if (!schemas_made) return wrap(std::move(schemas_made).error(), "failed to generate schemas");
  // Has to finish before the function files are rendered: they are wired to whatever bindings the
  // schemas directory holds at that moment.
  if (auto r = printer.wrap_with_success_spinner(
          "Generating schemas", [&] { return generate_schemas(project, *layout, schemas, ctx); });
      !r) {
    return wrap(std::move(r).error(), "failed to generate schemas");
  }

  // Rendering goes to memory first, so a template that fails leaves nothing behind in the function
  // directory.
  auto files = fs::new_memory_filesystem();
  if (auto r = printer.wrap_with_success_spinner(
          "Generating " + request.language + " function",
          [&] { return generate_function_files(project, request.name, request.language, *files); });
      !r) {
    return wrap(std::move(r).error(), "cannot generate function files");
  }

  const std::string dir = layout->host(layout->function_dir);
  // Declared outside the lambda so that the claim outlives the writing step and still covers the
  // directory while the Composition is updated.
  fs::Scratch written;
  if (auto r = printer.wrap_with_success_spinner(
          "Writing function files",
          [&]() -> Result<void> {
            // The claim comes before the first write, so a copy that stops halfway is covered too.
            // Once it is moved to `written`, the early returns below leave the cleanup to that
            // guard.
            auto claimed = claim_directory(dir);
            if (!claimed) return wrap(std::move(claimed).error(), "cannot write function files");
            written = std::move(*claimed);
            if (auto w = write_tree(*files, dir); !w) {
              return wrap(std::move(w).error(), "cannot write function files");
            }
            // Only KCL gets a link: "model" in the function directory leads to the "kcl" directory
            // of the schemas. The other languages received their paths through the template data.
            if (request.language != "kcl") return {};
            const fs::BasePathFileSystem functions(layout->host(layout->paths.functions));
            const fs::BasePathFileSystem schemas_dir(layout->host(layout->paths.schemas));
            if (auto l = filesystem::create_symlink(functions, fs::join(request.name, "model"),
                                                    schemas_dir, "kcl");
                !l) {
              return wrap(std::move(l).error(), "cannot create models symlink");
            }
            return {};
          });
      !r) {
    return r;
  }

  if (!request.pipeline_path.empty()) {
    if (auto r = printer.wrap_with_success_spinner(
            "Adding pipeline step to composition",
            [&]() -> Result<void> {
              // Computed afresh from the file as it is now; the atomic write replaces it as a
              // whole, so a failure does not leave a partly written Composition.
              auto bytes = composition_with_step(project, request);
              if (!bytes) return std::unexpected(std::move(bytes).error());
              return project.fs->write_file_atomic(request.pipeline_path, *bytes, 0644);
            });
        !r) {
      return wrap(std::move(r).error(), "cannot add pipeline step to composition");
    }
  }
  // Nothing after this point can fail. Keeping either directory earlier would leave it behind when
  // a later step returns an error.
  written.keep();
  schemas_made->keep();
  return {};
}

}  // namespace velmora::internal::generate
