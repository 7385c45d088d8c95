/*
 * Supplies the help text and the flag bindings of the composite render command, as specializations
 * of two members of the RenderRecord template. describe sets the detail text from help, then binds
 * the input files and flags through two record views over the same options object, one typed as
 * RenderOptions and one as CompositeRender. It ends by registering after_apply and run as the
 * command's hooks, which work on the options those bindings fill.
 */
#include "cmd/velmora/render/vr/cmd.h"

#include "cmd/velmora/render/flags.h"
#include "cmd/velmora/render/help.h"

namespace velmora::cmd::render {

using ::velmora::render::CompositeRender;
using ::velmora::render::RenderOptions;

namespace vr {
namespace {

// Ends with a blank line because help() appends the next section directly, without a separator.
// The raw string keeps line breaks as written here.
constexpr const char* kHelp =
    R"(Render runs a Composition's function pipeline for one composite resource
(VR) locally and prints what it would make, without a cluster.

The core engine renders: by default in a Docker container of the Velmora
image, with `--velmora-binary` as a local program. Each composition function
runs in a Docker container of its package image unless its Function's
annotations select a development target. Docker is therefore needed unless
every function runs at a development target and `--velmora-binary` is given.

By default only the VR's `status` and `metadata.name` come back from the
engine; `-x` (`--include-full-vr`) adds the input VR's `spec` and `metadata`.

)";

// Stands apart from the other pieces because help() puts kRuntimesHelp before it and
// kDockerAndProjectHelp after it.
constexpr const char* kHelpOverrides =
    R"(`-a` (`--function-annotations`) sets annotations on every function.

)";

// The flag names and examples in this text are plain words, not derived from the bindings.
// Renaming a flag in describe, or changing a short name such as 'o', means editing the text here
// too.
constexpr const char* kHelpMore = R"(## Function context

`--context-values` and `--context-files` put values into the pipeline's
context before its first step; `-c` (`--include-context`) prints the context
after the last step as a document of kind `Context`.

## Function results

`-r` (`--include-function-results`) prints the functions' informational and
warning results as documents of kind `Result`.

## Observed resources

`-o` (`--observed-resources`) passes mock observed composed resources to the
pipeline. Each names the composed resource it stands for in an annotation:

```yaml
apiVersion: example.org/v1
kind: Bucket
metadata:
  name: my-bucket
  annotations:
    velmora.io/composition-resource-name: bucket
status:
  atProvider:
    arn: arn:example:bucket
```

## Required resources

`-e` (`--required-resources`) answers the resources functions ask for, such as
those `function-surplus` and `function-stencil` look up; `--extra-resources` is
its deprecated name.

## Examples

```shell
# Render a new VR.
velmora composition render vr.yaml composition.yaml functions.yaml

# Render an existing VR with the observed state of its composed resources.
velmora composition render vr.yaml composition.yaml functions.yaml -o observed.yaml

# Pin the version of the core engine.
velmora composition render vr.yaml composition.yaml functions.yaml --velmora-version=v2.0.0

# Render with a local core binary instead of Docker.
velmora composition render vr.yaml composition.yaml functions.yaml --velmora-binary=./velmora

# Pass context values to the pipeline.
velmora composition render vr.yaml composition.yaml functions.yaml \
  --context-values=example.org/env={"region":"eu-west-1"}

# Pass required resources to the pipeline.
velmora composition render vr.yaml composition.yaml functions.yaml -e required.yaml

# Pass OpenAPI schemas to the pipeline.
velmora composition render vr.yaml composition.yaml functions.yaml -s schemas/

# Pass credentials to the functions.
velmora composition render vr.yaml composition.yaml functions.yaml \
  --function-credentials=credentials.yaml

# Reach function containers on a remote Docker daemon.
velmora composition render vr.yaml composition.yaml functions.yaml \
  -a render.velmora.io/runtime-docker-publish-address=0.0.0.0 \
  -a render.velmora.io/runtime-docker-target=192.168.1.10

# Run every function at a development target.
velmora composition render vr.yaml composition.yaml functions.yaml \
  -a render.velmora.io/runtime=Development
```
)";

}  // namespace
}  // namespace vr

template <>
std::string vr::Cmd::help() {
  // The first piece is made a std::string because it is a const char*, and `+` cannot join two
  // pointers. The order matters to the reader: the introduction, then runtimes, annotations,
  // Docker and projects, and last the remaining topics with the examples.
  return std::string(vr::kHelp) + kRuntimesHelp + vr::kHelpOverrides + kDockerAndProjectHelp +
         vr::kHelpMore;
}

template <>
void vr::Cmd::describe(cli::Record<vr::Cmd>& r) {
  r.detail(help());
  // Both views share one node and one options object, so everything lands on the same command. A
  // field is bound through the view whose type declares it: `c` for members of RenderOptions, `o`
  // for those of CompositeRender.
  cli::Record<RenderOptions> c(r.node(), r.self().options);
  cli::Record<CompositeRender> o(r.node(), r.self().options);
  describe_engine_flags(c, &RenderOptions::engine_flags);
  // Keep the composite resource, composition and functions calls in this order: it is the order in
  // which the examples in kHelpMore pass the three files.
  describe_input_file(o, "composite-resource", &CompositeRender::composite_resource,
                     "A YAML file specifying the composite resource (VR) to render.");
  describe_input_file(
      o, "composition", &CompositeRender::composition,
      "A YAML file specifying the Composition to use to render the VR. Must be mode: Pipeline.");
  describe_functions_arg(c, &RenderOptions::functions);
  describe_context_flags(c, &RenderOptions::context_files, &RenderOptions::context_values,
                         "Function", "JSON/YAML");
  describe_function_results(c, &RenderOptions::include_function_results, "Functions");
  o.flag("include-full-vr", &CompositeRender::include_full_vr)
      .short_name('x')
      .help(
          "Include a direct copy of the input VR's spec and metadata fields in the rendered "
          "output.");
  o.flag("observed-resources", &CompositeRender::observed_resources)
      .short_name('o')
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying the observed state of composed "
          "resources.")
      .path();
  // The deprecated name has a field of its own instead of sharing required_resources, so parsing
  // keeps the two values apart. It also has no short name; `-e` belongs to the replacement.
  o.flag("extra-resources", &CompositeRender::extra_resources)
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying required resources (deprecated, use "
          "--required-resources).")
      .path();
  describe_required_resources(c, &RenderOptions::required_resources, "Function");
  // Takes a directory only, as its placeholder and predictor show, whereas the neighbouring
  // resource flags also accept a single file.
  c.flag("required-schemas", &RenderOptions::required_schemas)
      .short_name('s')
      .placeholder("DIR")
      .predictor("directory")
      .help(
          "A directory of JSON files specifying OpenAPI v3 schemas (from kubectl get --raw "
          "/openapi/v3/<group-version>).")
      .path();
  describe_include_context(c, &RenderOptions::include_context);
  c.flag("function-credentials", &RenderOptions::function_credentials)
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying credentials to use for Functions to "
          "render the VR.")
      .path();
  describe_function_annotations(c, &RenderOptions::function_annotations);
  describe_project_flags(c, &RenderOptions::cache_dir, &RenderOptions::max_concurrency,
                         &RenderOptions::project_file, &RenderOptions::timeout);
  o.flag("vrd", &CompositeRender::vrd)
      .placeholder("PATH")
      .help(
          "A YAML file specifying the CompositeResourceDefinition (VRD) that defines the VR's "
          "schema "
          "and properties.");
  // flags.back() is the flag registered last, so this line must directly follow the `vrd` flag. A
  // flag added in between would receive the file check in its place, and `--vrd` would lose it.
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kFile);
  r.after_apply(&vr::Cmd::after_apply);
  r.run(&vr::Cmd::run);
}

}  // namespace velmora::cmd::render
