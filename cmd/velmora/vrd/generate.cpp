/*
 * Derives a composite resource definition from a YAML document in a project and writes it as a new
 * file below the project's APIs directory. after_apply has to run first: it opens the project's
 * directory, reads the APIs path from the project file and settles the input path. run then reads
 * through the project filesystem, builds and marshals the definition, and writes through the APIs
 * filesystem. A step that fails returns its error at once, and the write comes last, so a bad
 * input leaves no output.
 */
#include "cmd/velmora/vrd/generate.h"

#include <filesystem>

#include "internal/filesystem/filesystem.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/vrdgen/vrd.h"
#include "platform/fs/base_path.h"

namespace velmora::cmd::vrd {
namespace {

constexpr std::string_view kHelp =
    R"(The `generate` command creates a CompositeResourceDefinition (VRD) and writes
it into the project's APIs directory.

By default the VRD is derived from an example composite resource (VR): the
values under its `spec` and `status` are turned into an OpenAPI schema, each
value giving the type of its field. Use `--from simpleschema` to derive the
VRD from a SimpleSchema document instead.

The VRD is written to `<plural>/definition.yaml` in the APIs directory, or to
`--path` there; an existing file is never overwritten.

## Examples

Generate a VRD from an example VR saved under the APIs directory:

```shell
velmora vrd generate apis/postgres/example.yaml
```

Give the plural yourself where the automatic one is wrong for the kind:

```shell
velmora vrd generate apis/postgres/example.yaml --plural postgreses
```

Write the VRD to a custom path inside the APIs directory:

```shell
velmora vrd generate examples/postgres.yaml --path database/definition.yaml
```

Generate a VRD from a SimpleSchema document:

```shell
velmora vrd generate apis/postgres/schema.yaml --from simpleschema
```
)";

}  // namespace

void GenerateCmd::describe(cli::Record<GenerateCmd>& r) {
  r.detail(std::string(kHelp));
  r.arg("file", &GenerateCmd::file).help("Path to the VR or VRC YAML file.");
  r.flag("from", &GenerateCmd::from)
      .enum_values({"vr", "simpleschema"})
      .default_value("vr")
      .help("Input format: vr or simpleschema.");
  r.flag("path", &GenerateCmd::path).help("Output path.");
  r.flag("plural", &GenerateCmd::plural).help("Custom plural form for the VRD.");
  r.flag("project-file", &GenerateCmd::project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .help("Path to project definition.");
  r.after_apply(&GenerateCmd::after_apply);
  r.run(&GenerateCmd::run);
}

Result<void> GenerateCmd::after_apply() {
  namespace sfs = std::filesystem;
  std::error_code ec;
  // Needed because the default is a bare file name with no parent: run in /w/demo it becomes
  // /w/demo/velmora-project.yaml, which makes /w/demo the project directory.
  const sfs::path project = sfs::absolute(project_file, ec);
  if (ec) return fail("failed to make project file path absolute: " + ec.message());
  const std::string project_dir = project.parent_path().lexically_normal().string();
  proj_fs = std::make_unique<fs::BasePathFileSystem>(project_dir);
  auto proj = internal::project::projectfile::parse(*proj_fs, project.filename().string());
  if (!proj) return std::unexpected(std::move(proj).error());
  apis_fs = std::make_unique<fs::BasePathFileSystem>(*proj_fs, proj->spec.paths->apis);

  // A relative path is taken from the project directory, not from the working directory; an
  // absolute one is converted below.
  rel_file = file;
  if (sfs::path(file).is_absolute()) {
    auto rel = fs::rel(project_dir, file);
    if (!rel) {
      return wrap(std::move(rel).error(),
                  "failed to make file path relative to project filesystem");
    }
    rel_file = *rel;
  }
  // For project /w/demo, the input /w/x.yaml becomes `../x.yaml` and is refused here. The slash is
  // part of the test so that a name such as `..data` still passes.
  if (rel_file == ".." || rel_file.starts_with("../") || sfs::path(rel_file).is_absolute()) {
    return fail("file path is outside the project filesystem");
  }
  return {};
}

Result<void> GenerateCmd::run(cli::Context& ctx) {
  auto data = proj_fs->read_file(rel_file);
  if (!data) return wrap(std::move(data).error(), "failed to read file " + rel_file);

  // The flag's enum admits two values, so the second branch means `vr`.
  auto made = from == "simpleschema" ? internal::vrdgen::new_vrd_from_simple_schema(*data, plural)
                                     : internal::vrdgen::new_vrd_from_example(*data, plural);
  if (!made)
    return wrap(std::move(made).error(), "failed to create CompositeResourceDefinition (VRD)");
  auto yaml = internal::vrdgen::marshal_vrd(*made);
  if (!yaml) return wrap(std::move(yaml).error(), "failed to marshal VRD to YAML");

  // A given path is used as it stands. Otherwise the plural, which --plural may have set, names
  // the directory: `databases` gives `databases/definition.yaml`.
  auto named = path ? Result<std::string>(*path)
                    : internal::filesystem::object_file_path("", made->spec.names.plural,
                                                             "/definition.yaml");
  if (!named) return std::unexpected(std::move(named).error());
  const std::string out = std::move(*named);
  // `out` is relative to the APIs directory, and the success message prints it in that form too.
  if (auto r = internal::filesystem::write_new_output(
          *apis_fs, out, *yaml, "failed to write CompositeResourceDefinition (VRD) to file");
      !r) {
    return r;
  }
  ctx.out() << "Created CompositeResourceDefinition (VRD) at " << out << "\n";
  return {};
}

}  // namespace velmora::cmd::vrd
