/*
 * Binds the two flags of the pod usage command and hands their values to show_top, which is given
 * the context's output to write to.
 */
#include "cmd/velmora/top/top.h"

#include "internal/top/top.h"

namespace velmora::cmd::top {
namespace {

constexpr const char* kHelp =
    R"(Show the CPU and memory that the Velmora pods of a namespace use right now,
as `kubectl top pods` shows them for any pod. The figures come from the
Kubernetes metrics API, so the cluster must run the Metrics Server.

## Examples

The pods of the default namespace, velmora-system:

```shell
velmora cluster top
```

The pods of the namespace `default`:

```shell
velmora cluster top -n default
```

A summary of all Velmora pods above the table:

```shell
velmora cluster top -s
```
)";

}  // namespace

void Cmd::describe(cli::Record<Cmd>& r) {
  r.detail(kHelp);
  r.flag("summary", &Cmd::summary)
      .short_name('s')
      .help("Adds summary header for all Velmora pods.");
  // The default namespace is also written in kHelp, in this flag's help string and in the field's
  // initializer, so change them together.
  r.flag("namespace", &Cmd::namespace_)
      .short_name('n')
      .default_value("velmora-system")
      .predictor("namespace")
      .help("Show pods from a specific namespace, defaults to velmora-system.");
  r.run(&Cmd::run);
}

Result<void> Cmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger) {
  // show_top gets a factory instead of a ready client, because a client needs a RestConfig first.
  // The lambda holds `env` by reference and must not outlive this call.
  return ::velmora::internal::top::show_top(
      env.ctx(), ctx.out(), namespace_, summary,
      [&](const kubeclient::RestConfig& rest) { return env.kube_client(rest); }, logger);
}

}  // namespace velmora::cmd::top
