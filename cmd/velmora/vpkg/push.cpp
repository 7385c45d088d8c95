/*
 * Pushes package files to a registry as one command run. The flag parser fills the fields,
 * after_apply then supplies the file system, and run reads the images, asks the environment for a
 * transport and hands both to the push library. That order matters, because run dereferences fs
 * without a check. Reading comes first, so a file that cannot be read ends the command before a
 * transport is requested.
 */
#include "cmd/velmora/vpkg/push.h"

#include "internal/dependency/cache_dir.h"
#include "internal/vpkg/push.h"
#include "platform/cli/paths.h"
#include "platform/fs/filesystem.h"

namespace velmora::cmd::vpkg {
namespace {

// The two adjacent literals join into one, so the example prints as a single command line; the
// space that ends the first keeps the file list apart from the destination.
constexpr const char* kPushHelp =
    R"(The `push` command pushes a package file (`.vpkg`) to any OCI registry.

A package's tag must be a semantic version, such as `v1.2.0`; the command itself
does not enforce this. Registry credentials come from the local Docker
configuration, so a private registry may need a `docker login` first.

By default the single `.vpkg` file of the current directory is pushed. Use `-f`
(`--package-files`) to name one file, or several files for a multi-platform
package: each file holds the image of one platform, and together they are pushed
as one image index under the tag.

The destination must be fully qualified: the registry, the repository and the tag.

## Examples

Push a multi-platform package:

```shell
velmora vpkg push -f function-amd64.vpkg,function-arm64.vpkg )"
    R"(registry.example.org/org/function:v1.0.0
```

Push the package file in the current directory:

```shell
velmora vpkg push registry.example.org/org/configuration:v0.1.0
```

Push to a public registry:

```shell
velmora vpkg push -f package.vpkg index.docker.io/org/provider:v1.2.0
```
)";

}  // namespace

void PushCmd::describe(cli::Record<PushCmd>& r) {
  r.detail(kPushHelp);
  r.arg("package", &PushCmd::package)
      .help(
          "Where to push the package. Must be a fully qualified OCI tag, including the registry, "
          "repository, and tag.");
  r.flag("insecure-skip-tls-verify", &PushCmd::insecure_skip_tls_verify)
      .help("[INSECURE] Skip verifying TLS certificates.");
  r.flag("package-files", &PushCmd::package_files)
      .short_name('f')
      .placeholder("PATH")
      .predictor("vpkg_file")
      .help("A comma-separated list of vpkg files to push.");
  // This applies to the flag registered last, so it has to stay directly after package-files; a
  // flag added in between would take over the check.
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kFile);
  r.after_apply(&PushCmd::after_apply);
  r.run(&PushCmd::run);
}

Result<void> PushCmd::after_apply() {
  fs = fs::new_os_filesystem();
  return {};
}

Result<void> PushCmd::run(runenv::Environment& env, log::Logger& logger) {
  // An empty package_files is passed on as it is; the search of the current directory happens
  // inside this call.
  auto images = internal::vpkg::read_package_files(*fs, package_files, logger);
  if (!images) return std::unexpected(std::move(images).error());

  // Only this command's registry requests skip verification, when asked.
  auto transport = env.transport(insecure_skip_tls_verify);
  if (!transport) return std::unexpected(std::move(transport).error());
  // The destination goes on as the plain string the user typed; this method does not parse it.
  return internal::vpkg::push_images(
      logger, *images, package,
      {.keychain = env.keychain(),
       .transport = **transport,
       .blob_record_dir = internal::dependency::default_blob_record_dir(),
       .ctx = env.ctx()});
}

}  // namespace velmora::cmd::vpkg
