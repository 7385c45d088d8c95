#include <unistd.h>

#include <ostream>
#include <stop_token>
#include <thread>

#include "cmd/velmora/common/resource/vpkg/vpkg.h"
#include "cmd/velmora/common/resource/vrm/vrm.h"
#include "cmd/velmora/internal/mapping.h"
#include "cmd/velmora/trace/cmd.h"
#include "cmd/velmora/trace/internal/printer/printer.h"
#include "cmd/velmora/trace/watch.h"
#include "internal/terminal/interactive.h"
#include "platform/fs/filesystem.h"
#include "platform/gofmt/quote.h"
#include "platform/kubeclient/connect.h"
#include "platform/term/console.h"

namespace velmora::cmd::trace {
namespace {

using common::resource::ObjectReference;
using common::resource::Resource;
using common::resource::ResourceList;
namespace vpkg = common::resource::vpkg;
namespace vrm = common::resource::vrm;

constexpr const char* kHelp = R"(Trace a claim, a composite resource or a managed resource to show its
relationships: the resource itself, the resources it is composed of, theirs in
turn, and so on down the tree. A package is traced with its revisions, its
runtime configuration and the packages it depends on.

Name the resource by its type and its name, as two arguments or in the
Kubernetes style `TYPE/NAME`. The type may be qualified as
`TYPE[.VERSION][.GROUP]`, as in `mykind.example.org` or
`mykind.v1alpha1.example.org`. Without a name, every resource of the type is
traced.

The cluster is the current context of the kubeconfig at `~/.kube/config`, or
of the file that `KUBECONFIG` names; `--context` picks another context.

## Output

- `default`: a table drawn as a tree, with messages cut to 64 characters.
- `wide`: the same table with whole messages and extra columns.
- `json` and `yaml`: the tree with every object as the cluster returned it.
- `dot`: a graph in the DOT language, to pipe into the Graphviz renderer.

`--show-connection-secrets` (`-s`) adds the Secrets that hold the connection
details of each resource. Only their names and namespaces are shown, never
their values.

## Packages

- `--show-package-dependencies`: `unique` (the default) shows each dependency
  once, under the first package found to need it; `all` shows it under every
  package that needs it; `none` leaves dependencies out.
- `--show-package-revisions`: `active` (the default) shows the active
  revisions only; `all` shows every revision; `none` leaves revisions out.
- `--show-package-runtime-configs` adds the runtime configuration of each
  package.

With `--watch` (`-w`) the tree stays on the terminal and is redrawn whenever
it changes, until you press `q`, `esc` or `ctrl+c`, or the resource is
deleted.

## Examples

Trace a `MyKind` resource named `my-res`:

```shell
velmora resource trace mykind my-res
```

The same, in the `TYPE/NAME` form and with the namespace given:

```shell
velmora resource trace mykind/my-res -n default
```

A type qualified with its version and group:

```shell
velmora resource trace mykind.v1alpha1.example.org my-res
```

Whole messages and extra columns:

```shell
velmora resource trace mykind my-res -o wide
```

With the connection Secrets:

```shell
velmora resource trace mykind my-res --show-connection-secrets
```

Render the graph as a PNG image, with debug logs on standard error:

```shell
velmora resource trace mykind my-res -o dot --verbose | dot -Tpng -o graph.png
```

A Configuration with every revision and every dependency, and their runtime
configurations:

```shell
velmora resource trace configuration.pkg.velmora.io my-config --show-package-revisions=all --show-package-dependencies=all --show-package-runtime-configs
```

Watch a resource until it is deleted:

```shell
velmora resource trace mykind my-res --watch
```
)";

constexpr const char* kVerify = " (verify context, namespace, and that the resource exists)";

std::string kind_name_namespace(const std::string& kind, const std::string& name,
                                const std::string& ns) {
  return "kind=" + kind + " name=" + name + " namespace=" + ns + kVerify;
}

json::Value reference_json(const ObjectReference& ref) {
  json::Object o;
  if (!ref.kind.empty()) o.set("kind", ref.kind);
  if (!ref.namespace_.empty()) o.set("namespace", ref.namespace_);
  if (!ref.name.empty()) o.set("name", ref.name);
  if (!ref.api_version.empty()) o.set("apiVersion", ref.api_version);
  return o;
}

std::string type_names(const std::vector<kubeclient::RESTMapping>& mappings) {
  std::string out;
  for (const auto& m : mappings) {
    if (!out.empty()) out += ", ";
    out += m.resource.resource;
    if (!m.resource.group.empty()) out += "." + m.resource.group;
  }
  return out;
}

// The mapping of the type argument. A bare word that names no resource type
// may name a category the cluster publishes ("claim"): it stands for the one
// type in it. A category of several types names none of them, as for kubectl,
// which also refuses to look a name up in several types at once.
Result<kubeclient::RESTMapping> map_type(const Ctx& ctx, kubeclient::RESTMapper& mapper,
                                         const std::string& type) {
  auto mapping = cmd::internal::mapping_for(ctx, mapper, type);
  if (mapping || type.find('.') != std::string::npos ||
      mapping.error().code() != Code::kNotFound || kubeclient::is_discovery_failed(mapping.error())) {
    return mapping;
  }
  auto in_category = mapper.category_mappings(ctx, type);
  if (!in_category) return std::unexpected(std::move(in_category).error());
  if (in_category->empty()) return mapping;
  if (in_category->size() == 1) return in_category->front();
  return fail(Code::kInvalidArgument, "the category " + gofmt::quote(type) +
                                          " holds several resource types (" +
                                          type_names(*in_category) + "): name one of them");
}

// The watch of one object: its display on the command's thread, the producer
// on a task of its own.
Result<void> watch_resource_tree(const Cmd& cmd, cli::Context& ctx, const Ctx& run,
                                 kubeclient::Client& kube,
                                 const kubeclient::RESTMapping& mapping, const Resource& root,
                                 internal::printer::Printer& printer, log::Logger& logger) {
  const kube::Unstructured& object = root.unstructured;
  auto events = WatchEvents::start(
      kube, object.group_version_kind(),
      {.namespace_ = object.get_namespace(), .field_selector = "metadata.name=" + object.get_name()},
      std::chrono::seconds(2));
  if (!events) return wrap(std::move(events).error(), "cannot start watch");

  std::ostream& out = ctx.out();
  TreeModel model;
  term::Program program(model, {.output = &out,
                                .width = [&out] { return term::console_width(out); },
                                .height = [&out] { return term::console_height(out); },
                                .whole_last_view = true});
  Producer producer({
      .kube = &kube,
      .root = {.kind = object.get_kind(), .namespace_ = object.get_namespace(),
               .name = object.get_name(), .api_version = object.get_api_version()},
      .build_tree = [&](const Ctx& c, Resource r) {
        return cmd.get_resource_tree(c, kube, mapping, std::move(r), logger);
      },
      .printer = &printer,
      .logger = &logger,
      .send = [&program](term::Msg m) { program.send(std::move(m)); },
  });
  // The producer's calls end when the display does, so that a refresh stuck on
  // a server that stopped answering does not hold the command; and with the run.
  std::stop_source stop;
  const std::stop_callback with_run(run.stop, [&stop] { stop.request_stop(); });
  std::thread task([&] { producer.run(Ctx{.deadline = run.deadline, .stop = stop.get_token()}, **events); });
  terminal::run_interactive_program(program, STDIN_FILENO);
  stop.request_stop();
  task.join();
  return {};
}

}  // namespace

void Cmd::describe(cli::Record<Cmd>& r) {
  r.detail(kHelp);
  r.arg("resource", &Cmd::resource)
      .predictor("k8s_resource")
      .help("Kind of the Velmora resource, accepts the 'TYPE[.VERSION][.GROUP][/NAME]' format.");
  r.arg("name", &Cmd::name)
      .optional()
      .predictor("k8s_resource_name")
      .help("Name of the Velmora resource, if not passed as part of the resource.");
  r.flag("context", &Cmd::context)
      .short_name('c')
      .predictor("context")
      .help("Kubernetes context.");
  r.flag("namespace", &Cmd::namespace_)
      .short_name('n')
      .predictor("namespace")
      .help("Namespace of the resource.");
  r.flag("output", &Cmd::output)
      .short_name('o')
      .default_value("default")
      .enum_values({"default", "wide", "json", "dot", "yaml"})
      .help("Output format. One of: default, wide, json, dot, yaml.");
  r.flag("show-connection-secrets", &Cmd::show_connection_secrets)
      .short_name('s')
      .help("Show connection secrets in the output.");
  r.flag("show-package-dependencies", &Cmd::show_package_dependencies)
      .default_value("unique")
      .enum_values({"unique", "all", "none"})
      .help("Show package dependencies in the output. One of: unique, all, none.");
  r.flag("show-package-revisions", &Cmd::show_package_revisions)
      .default_value("active")
      .enum_values({"active", "all", "none"})
      .help("Show package revisions in the output. One of: active, all, none.");
  r.flag("show-package-runtime-configs", &Cmd::show_package_runtime_configs)
      .help("Show package runtime configs in the output.");
  r.flag("concurrency", &Cmd::concurrency).default_value("5").help("load concurrency");
  r.flag("watch", &Cmd::watch)
      .short_name('w')
      .help("Watch for changes until resource deletion.");
  r.run(&Cmd::run);
}

Result<ResourceAndName> get_resource_and_name(std::string_view resource, std::string_view name) {
  const Error invalid(Code::kInvalidArgument,
                      "invalid resource, must be provided in the "
                      "'TYPE[.VERSION][.GROUP][/NAME]' format");
  if (resource.empty()) return std::unexpected(invalid);
  const auto slash = resource.find('/');
  if (slash == std::string_view::npos) return ResourceAndName{std::string(resource), std::string(name)};
  if (resource.find('/', slash + 1) != std::string_view::npos) return std::unexpected(invalid);
  if (!name.empty()) {
    return fail(Code::kInvalidArgument,
                "name provided twice, must be provided separately "
                "'TYPE[.VERSION][.GROUP] [NAME]' or in the 'TYPE[.VERSION][.GROUP][/NAME]' format");
  }
  return ResourceAndName{std::string(resource.substr(0, slash)),
                         std::string(resource.substr(slash + 1))};
}

void apply_rate_defaults(kubeclient::RestConfig& rest) {
  if (rest.qps == 0) rest.qps = kTraceQPS;
  if (rest.burst == 0) rest.burst = kTraceBurst;
}

Result<KubeSetup> setup_kube_client(runenv::Environment& env, const std::string& context, log::Logger& logger) {
  auto fs = fs::new_os_filesystem();
  auto config = kubeclient::load_client_config(*fs, kubeclient::default_loading_rules(),
                                               {.context = context});
  if (!config) return wrap(std::move(config).error(), "failed to get kubeconfig");
  apply_rate_defaults(config->rest);
  logger.debug("Found kubeconfig");
  auto client = env.kube_client(config->rest);
  if (!client) return wrap(std::move(client).error(), "cannot init kubeclient");
  return KubeSetup{.config = std::move(*config), .client = std::move(*client)};
}

Result<Resource> Cmd::get_resource_tree(const Ctx& ctx, kubeclient::Client& kube,
                                        const kubeclient::RESTMapping& mapping, Resource root,
                                        log::Logger& logger) const {
  std::unique_ptr<common::resource::TreeClient> client;
  if (vpkg::is_package_type(mapping.gvk.group_kind())) {
    logger.debug("Requested resource is a Package");
    client = vpkg::new_client(kube, {vpkg::with_dependency_output(show_package_dependencies),
                                     vpkg::with_package_runtime_configs(show_package_runtime_configs),
                                     vpkg::with_revision_output(show_package_revisions)});
  } else {
    logger.debug("Requested resource is not a package, assumed to be an VR, VRC or MR");
    client = vrm::new_client(kube, {vrm::with_connection_secrets(show_connection_secrets),
                                    vrm::with_concurrency(concurrency)});
  }
  logger.debug("Built client");
  return client->get_resource_tree(ctx, std::move(root));
}

Result<void> Cmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& log) {
  auto logger = log.with_values({{"Resource", resource}, {"Name", name}});
  auto printer = internal::printer::new_printer(output);
  if (!printer) return wrap(std::move(printer).error(), "cannot init new printer");
  logger->debug("Built printer", {{"output", output}});

  auto kube = setup_kube_client(env, context, *logger);
  if (!kube) return std::unexpected(std::move(kube).error());
  auto target = get_resource_and_name(resource, name);
  if (!target) return wrap(std::move(target).error(), "invalid resource and name");

  const Ctx background = env.ctx();
  auto mapping = map_type(background, kube->client->rest_mapper(), target->type);
  if (!mapping) return wrap(std::move(mapping).error(), "cannot get mapping for resource");

  ObjectReference root{.kind = mapping->gvk.kind, .name = target->name,
                       .api_version = mapping->gvk.api_version()};
  if (mapping->namespaced) {
    root.namespace_ = namespace_.empty() ? kube->config.namespace_ : namespace_;
    logger->debug("Requested resource is namespaced", {{"namespace", root.namespace_}});
  }
  logger->debug("Getting resource tree", {{"rootRef", reference_json(root)}});

  common::resource::Client wrapped(*kube->client);
  ResourceList list;
  if (!target->name.empty()) {
    logger->debug("Name provided, getting specific resource", {{"name", target->name}});
    Resource node = common::resource::get_resource(background, wrapped, root);
    list.error = node.error;
    list.items.push_back(std::move(node));
  } else {
    logger->debug("No name provided, listing all resources of the kind");
    list = common::resource::list_resources(background, wrapped, root);
  }
  if (list.error) {
    return wrap(std::move(*list.error),
                "cannot get requested resource: " +
                    kind_name_namespace(mapping->gvk.kind,
                                        target->name.empty() ? "<all>" : target->name,
                                        root.namespace_));
  }

  for (Resource& node : list.items) {
    const kube::Unstructured& o = node.unstructured;
    const std::string what = kind_name_namespace(o.get_kind(), o.get_name(), o.get_namespace());
    auto tree = get_resource_tree(background, *kube->client, *mapping, std::move(node), *logger);
    if (!tree) {
      logger->debug("cannot get requested resource", {{"error", tree.error().text()}});
      return wrap(std::move(tree).error(), "cannot get resource tree: " + what);
    }
    if (logger->enabled()) {
      logger->debug("Got resource tree", {{"root", common::resource::to_json(*tree)}});
    }
    node = std::move(*tree);
  }

  if (watch && !target->name.empty() && !list.items.empty()) {
    return watch_resource_tree(*this, ctx, background, *kube->client, *mapping, list.items.front(), **printer,
                               *logger);
  }

  std::string text;
  io::StringWriter w(text);
  auto printed = target->name.empty() ? (*printer)->print_list(w, list)
                                      : (*printer)->print(w, list.items.front());
  if (!printed) return wrap(std::move(printed).error(), "cannot print output");
  if (watch && target->name.empty()) text += "error: you may only watch a single resource at a time\n";
  ctx.out() << text;
  ctx.out().flush();
  if (!ctx.out()) return fail(Code::kUnavailable, "cannot print output: writing to standard output failed");
  return {};
}

}  // namespace velmora::cmd::trace
