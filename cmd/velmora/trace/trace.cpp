/*
 * Turns the command line of `resource trace` into a call of the trace module. The description
 * binds arguments and flags straight to fields that Cmd inherits from the module's Options, so
 * once the parser has filled the object it can be passed on as the options themselves, with
 * nothing copied between. The run step adds what the module cannot get from flags: a context, an
 * output stream, a logger and a way to make a cluster client. Tracing and printing happen in the
 * module.
 */
#include "cmd/velmora/trace/cmd.h"

namespace velmora::cmd::trace {
namespace {

// The text is two adjacent raw literals that the compiler joins. The break falls inside the
// `my-config` example, after a space and with no newline, so that command still prints as one
// line. The defaults and choices named here are written again in describe, and the two must be
// changed together.
constexpr const char* kHelp =
    R"(Trace a claim, a composite resource or a managed resource to show its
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
velmora resource trace configuration.pkg.velmora.io my-config )"
    R"(--show-package-revisions=all --show-package-dependencies=all --show-package-runtime-configs
```

Watch a resource until it is deleted:

```shell
velmora resource trace mykind my-res --watch
```
)";

}  // namespace

void Cmd::describe(cli::Record<Cmd>& r) {
  r.detail(kHelp);
  r.arg("resource", &Cmd::resource)
      .predictor("k8s_resource")
      .help("Kind of the Velmora resource, accepts the 'TYPE[.VERSION][.GROUP][/NAME]' format.");
  // Optional because the name may follow a slash in the first argument, or be left out to trace
  // the whole type. Giving it both ways, as in `network/tree other`, passes the parser and is
  // refused during the run.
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
  // A value outside the list, such as `-o table`, is refused by the parser before run is called. A
  // new format has to be added to this list, to the help line and to kHelp.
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
  // No range is set here, so 0 and -1 get past the parser and reach the trace module as given.
  r.flag("concurrency", &Cmd::concurrency).default_value("5").help("load concurrency");
  r.flag("watch", &Cmd::watch)
      .short_name('w')
      .help("Watch for changes until resource deletion.");
  r.run(&Cmd::run);
}

Result<void> Cmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger) {
  // The module gets a function and not a finished client, because the client needs a RestConfig
  // that the module passes in. The lambda holds env by reference, so it may be used only while
  // this call lasts. The result is returned unchanged, which leaves error texts as the module
  // wrote them.
  return ::velmora::internal::trace::run_trace(
      env.ctx(), ctx.out(), *this,
      [&](const kubeclient::RestConfig& rest) { return env.kube_client(rest); }, logger);
}

}  // namespace velmora::cmd::trace
