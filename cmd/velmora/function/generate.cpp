/*
 * Registers the arguments of `function generate`, validates them and hands the work to
 * internal/generate. Parsing fills the fields, after_apply rejects a bad name and loads the
 * project, and run builds a session for the schema manager that generation needs. Errors from each
 * step are returned unchanged to the caller.
 */
#include <iterator>

#include "cmd/velmora/function/cmd.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/project/session/session.h"

namespace velmora::cmd::function {
namespace {

namespace gen = internal::generate;

// The language list is typed by hand here, while the flag takes its accepted values from
// gen::kLanguages, so adding a language means changing both.
constexpr std::string_view kHelp =
    R"(The `generate` command creates an embedded function in the chosen language in
a directory named after it under the project's functions directory, wired to
the language bindings of the project's own APIs. Given the path of a
Composition, it also adds the new function as a pipeline step of that
Composition, once: the step becomes the pipeline's first. The Composition is
rewritten through its typed form: comments and fields the Composition type does
not know are dropped, and keys come out sorted.

Valid values for `--language`:

- go
- go-templating (the default)
- kcl
- python

## Examples

Generate a function in the default language (Go templates):

```shell
velmora function generate xbuckets
```

Generate a Python function:

```shell
velmora function generate xbuckets --language python
```

Generate a Go function and add it as a step of a Composition:

```shell
velmora function generate xbuckets apis/xbuckets/composition.yaml --language go
```
)";

}  // namespace

void GenerateCmd::describe(cli::Record<GenerateCmd>& r) {
  r.detail(std::string(kHelp));
  r.arg("name", &GenerateCmd::name)
      .help("Name of the function to generate. Must be a valid DNS-1035 label.");
  r.arg("pipeline-path", &GenerateCmd::pipeline_path)
      .optional()
      .predictor("file")
      .help("Path to a Composition YAML file to add a pipeline step to.");
  r.flag("language", &GenerateCmd::language)
      .short_name('l')
      .default_value("go-templating")
      .enum_values(std::vector<std::string>(std::begin(gen::kLanguages), std::end(gen::kLanguages)))
      .help("Language to use for the function.");
  r.flag("project-file", &GenerateCmd::project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .help("Path to project definition file.");
  r.after_apply(&GenerateCmd::after_apply);
  r.run(&GenerateCmd::run);
}

Result<void> GenerateCmd::after_apply() {
  // The name is checked before the project file is opened, so a malformed name is reported even
  // when the project file is also bad.
  if (auto ok = gen::check_function_name(name); !ok) return ok;
  auto opened = internal::project::projectfile::open(project_file);
  if (!opened) return std::unexpected(std::move(opened).error());
  project = std::move(*opened);
  return {};
}

Result<void> GenerateCmd::run(runenv::Environment& env, terminal::SpinnerPrinter& printer) {
  // The session shares the project's filesystem with the generation.
  const gen::ProjectContext opened = *project;
  // The copy above must come before this move, because generate_function still needs the context
  // after the session has taken it.
  internal::project::session::Session session(env, std::move(*project));
  auto schemas = session.schema_manager();
  if (!schemas) return std::unexpected(std::move(schemas).error());
  // The double dereference unwraps the Result, then the handle inside it. Both `schemas` and
  // `session` are locals that live until this call returns.
  return gen::generate_function(
      opened, {.name = name, .pipeline_path = pipeline_path, .language = language}, printer,
      **schemas, env.ctx());
}

}  // namespace velmora::cmd::function
