#include "cmd/velmora/render/vr/cmd.h"

#include <algorithm>

#include "cmd/velmora/render/conditions.h"
#include "cmd/velmora/render/flags.h"
#include "cmd/velmora/render/inputs.h"
#include "cmd/velmora/render/request.h"
#include "cmd/velmora/render/response.h"
#include "cmd/velmora/render/runtime.h"
#include "pkg/vcrd/vcrd.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"

namespace velmora::cmd::render::vr {
namespace {

using gofmt::quote;

constexpr std::string_view kResourceNameAnnotation = "velmora.io/composition-resource-name";

template <class T>
std::unexpected<Error> wrapped(Result<T>&& r, std::string context) {
  return wrap(std::move(r).error(), std::move(context));
}

std::string resource_name(const resource::unstructured::composed::Unstructured& r) {
  const auto annotations = r.get_unstructured().get_annotations();
  const std::string* name = annotations.find(kResourceNameAnnotation);
  return name ? *name : std::string();
}

// In the order of their resource names, equal names kept in their order; each
// name is read once.
void sort_by_resource_name(std::vector<resource::unstructured::composed::Unstructured>& list) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(resource_name(list[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<resource::unstructured::composed::Unstructured> sorted;
  sorted.reserve(list.size());
  for (const auto& [name, i] : keys) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

// The Composition must be for the VR's type, select-able by its labels and a
// function pipeline.
Result<void> check_composition(const resource::unstructured::composite::Unstructured& vr,
                               const apis::apiextensions::v1::Composition& comp) {
  const kube::Unstructured& object = vr.get_unstructured();
  const auto& ref = comp.spec.composite_type_ref;
  if (ref.kind != object.get_kind()) {
    return fail("composition's compositeTypeRef.kind (" + ref.kind + ") does not match VR's kind (" +
                object.get_kind() + ")");
  }
  const std::string api_version = object.group_version_kind().api_version();
  if (ref.api_version != api_version) {
    return fail("composition's compositeTypeRef.apiVersion (" + ref.api_version +
                ") does not match VR's apiVersion (" + api_version + ")");
  }
  if (const auto selector = vr.get_composition_selector()) {
    for (const auto& [key, want] : selector->match_labels) {
      const std::string* got = comp.metadata.labels.find(key);
      if (!got) {
        return fail("composition " + quote(comp.metadata.name) + " is missing required label " +
                    quote(key));
      }
      if (*got != want) {
        return fail("composition " + quote(comp.metadata.name) + " has incorrect value for label " +
                    quote(key) + ": want " + quote(want) + ", got " + quote(*got));
      }
    }
  }
  if (comp.spec.mode != apis::apiextensions::v1::kCompositionModePipeline) {
    return fail("render only supports Composition Function pipelines: Composition " +
                quote(comp.metadata.name) + " must use spec.mode: Pipeline");
  }
  return {};
}

// `over` merged into `into`: mappings key by key, any other value replaced.
void merge_into(json::Value& into, const json::Value& over) {
  if (into.is_object() && over.is_object()) {
    json::Object& dst = into.as_object();
    for (const auto& [key, value] : over.as_object()) {
      json::Value* existing = dst.find(key);
      if (existing) {
        merge_into(*existing, value);
      } else {
        dst.set(key, value);
      }
    }
    return;
  }
  into = over;
}

constexpr const char* kHelp = R"(Render runs a Composition's function pipeline for one composite resource
(VR) locally and prints what it would make, without a cluster.

The core engine renders: by default in a Docker container of the Velmora
image, with `--velmora-binary` as a local program. Each composition function
runs in a Docker container of its package image unless its Function's
annotations select a development target. Docker is therefore needed unless
every function runs at a development target and `--velmora-binary` is given.

By default only the VR's `status` and `metadata.name` come back from the
engine; `-x` (`--include-full-vr`) adds the input VR's `spec` and `metadata`.

)";

constexpr const char* kHelpOverrides = R"(`-a` (`--function-annotations`) sets annotations on every function.

)";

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

std::string Cmd::help() {
  return std::string(kHelp) + kRuntimesHelp + kHelpOverrides + kDockerAndProjectHelp + kHelpMore;
}

void Cmd::describe(cli::Record<Cmd>& r) {
  r.detail(help());
  describe_engine_flags(r, &Cmd::engine_flags);
  r.arg("composite-resource", &Cmd::composite_resource)
      .predictor("yaml_file")
      .help("A YAML file specifying the composite resource (VR) to render.");
  require_existing_file(r.node().positionals.back());
  r.arg("composition", &Cmd::composition)
      .predictor("yaml_file")
      .help("A YAML file specifying the Composition to use to render the VR. Must be mode: Pipeline.");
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
          "Comma-separated context key-value pairs to pass to the Function pipeline. Values must be "
          "files containing JSON/YAML.");
  r.flag("context-values", &Cmd::context_values)
      .help(
          "Comma-separated context key-value pairs to pass to the Function pipeline. Values must be "
          "JSON/YAML. Keys take precedence over --context-files.");
  r.flag("include-function-results", &Cmd::include_function_results)
      .short_name('r')
      .help(
          "Include informational and warning messages from Functions in the rendered output as "
          "resources of kind: Result.");
  r.flag("include-full-vr", &Cmd::include_full_vr)
      .short_name('x')
      .help("Include a direct copy of the input VR's spec and metadata fields in the rendered output.");
  r.flag("observed-resources", &Cmd::observed_resources)
      .short_name('o')
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying the observed state of composed "
          "resources.")
      .path();
  r.flag("extra-resources", &Cmd::extra_resources)
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying required resources (deprecated, use "
          "--required-resources).")
      .path();
  r.flag("required-resources", &Cmd::required_resources)
      .short_name('e')
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying required resources to pass to the "
          "Function pipeline.")
      .path();
  r.flag("required-schemas", &Cmd::required_schemas)
      .short_name('s')
      .placeholder("DIR")
      .predictor("directory")
      .help(
          "A directory of JSON files specifying OpenAPI v3 schemas (from kubectl get --raw "
          "/openapi/v3/<group-version>).")
      .path();
  r.flag("include-context", &Cmd::include_context)
      .short_name('c')
      .help("Include the context in the rendered output as a resource of kind: Context.");
  r.flag("function-credentials", &Cmd::function_credentials)
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying credentials to use for Functions to "
          "render the VR.")
      .path();
  r.flag("function-annotations", &Cmd::function_annotations)
      .short_name('a')
      .placeholder("KEY=VALUE")
      .help(
          "Override function annotations for all functions. Provide multiple annotations by "
          "repeating the argument.");
  describe_project_flags(r, &Cmd::cache_dir, &Cmd::max_concurrency, &Cmd::project_file,
                         &Cmd::timeout);
  r.flag("vrd", &Cmd::vrd)
      .placeholder("PATH")
      .help(
          "A YAML file specifying the CompositeResourceDefinition (VRD) that defines the VR's schema "
          "and properties.");
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kFile);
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
  // Released in reverse order on every way out: runtimes, engine, context function.
  Cleanups cleanups;

  auto vr = load_composite_resource(*fs, composite_resource);
  if (!vr) return wrapped(std::move(vr), "cannot load composite resource from " + quote(composite_resource));
  auto comp = load_composition(*fs, composition);
  if (!comp) return wrapped(std::move(comp), "cannot load Composition from " + quote(composition));
  if (auto r = check_composition(*vr, *comp); !r) return r;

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

  CompositeRenderInputs inputs;
  if (!vrd.empty()) {
    auto def = load_vrd(*fs, vrd);
    if (!def) return wrapped(std::move(def), "cannot load VRD from " + quote(vrd));
    auto crd = vcrd::for_composite_resource(*def);
    if (!crd) {
      return wrapped(std::move(crd), "cannot derive composite CRD from VRD " + quote(def->metadata.name));
    }
    kube::Unstructured& object = vr->get_unstructured();
    if (auto r = default_values(object.value(), object.get_api_version(), *crd); !r) {
      return wrapped(std::move(r), "cannot default values for VR " + quote(object.get_name()));
    }
    auto generic = kube::Unstructured::from_value(kube::encode(*def));
    if (!generic) {
      return wrapped(std::move(generic), "cannot convert VRD " + quote(def->metadata.name) + " to unstructured");
    }
    inputs.composite_resource_definition = std::move(*generic);
  }
  if (!function_credentials.empty()) {
    auto creds = load_credentials(*fs, function_credentials);
    if (!creds) return wrapped(std::move(creds), "cannot load secrets from " + quote(function_credentials));
    inputs.credentials = std::move(*creds);
  }
  if (!observed_resources.empty()) {
    auto observed = load_observed_resources(*fs, observed_resources);
    if (!observed) {
      return wrapped(std::move(observed),
                     "cannot load observed composed resources from " + quote(observed_resources));
    }
    inputs.observed_resources = std::move(*observed);
  }
  if (!required_resources.empty()) {
    auto required = load_required_resources(*fs, required_resources);
    if (!required) {
      return wrapped(std::move(required), "cannot load required resources from " + quote(required_resources));
    }
    inputs.required_resources = std::move(*required);
  }
  if (!extra_resources.empty()) {
    auto extra = load_required_resources(*fs, extra_resources);
    if (!extra) return wrapped(std::move(extra), "cannot load extra resources from " + quote(extra_resources));
    for (auto& e : *extra) inputs.required_resources.push_back(std::move(e));
  }
  if (!required_schemas.empty()) {
    auto schemas = load_required_schemas(*fs, required_schemas);
    if (!schemas) return wrapped(std::move(schemas), "cannot load required schemas from " + quote(required_schemas));
    inputs.required_schemas = std::move(*schemas);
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
        auto& pipeline = comp->spec.pipeline.items();
        if (seed) pipeline.insert(pipeline.begin(), h.composite_seed_step());
        if (include_context) pipeline.push_back(h.composite_capture_step());
      });
  if (!prepared) return std::unexpected(std::move(prepared).error());

  inputs.composite_resource = *vr;
  inputs.composition = std::move(*comp);
  inputs.functions = prepared->runtimes->addresses();
  auto request = build_composite_request(std::move(inputs));
  if (!request) return wrapped(std::move(request), "cannot build render request");

  RenderResult rendered = prepared->engine->render(ctx, *request);
  if (rendered.error) return wrap(std::move(*rendered.error), "cannot render composite resource");
  wire::CompositeOutput* output = rendered.response ? rendered.response->get_composite() : nullptr;
  if (!output) return fail("render response does not contain a composite output");
  auto outputs = parse_composite_response(std::move(*output));
  if (!outputs) return wrapped(std::move(outputs), "cannot parse render response");

  if (include_context && prepared->context) {
    if (auto captured = prepared->context->captured()) outputs->context = context_document(*captured);
  }
  if (include_full_vr) {
    json::Value merged = vr->get_unstructured().value();
    merge_into(merged, outputs->composite_resource.get_unstructured().value());
    auto object = kube::Unstructured::from_value(std::move(merged));
    if (!object) return wrapped(std::move(object), "cannot merge updated VR");
    outputs->composite_resource.get_unstructured() = std::move(*object);
  }
  if (auto r = replace_condition_timestamps(outputs->composite_resource); !r) {
    return wrapped(std::move(r), "cannot replace condition timestamps in vr");
  }
  for (auto& c : outputs->composed_resources) {
    if (auto r = replace_condition_timestamps(c); !r) {
      return wrapped(std::move(r), "cannot replace condition timestamps in composed resource " +
                                       c.get_unstructured().get_name());
    }
  }
  sort_by_resource_name(outputs->composed_resources);

  const std::string vr_name = vr->get_unstructured().get_name();
  if (auto r = print_document(out, outputs->composite_resource.get_unstructured().value()); !r) {
    return wrapped(std::move(r), "cannot marshal composite resource " + quote(vr_name) + " to YAML");
  }
  for (const auto& c : outputs->composed_resources) {
    if (auto r = print_document(out, c.get_unstructured().value()); !r) {
      return wrapped(std::move(r), "cannot marshal composed resource " + quote(resource_name(c)) + " to YAML");
    }
  }
  return print_results_and_context(out, outputs->results, outputs->context,
                                   include_function_results, include_context);
}

}  // namespace velmora::cmd::render::vr
