#include "cmd/velmora/render/op/cmd.h"

#include "apis/ops/v1alpha1/recurring_operation.h"
#include "cmd/velmora/render/conditions.h"
#include "cmd/velmora/render/flags.h"
#include "cmd/velmora/render/inputs.h"
#include "cmd/velmora/render/request.h"
#include "cmd/velmora/render/response.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/kube/gvk.h"
#include "platform/yaml/reader.h"

namespace velmora::cmd::render::op {
namespace {

namespace ops = apis::ops::v1alpha1;
using gofmt::quote;

template <class T>
std::unexpected<Error> wrapped(Result<T>&& r, std::string context) {
  return wrap(std::move(r).error(), std::move(context));
}

// The Operation a recurring kind's template stands for.
ops::Operation from_template(const kube::TypeMeta& type, const kube::ObjectMeta& meta,
                             const ops::OperationTemplate& tmpl) {
  ops::Operation out;
  out.type_meta.api_version = type.api_version;
  out.type_meta.kind = std::string(ops::Operation::kKind);
  out.metadata = tmpl.metadata;
  out.metadata.name = meta.name;
  out.spec = tmpl.spec;
  return out;
}

constexpr const char* kHelp = R"(Render runs an Operation's function pipeline locally and prints what it would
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

constexpr const char* kHelpExamples = R"(## Examples

```shell
# Render an Operation.
velmora operation render operation.yaml functions.yaml

# Pin the version of the core engine.
velmora operation render operation.yaml functions.yaml --velmora-version=v2.0.0

# Render with a local core binary instead of Docker.
velmora operation render operation.yaml functions.yaml --velmora-binary=./velmora

# Pass context values to the pipeline.
velmora operation render operation.yaml functions.yaml --context-values=example.org/env={"tier":"gold"}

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

Result<ops::Operation> load_operation(const fs::FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return wrapped(std::move(bytes), "cannot read operation file " + quote(path));
  auto head = yaml::parse(*bytes);
  if (!head) {
    return std::unexpected(Error::wrap(kube::codec::yaml_syntax_error(std::move(head).error()),
                                       "cannot unmarshal type metadata from " + quote(path)));
  }
  auto text = [&](std::string_view key) -> std::string {
    const json::Value* v = head->is_object() ? head->as_object().find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : std::string();
  };
  const std::string kind = text("kind");
  const kube::GroupVersionKind gvk = kube::from_api_version_and_kind(text("apiVersion"), kind);
  if (gvk.group == "ops.velmora.io" && gvk.version == "v1alpha1") {
    if (kind == ops::Operation::kKind) {
      auto op = kube::decode_yaml<ops::Operation>(*bytes);
      if (!op) return wrapped(std::move(op), "cannot unmarshal Operation from " + quote(path));
      return op;
    }
    if (kind == ops::CronOperation::kKind) {
      auto cron = kube::decode_yaml<ops::CronOperation>(*bytes);
      if (!cron) return wrapped(std::move(cron), "cannot unmarshal CronOperation from " + quote(path));
      return from_template(cron->type_meta, cron->metadata, cron->spec.operation_template);
    }
    if (kind == ops::WatchOperation::kKind) {
      auto watch = kube::decode_yaml<ops::WatchOperation>(*bytes);
      if (!watch) return wrapped(std::move(watch), "cannot unmarshal WatchOperation from " + quote(path));
      return from_template(watch->type_meta, watch->metadata, watch->spec.operation_template);
    }
  }
  return fail("not an operation type: " + kind + "/" + gvk.group_version().to_string());
}

void inject_watched_resource(ops::Operation& operation, const kube::Unstructured& watched) {
  ops::RequiredResourceSelector selector;
  selector.requirement_name = std::string(kWatchedResourceRequirement);
  selector.api_version = watched.get_api_version();
  selector.kind = watched.get_kind();
  selector.name = watched.get_name();
  if (const std::string ns = watched.get_namespace(); !ns.empty()) selector.namespace_ = ns;
  for (ops::PipelineStep& step : operation.spec.pipeline.items()) {
    if (!step.requirements) step.requirements.emplace();
    step.requirements->required_resources.items().push_back(selector);
  }
}

std::string Cmd::help() {
  return std::string(kHelp) + kRuntimesHelp + kDockerAndProjectHelp + kHelpExamples;
}

void Cmd::describe(cli::Record<Cmd>& r) {
  r.detail(help());
  describe_engine_flags(r, &Cmd::engine_flags);
  r.arg("operation", &Cmd::operation)
      .predictor("yaml_file")
      .help("A YAML file specifying the Operation to render.");
  require_existing_file(r.node().positionals.back());
  r.arg("functions", &Cmd::functions)
      .optional()
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying the Composition Functions to use to "
          "render the VR. Optional when running in a project.")
      .path();
  r.flag("context-files", &Cmd::context_files)
      .predictor("file")
      .help(
          "Comma-separated context key-value pairs to pass to the function pipeline. Values must be "
          "files containing JSON.");
  r.flag("context-values", &Cmd::context_values)
      .help(
          "Comma-separated context key-value pairs to pass to the function pipeline. Values must be "
          "JSON. Keys take precedence over --context-files.");
  r.flag("function-credentials", &Cmd::function_credentials)
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help("A YAML file or directory of YAML files specifying credentials to use for functions.")
      .path();
  r.flag("function-annotations", &Cmd::function_annotations)
      .short_name('a')
      .placeholder("KEY=VALUE")
      .help(
          "Override function annotations for all functions. Provide multiple annotations by "
          "repeating the argument.");
  r.flag("include-context", &Cmd::include_context)
      .short_name('c')
      .help("Include the context in the rendered output as a resource of kind: Context.");
  r.flag("include-full-operation", &Cmd::include_full_operation)
      .short_name('o')
      .help(
          "Include a direct copy of the input Operation's spec and metadata fields in the rendered "
          "output.");
  r.flag("include-function-results", &Cmd::include_function_results)
      .short_name('r')
      .help(
          "Include informational and warning messages from functions in the rendered output as "
          "resources of kind: Result.");
  r.flag("required-resources", &Cmd::required_resources)
      .short_name('e')
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying required resources to pass to the "
          "function pipeline.")
      .path();
  r.flag("required-schemas", &Cmd::required_schemas)
      .placeholder("DIR")
      .predictor("directory")
      .help("A directory of JSON files specifying OpenAPI schemas to pass to the function pipeline.")
      .path();
  r.flag("watched-resource", &Cmd::watched_resource)
      .short_name('w')
      .placeholder("PATH")
      .predictor("yaml_file")
      .help(
          "A YAML file specifying the watched resource for WatchOperation rendering. The resource is "
          "also added to required resources.");
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kFile);
  describe_project_flags(r, &Cmd::cache_dir, &Cmd::max_concurrency, &Cmd::project_file,
                         &Cmd::timeout);
  r.after_apply(&Cmd::after_apply);
  r.run(&Cmd::run);
}

Result<void> Cmd::after_apply() {
  fs = fs::new_os_filesystem();
  return {};
}

Result<void> Cmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& log,
                      terminal::SpinnerPrinter& printer) {
  Interruption interruption(env.owner(), timeout);
  clients = clients_of(env);
  if (!new_engine) new_engine = default_engine_factory(clients);
  return interruption.finish(render(interruption.ctx(), ctx.out(), log, printer));
}

Result<void> Cmd::render(const Ctx& ctx, std::ostream& out, log::Logger& log,
                         terminal::SpinnerPrinter& printer) {
  Cleanups cleanups;

  auto op = load_operation(*fs, operation);
  if (!op) return std::unexpected(std::move(op).error());
  OperationRenderInputs inputs;
  if (!required_resources.empty()) {
    auto required = load_required_resources(*fs, required_resources);
    if (!required) {
      return wrapped(std::move(required), "cannot load required resources from " + quote(required_resources));
    }
    inputs.required_resources = std::move(*required);
  }
  if (!required_schemas.empty()) {
    auto schemas = load_required_schemas(*fs, required_schemas);
    if (!schemas) return wrapped(std::move(schemas), "cannot load required schemas from " + quote(required_schemas));
    inputs.required_schemas = std::move(*schemas);
  }
  if (!watched_resource.empty()) {
    auto watched = load_required_resources(*fs, watched_resource);
    if (!watched) return wrapped(std::move(watched), "cannot load watched resource from " + quote(watched_resource));
    if (watched->size() != 1) {
      return fail("--watched-resource must contain exactly one resource, got " +
                  std::to_string(watched->size()));
    }
    inject_watched_resource(*op, watched->front());
    inputs.required_resources.push_back(std::move(watched->front()));
  }

  auto fns = load_functions(ctx, clients, *fs,
                            {.functions = functions,
                             .project_file = project_file,
                             .cache_dir = cache_dir,
                             .max_concurrency = max_concurrency},
                            log, printer);
  if (!fns) return std::unexpected(std::move(fns).error());
  if (auto r = override_function_annotations(*fns, function_annotations); !r) {
    return wrapped(std::move(r), "cannot apply function annotation overrides");
  }
  if (!function_credentials.empty()) {
    auto creds = load_credentials(*fs, function_credentials);
    if (!creds) {
      return wrapped(std::move(creds), "cannot load function credentials from " + quote(function_credentials));
    }
    inputs.credentials = std::move(*creds);
  }

  auto prepared = prepare(
      ctx, log, cleanups,
      {.clients = clients,
       .engine_flags = engine_flags,
       .new_engine = new_engine,
       .fs = *fs,
       .context_files = context_files,
       .context_values = context_values,
       .include_context = include_context},
      *fns, [&](const contextfn::Handle& h, bool seed) {
        auto& pipeline = op->spec.pipeline.items();
        if (seed) pipeline.insert(pipeline.begin(), h.operation_seed_step());
        if (include_context) pipeline.push_back(h.operation_capture_step());
      });
  if (!prepared) return std::unexpected(std::move(prepared).error());

  inputs.operation = *op;
  inputs.functions = prepared->runtimes->addresses();
  auto request = build_operation_request(std::move(inputs));
  if (!request) return wrapped(std::move(request), "cannot build render request");

  RenderResult rendered = prepared->engine->render(ctx, *request);
  if (rendered.error) return wrap(std::move(*rendered.error), "cannot render operation");
  wire::OperationOutput* output = rendered.response ? rendered.response->get_operation() : nullptr;
  if (!output) return fail("render response does not contain an operation output");
  auto outputs = parse_operation_response(std::move(*output));
  if (!outputs) return wrapped(std::move(outputs), "cannot parse render response");

  if (include_context && prepared->context) {
    if (auto captured = prepared->context->captured()) outputs->context = context_document(*captured);
  }
  if (outputs->operation) {
    if (include_full_operation) outputs->operation->spec = op->spec;
    if (auto r = replace_condition_timestamps(*outputs->operation); !r) {
      return wrapped(std::move(r), "cannot replace condition timestamps in operation");
    }
  }
  for (auto& applied : outputs->applied_resources) {
    if (auto r = replace_condition_timestamps(applied); !r) {
      return wrapped(std::move(r), "cannot replace condition timestamps in applied resource " + applied.get_name());
    }
  }

  if (outputs->operation) {
    if (auto r = print_document(out, kube::encode(*outputs->operation)); !r) {
      return wrapped(std::move(r), "cannot marshal operation " + quote(op->metadata.name) + " to YAML");
    }
  }
  for (const auto& applied : outputs->applied_resources) {
    if (auto r = print_document(out, applied.value()); !r) {
      return wrapped(std::move(r), "cannot marshal applied resource to YAML");
    }
  }
  return print_results_and_context(out, outputs->results, outputs->context,
                                   include_function_results, include_context);
}

}  // namespace velmora::cmd::render::op
