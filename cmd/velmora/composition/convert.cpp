/*
 * Converts a Composition from native environments to a function-envelope pipeline step. describe()
 * registers the arguments and both hooks; after_apply() has to come before run(), which
 * dereferences the file system set there. run() then reads, decodes, converts and emits the
 * document, and a failing step ends it with an error that names that step.
 */
#include "cmd/velmora/composition/convert.h"

#include "internal/convert/convert.h"
#include "platform/yaml/emitter.h"

namespace velmora::cmd::composition {
namespace {

// The two adjacent literals are joined into one, and the break falls inside the second example so
// that its command stays on a single line.
constexpr std::string_view kHelp =
    R"(The `composition-environment` command converts a Composition to use
function-envelope in place of native Composition environments, which were
removed in version 1.18.

The environment moves into a new first pipeline step that runs the
function-envelope function of the velmora-contrib package; install that
package if it is not there yet. Use `--function-envelope-ref` to name the
installed Function differently.

The Composition is rewritten through its generic form: comments are dropped
and keys come out sorted.

## Examples

Convert a Composition file and write the result to a new file:

```shell
velmora composition convert composition-environment composition.yaml -o composition-new.yaml
```

Use a different function reference and print to standard output:

```shell
velmora composition convert composition-environment composition.yaml )"
    R"(--function-envelope-ref local-envelope
```

Read the Composition from standard input:

```shell
cat composition.yaml | velmora composition convert composition-environment
```
)";

}  // namespace

void CompositionEnvironmentCmd::describe(cli::Record<CompositionEnvironmentCmd>& r) {
  r.detail(std::string(kHelp));
  // Leaving the argument out has the same effect as passing "-".
  r.arg("input-file", &CompositionEnvironmentCmd::input_file)
      .optional()
      .default_value("-")
      .predictor("file")
      .help("The Composition file to convert or '-' for stdin.");
  r.flag("output-file", &CompositionEnvironmentCmd::output_file)
      .short_name('o')
      .placeholder("PATH")
      .predictor("file")
      .help("The file to write the generated Composition to; omit for stdout.");
  r.flag("function-envelope-ref", &CompositionEnvironmentCmd::function_envelope_ref)
      .default_value("function-envelope")
      .help("Name of the installed function-envelope Function.");
  r.after_apply(&CompositionEnvironmentCmd::after_apply);
  r.run(&CompositionEnvironmentCmd::run);
}

Result<void> CompositionEnvironmentCmd::after_apply() {
  // The left `fs` is the member; the one before `::` is looked up as a namespace, so the shared
  // name causes no clash.
  fs = fs::new_os_filesystem();
  input_file = internal::convert::input_path(input_file);
  // An unset path stays unset, which run() takes to mean standard output.
  if (output_file) *output_file = internal::convert::input_path(*output_file);
  return {};
}

Result<void> CompositionEnvironmentCmd::run(cli::Context& ctx) {
  auto data = internal::convert::read_input(*fs, input_file);
  if (!data) return std::unexpected(std::move(data).error());
  auto object = internal::convert::decode_object(*data);
  if (!object) return wrap(std::move(object).error(), "Unmarshalling Error");
  auto converted = internal::convert::convert_to_function_envelope(&*object, function_envelope_ref);
  if (!converted) return wrap(std::move(converted).error(), "Error generating new Composition");
  // The outer result reports failure, while an empty inner value means there was nothing to
  // convert. That counts as success: no document is written, and the notice goes to standard error
  // so that piped output stays empty.
  if (!*converted) {
    ctx.err() << "No changes needed.\n";
    ctx.err().flush();
    if (!ctx.err()) return fail("unable to write to stderr");
    return {};
  }
  auto yaml = yaml::emit(**converted);
  if (!yaml) return wrap(std::move(yaml).error(), "Unable to marshal back to yaml");
  // The full text exists before any output is touched, so a failed conversion or emit leaves an
  // existing output file as it was.
  const std::string bytes = "---\n" + *yaml;
  if (output_file) {
    // The whole document goes beside the file and replaces it in one step.
    if (auto r = fs->write_file_atomic(*output_file, bytes, 0644); !r) {
      return wrap(std::move(r).error(), "Unable to open output file");
    }
    return {};
  }
  ctx.out() << bytes;
  ctx.out().flush();
  // Checked after the flush because a buffered write may fail only when the data is pushed out.
  if (!ctx.out()) return fail("Writing YAML file content");
  return {};
}

}  // namespace velmora::cmd::composition
