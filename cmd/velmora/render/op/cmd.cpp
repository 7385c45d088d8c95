/*
 * Defines the command line of the Operation render: its long help, arguments and flags, and the
 * methods called for it. describe lays two typed records over the same node and the same options
 * object, one for the options shared with other renders and one for the Operation's own, and
 * passes the shared one to the helpers of flags.h. The order of declarations matters, both for the
 * positional arguments and for the checks that apply to the last flag declared.
 */
#include "cmd/velmora/render/op/cmd.h"

#include "cmd/velmora/render/flags.h"
#include "cmd/velmora/render/help.h"

namespace velmora::cmd::render {

using ::velmora::render::OperationRender;
using ::velmora::render::RenderOptions;

namespace op {
namespace {

// Ends in a blank line like the shared sections, because help() joins the parts without adding
// separators.
constexpr const char* kHelp =
    R"(Render runs an Operation's function pipeline locally and prints what it would
do, without a cluster. A CronOperation or WatchOperation renders the Operation
of its template.

The core engine renders: by default in a Docker container of the Velmora
image, with `--velmora-binary` as a local program. Each function runs in a
Docker container of its package image unless its Function's annotations select
a development target. Docker is therefore needed unless every function runs at
a development target and `--velmora-binary` is given.

The output holds the rendered Operation, then the resources it would apply in
the order the pipeline produced them; `-r` adds the functions' results as
documents of kind `Result`, `-c` the pipeline context as a document of kind
`Context`, and `-o` (`--include-full-operation`) prints the `spec` of the
Operation as it was sent.

)";

// In a raw string the backslashes are printed as they stand, so the shell's line continuations
// show up in the examples. The literal is split within the --context-values command, which still
// prints as a single line that can be copied whole.
constexpr const char* kHelpExamples = R"(## Examples

```shell
# Render an Operation.
velmora operation render operation.yaml functions.yaml

# Pin the version of the core engine.
velmora operation render operation.yaml functions.yaml --velmora-version=v2.0.0

# Render with a local core binary instead of Docker.
velmora operation render operation.yaml functions.yaml --velmora-binary=./velmora

# Pass context values to the pipeline.
velmora operation render operation.yaml functions.yaml )"
                                      R"(--context-values=example.org/env={"tier":"gold"}

# Pass required resources to the pipeline.
velmora operation render operation.yaml functions.yaml -e required.yaml

# Pass OpenAPI schemas to the pipeline.
velmora operation render operation.yaml functions.yaml --required-schemas=schemas/

# Render a WatchOperation for one watched resource.
velmora operation render watchoperation.yaml functions.yaml -w watched.yaml

# Pass credentials to the functions.
velmora operation render operation.yaml functions.yaml --function-credentials=credentials.yaml

# Print the functions' results and the pipeline context.
velmora operation render operation.yaml functions.yaml -r -c

# Print the full Operation as it was sent.
velmora operation render operation.yaml functions.yaml -o

# Reach function containers on a remote Docker daemon.
velmora operation render operation.yaml functions.yaml \
  -a render.velmora.io/runtime-docker-publish-address=0.0.0.0 \
  -a render.velmora.io/runtime-docker-target=192.168.1.10

# Run every function at a custom development target.
velmora operation render operation.yaml functions.yaml \
  -a render.velmora.io/runtime=Development \
  -a render.velmora.io/runtime-development-target=localhost:9444
```
)";

}  // namespace
}  // namespace op

// op::Cmd names an instance of a class template, so its members are specialised here, in the
// namespace around op. A member specialisation has to be declared before its first use, and
// describe below calls this one.
template <>
std::string op::Cmd::help() {
  // The first part is turned into a std::string because two plain character pointers cannot be
  // added; the rest is then appended from left to right.
  return std::string(op::kHelp) + kRuntimesHelp + kDockerAndProjectHelp + op::kHelpExamples;
}

template <>
void op::Cmd::describe(cli::Record<op::Cmd>& r) {
  r.detail(help());
  // Both records write into the one options object. Two are needed because a pointer to a member
  // of RenderOptions and one to a member of OperationRender each call for a record of the matching
  // type.
  cli::Record<RenderOptions> c(r.node(), r.self().options);
  cli::Record<OperationRender> o(r.node(), r.self().options);
  describe_engine_flags(c, &RenderOptions::engine_flags);
  // Declared before the functions argument, which gives the order "operation.yaml functions.yaml"
  // on the command line; the optional argument has to come after the required one.
  describe_input_file(o, "operation", &OperationRender::operation,
                     "A YAML file specifying the Operation to render.");
  describe_functions_arg(c, &RenderOptions::functions);
  describe_context_flags(c, &RenderOptions::context_files, &RenderOptions::context_values,
                         "function", "JSON");
  c.flag("function-credentials", &RenderOptions::function_credentials)
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help("A YAML file or directory of YAML files specifying credentials to use for functions.")
      .path();
  describe_function_annotations(c, &RenderOptions::function_annotations);
  describe_include_context(c, &RenderOptions::include_context);
  // The short names a, c, e, f, o, r and w are all taken on this command, several of them inside
  // the shared helpers, so a new flag needs another letter.
  o.flag("include-full-operation", &OperationRender::include_full_operation)
      .short_name('o')
      .help(
          "Include a direct copy of the input Operation's spec and metadata fields in the rendered "
          "output.");
  describe_function_results(c, &RenderOptions::include_function_results, "functions");
  describe_required_resources(c, &RenderOptions::required_resources, "function");
  // Takes a directory only, unlike the credentials and required resources, which may also be a
  // single file.
  c.flag("required-schemas", &RenderOptions::required_schemas)
      .placeholder("DIR")
      .predictor("directory")
      .help(
          "A directory of JSON files specifying OpenAPI schemas to pass to the function pipeline.")
      .path();
  o.flag("watched-resource", &OperationRender::watched_resource)
      .short_name('w')
      .placeholder("PATH")
      .predictor("yaml_file")
      .help(
          "A YAML file specifying the watched resource for WatchOperation rendering. The resource "
          "is "
          "also added to required resources.");
  // The check lands on --watched-resource because that is the last flag so far. It must stay ahead
  // of describe_project_flags: after that call the last flag would be --timeout, and its value
  // would be checked as a file path.
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kFile);
  describe_project_flags(c, &RenderOptions::cache_dir, &RenderOptions::max_concurrency,
                         &RenderOptions::project_file, &RenderOptions::timeout);
  r.after_apply(&op::Cmd::after_apply);
  r.run(&op::Cmd::run);
}

}  // namespace velmora::cmd::render
