/*
 * Turns the parsed command line into one validation run. `describe` ties the arguments and flags
 * to the fields of `Cmd` and registers `after_apply` and `run`; `run` dereferences `fs`, so
 * `after_apply` has to fill it first. `run` loads the extensions, then the resources, has the
 * manager turn the extensions into CRDs through the cache, and checks the resources against those
 * CRDs. A failure in one of these steps ends the run, with the error wrapped to say which step it
 * was.
 */
#include "cmd/velmora/validate/cmd.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <thread>

#include "internal/dependency/cache_dir.h"
#include "internal/load/load.h"
#include "internal/validate/manager.h"
#include "internal/validate/validate.h"
#include "internal/version/version.h"
#include "pkg/vpkg/names.h"
#include "platform/gofmt/quote.h"
#include "platform/io/io.h"

namespace velmora::cmd::validate {
namespace {

using ::velmora::internal::validate::with_blob_record_dir;
using ::velmora::internal::validate::with_environment;
using ::velmora::internal::validate::new_manager;
using ::velmora::internal::validate::schema_validation;
using ::velmora::internal::validate::ValidationOptions;
using ::velmora::internal::validate::with_update_cache;
using ::velmora::internal::validate::with_velmora_image;

// Used twice, as the result of `help()` and as the command's detail in `describe`. The default
// cache directory is spelled out here and set again in `describe`, so the two have to be changed
// together.
constexpr const char* kHelp = R"(Validate resources against the schemas of extensions.

The extensions are VRDs, CRDs, Providers, Functions and Configurations. Resources
are validated with the validation library of the Kubernetes API server, with
unknown fields detected as well: the same checks the API server would make.
The schemas of Providers, Functions and Configurations are downloaded from their
packages into the cache directory given with `--cache-dir` (default
"~/.velmora/cache"); `--clean-cache` empties it first. Everything else happens
offline: no control plane is needed.

It can validate:

- managed or composite resources against the schema of a Provider or a VRD;
- the output of `composition render`, read from standard input with "-" (use
  render's `--include-full-vr` so that the composite resource is complete);
- the CEL rules (`x-kubernetes-validations`) of a VRD;
- resources against a directory of schemas (only ".yml" and ".yaml" files are
  read).

Examples:

A Provider manifest names the package whose schemas are used:

```yaml
apiVersion: pkg.velmora.io/v1
kind: Provider
metadata:
  name: provider-nop
spec:
  package: velmora-contrib/provider-nop:v0.2.1
```

```
# Validate a managed resource against the schemas of that Provider.
velmora resource validate provider.yaml managed.yaml

# Validate the output of a render against the VRD and the Providers it uses.
velmora composition render xr.yaml composition.yaml functions.yaml --include-full-vr \
  | velmora resource validate extensions.yaml -

# Validate against a directory of schemas:
#   schemas/
#     vrd.yaml
#     providers/provider.yaml
velmora resource validate schemas/ resources.yaml

# Pin the core image whose schemas validate the built-in kinds.
velmora resource validate extensions.yaml resources.yaml \
  --velmora-image velmora/velmora:v2.3.4

# Print only the failures and the summary.
velmora resource validate extensions.yaml resources.yaml --skip-success-results

# Download the schemas again into another cache directory.
velmora resource validate extensions.yaml resources.yaml \
  --cache-dir .cache/schemas --clean-cache
```
)";

// Writes to the command's standard output stream.
class StreamWriter final : public io::Writer {
 public:
  // Keeps a reference, so the stream has to outlive the writer.
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  Result<void> write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing on each write brings a failure of the underlying output into the stream state
    // tested next; buffered text could otherwise be reported as written and fail later.
    out_.flush();
    // The stream's failure state stays set, so once a write has failed the following ones fail as
    // well.
    if (!out_) return fail(Code::kUnavailable, "write error on standard output");
    return {};
  }

 private:
  std::ostream& out_;
};

}  // namespace

std::string help() { return kHelp; }

std::string expand_cache_dir(const std::string& dir, const std::string& home) {
  // Only a leading `~/` is replaced: `~` alone, `~user/x` and an empty text come back exactly as
  // given.
  if (dir.size() <= 1 || !dir.starts_with("~/")) return dir;
  const std::string rest = dir.substr(2);
  // Without a home the result is relative to the working directory.
  if (home.empty()) return rest;
  // Normalising works on the text alone, without looking at the disk: `~/a/../b` with home
  // `/home/u/` gives `/home/u/b`.
  return (std::filesystem::path(home) / rest).lexically_normal().string();
}

void Cmd::describe(cli::Record<Cmd>& r) {
  r.detail(kHelp);
  r.arg("extensions", &Cmd::extensions)
      .help("Extension sources as a comma-separated list of files, directories, or '-' for "
            "standard input.");
  r.arg("resources", &Cmd::resources)
      .help("Resource sources as a comma-separated list of files, directories, or '-' for "
            "standard input.");
  // The default is declared unexpanded; `run` expands it the same way as a value given by the
  // user.
  r.flag("cache-dir", &Cmd::cache_dir)
      .default_value("~/.velmora/cache")
      .predictor("directory")
      .help("Absolute path to the cache directory for downloaded schemas.");
  r.flag("clean-cache", &Cmd::clean_cache)
      .help("Clean the cache directory before downloading package schemas.");
  // Has no default here: an empty value tells `run` to derive the image from the running version.
  r.flag("velmora-image", &Cmd::velmora_image)
      .help("Specify the Velmora image for validating built-in schemas.");
  r.flag("error-on-missing-schemas", &Cmd::error_on_missing_schemas)
      .help("Return non zero exit code if missing schemas.");
  r.flag("skip-success-results", &Cmd::skip_success_results).help("Skip printing success results.");
  r.flag("update-cache", &Cmd::update_cache)
      .help("Update cached schemas by downloading the latest version that satisfies a "
            "constraint. May be useful if you are using semantic version constraints and want to "
            "get the latest version, but this slows down the cache lookup due to the required "
            "network calls.");
  r.after_apply(&Cmd::after_apply);
  r.run(&Cmd::run);
}

Result<void> Cmd::after_apply() {
  // The member `fs` does not hide the namespace here, because a name before `::` is looked up
  // among namespaces and types only.
  fs = fs::new_os_filesystem();
  return {};
}

// Both inputs are loaded before `cache_and_load` runs, so an unreadable manifest ends the command
// before `--clean-cache` takes effect.
Result<void> Cmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& /*logger*/) {
  // Standard input can be consumed only once, so it cannot supply both arguments.
  if (extensions == "-" && resources == "-") {
    return fail(Code::kInvalidArgument, "cannot use stdin for both extensions and resources");
  }
  // With version `v2.3.4` this gives the default registry followed by `/velmora/velmora:v2.3.4`.
  if (velmora_image.empty()) {
    velmora_image = std::string(::velmora::vpkg::kDefaultRegistry) +
                    "/velmora/velmora:" + std::string(version::version());
  }
  // The loader lives only for this call and its objects are returned by value. Errors pass through
  // unchanged, so that the caller can say which argument they belong to.
  auto load = [](const std::string& spec) -> Result<::velmora::internal::load::Objects> {
    auto loader = ::velmora::internal::load::new_loader(spec);
    if (!loader) return std::unexpected(std::move(loader).error());
    return (*loader)->load();
  };
  auto ext = load(extensions);
  if (!ext)
    return wrap(std::move(ext).error(), "cannot load extensions from " + gofmt::quote(extensions));
  // From here on the unpacked list is used; the loaded form is then replaced by an empty one, so
  // that both are not held while the resources load.
  const std::vector<kube::Unstructured> extension_objects = ext->unpack();
  *ext = ::velmora::internal::load::Objects();
  auto res = load(resources);
  if (!res)
    return wrap(std::move(res).error(), "cannot load resources from " + gofmt::quote(resources));

  // `getenv` returns null for an unset variable, which must not reach a `std::string`; an empty
  // text takes its place.
  const char* home = std::getenv("HOME");
  const std::string dir = expand_cache_dir(cache_dir, home ? home : "");

  // One writer serves the manager and the validation, so their output reaches the same stream in
  // the order it is written.
  StreamWriter out(ctx.out());
  auto manager = new_manager(
      dir, *fs, out,
      {with_velmora_image(velmora_image), with_update_cache(update_cache), with_environment(env),
       // What it pulls is noted for later pushes into other repositories.
       with_blob_record_dir(::velmora::internal::dependency::default_blob_record_dir())});
  // The manager gets the extensions first, then fills and loads the cache; `crds()` is read only
  // after both have succeeded.
  if (auto r = manager->prep_extensions(extension_objects); !r) {
    return wrap(std::move(r).error(), "cannot prepare extensions");
  }
  const Ctx run = env.ctx();
  if (auto r = manager->cache_and_load(run, clean_cache); !r) {
    return wrap(std::move(r).error(), "cannot download and load cache");
  }
  // `hardware_concurrency` may return 0 when the number is unknown, and `std::max` then gives 1
  // job. The `1u` matches its unsigned result, since `std::max` needs both arguments of one type.
  const ValidationOptions options{
      .error_on_missing_schemas = error_on_missing_schemas,
      .skip_success_results = skip_success_results,
      .jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
  };
  // Resources that do not pass come back as an error too, after their result lines have gone to
  // `out`, which gives the command its non-zero status.
  if (auto r = schema_validation(run, *res, manager->crds(), options, out); !r) {
    return wrap(std::move(r).error(), "cannot validate resources");
  }
  return {};
}

}  // namespace velmora::cmd::validate
