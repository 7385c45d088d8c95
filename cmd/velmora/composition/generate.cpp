/*
 * Connects the `composition generate` command line to the generator in internal/generate. The
 * description binds the arguments and flags to the record's fields and names run as the action;
 * run then opens a session on the project and passes it on with the remaining options. The session
 * must open first, because the generator works on it, and an error from either step goes back to
 * the caller.
 */
#include "cmd/velmora/composition/generate.h"

#include "internal/generate/composition.h"
#include "internal/project/session/session.h"

namespace velmora::cmd::composition {
namespace {

// The help page is compared with generate_help.txt in the tests, so a change here needs the same
// change there.
constexpr std::string_view kGenerateHelp =
    R"(The `generate` command creates a Composition for a CompositeResourceDefinition
(VRD) of the project. The Composition runs in Pipeline mode with one step,
function-greenlight, which marks composed resources ready; its package is added
to the project's dependencies when it is not there yet. An existing file is
never overwritten.

## Examples

Generate a Composition next to the VRD, under the project's APIs directory:

```shell
velmora composition generate apis/xnetworks/definition.yaml
```

Generate a Composition whose name starts with a prefix:

```shell
velmora composition generate apis/xnetworks/definition.yaml --name aws
```

Give the plural of a kind whose automatic plural is wrong:

```shell
velmora composition generate apis/xpostgres/definition.yaml --plural postgreses
```

Write the Composition to a given path inside the APIs directory:

```shell
velmora composition generate apis/xnetworks/definition.yaml --path xnetworks/aws/composition.yaml
```
)";

}  // namespace

void GenerateCmd::describe(cli::Record<GenerateCmd>& r) {
  r.detail(std::string(kGenerateHelp));
  r.arg("vrd", &GenerateCmd::vrd)
      .predictor("file")
      .help("Path to the CompositeResourceDefinition (VRD) file.");
  r.flag("name", &GenerateCmd::name).help("Name prefix for the composition.");
  r.flag("plural", &GenerateCmd::plural).help("Custom plural for the referenced kind.");
  r.flag("path", &GenerateCmd::path).help("Output file.");
  // The default repeats the initializer of project_file in the header; change both together.
  r.flag("project-file", &GenerateCmd::project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .help("Path to project definition file.");
  r.flag("cache-dir", &GenerateCmd::cache_dir)
      .env("VELMORA_VPKG_CACHE")
      .help("Directory for cached vpkg package contents.");
  r.run(&GenerateCmd::run);
}

Result<void> GenerateCmd::run(runenv::Environment& env, terminal::SpinnerPrinter& printer) {
  auto session = internal::project::session::open(env, project_file, {.cache_dir = cache_dir});
  // The session's error is passed on without added context, and nothing has been generated at this
  // point.
  if (!session) return std::unexpected(std::move(session).error());
  // The first dereference opens the result and the second follows the pointer it holds.
  return internal::generate::generate_composition(
      **session, {.vrd = vrd, .name = name, .plural = plural, .path = path}, printer);
}

}  // namespace velmora::cmd::composition
