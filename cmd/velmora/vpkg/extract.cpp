/*
 * Takes the package stream out of one package image and writes it to a local file. Parsing fills
 * the fields, then after_apply chooses one of three image sources as a closure in `fetch` and
 * checks the reference, and run calls that closure and writes the stream to the output path. The
 * registry and daemon closures capture `this` and go through `env_`, which is set in run, so they
 * must not be called earlier and the object must stay in place in between. A package file needs
 * neither a reference nor the environment.
 */
#include "cmd/velmora/vpkg/extract.h"

#include <filesystem>

#include "internal/dependency/cache_dir.h"
#include "internal/vpkg/build.h"
#include "internal/vpkg/extract.h"
#include "pkg/vpkg/names.h"
#include "platform/cli/paths.h"
#include "platform/oci/tarball/tarball.h"

namespace velmora::cmd::vpkg {
namespace {

namespace vp = velmora::vpkg;
using namespace std::chrono_literals;

}  // namespace

void ExtractCmd::describe(cli::Record<ExtractCmd>& r) {
  r.arg("package", &ExtractCmd::package)
      .optional()
      .help("Name of the package to extract. Must be a valid and fully qualified OCI image tag or "
            "a path if using --from-vpkg.");
  r.flag("from-daemon", &ExtractCmd::from_daemon).help("Fetch the image from the Docker daemon.");
  r.flag("from-vpkg", &ExtractCmd::from_vpkg)
      .help("Extract a local vpkg file. If package isn't specified, implies the only one in the "
            "current directory.");
  r.flag("output", &ExtractCmd::output)
      .short_name('o')
      .default_value("out.gz")
      .help("Package output file. Extension must be .gz.");
  // Acts on the flag registered last, so it must stay directly behind `output`; a flag added
  // between the two would receive the check instead.
  cli::require_output_path(*r.node().flags.back());
  r.after_apply(&ExtractCmd::after_apply);
  r.run(&ExtractCmd::run);
}

Result<void> ExtractCmd::after_apply() {
  fs = fs::new_os_filesystem();
  fetch = from_daemon ? daemon_fetch() : registry_fetch();
  // A package file wins over --from-daemon: it replaces the closure chosen above and returns
  // before the reference is checked, so `name` stays unset.
  if (from_vpkg) {
    if (package.empty()) {
      std::error_code ec;
      const auto cwd = std::filesystem::current_path(ec);
      if (ec) {
        return fail(Code::kInternal,
                    "failed to get working directory while searching for package: " + ec.message());
      }
      auto found = vp::find_vpkg_in_dir(*fs, cwd.string());
      if (!found) {
        return wrap(std::move(found).error(),
                    "failed to find a package in current working directory");
      }
      package = *found;
    }
    fetch = vpkg_fetch(package);
    return {};
  }
  if (package.empty()) {
    return fail(Code::kInvalidArgument,
                "must provide package tag if fetching from registry or daemon");
  }
  auto ref = oci::Reference::parse(package, {.strict = true});
  if (!ref) return wrap(std::move(ref).error(), "package tag is not a valid reference");
  name = std::move(*ref);
  return {};
}

FetchFn ExtractCmd::registry_fetch() {
  return [this](const Ctx& ctx, const std::optional<oci::Reference>& ref) -> Result<oci::ImagePtr> {
    auto transport = env_->transport();
    if (!transport) return std::unexpected(std::move(transport).error());
    // A registry on a loopback address may serve TLS: asked as push asks it.
    auto scheme = env_->scheme(ctx, ref->registry);
    if (!scheme) return std::unexpected(std::move(scheme).error());
    // What is read is noted for later pushes into other repositories.
    return oci::remote::image(ctx, *ref,
                              {.transport = *transport,
                               .keychain = &env_->keychain(),
                               .scheme = *scheme,
                               .blob_record_dir = internal::dependency::default_blob_record_dir()});
  };
}

FetchFn ExtractCmd::daemon_fetch() {
  return [this](const Ctx& ctx, const std::optional<oci::Reference>& ref) -> Result<oci::ImagePtr> {
    auto dir = fs::make_scratch_dir("velmora-extract-");
    if (!dir) return std::unexpected(std::move(dir).error());
    // The directory moves into the member because the image is still read after this closure has
    // returned, when run opens the package stream.
    scratch_ = std::move(*dir);
    return internal::vpkg::daemon_image(ctx, [this] { return env_->docker(); }, *ref, scratch_);
  };
}

FetchFn ExtractCmd::vpkg_fetch(const std::string& path) {
  // The path is captured by value, so the closure does not depend on `package` or on the command
  // object.
  return [path = fs::clean(path)](const Ctx&, const std::optional<oci::Reference>&) {
    return oci::tarball::image(io::file_opener(path));
  };
}

Result<void> ExtractCmd::run(runenv::Environment& env, log::Logger& logger) {
  env_ = &env;
  // One deadline of 30 seconds is set before the fetch starts.
  const Ctx ctx = env.owner().with_timeout(30s);
  auto image = fetch(ctx, name);
  // The same prefix covers failures of the registry, the daemon and the package file.
  if (!image) return wrap(std::move(image).error(), "failed to fetch package from remote");
  auto stream = internal::vpkg::open_package_stream(**image);
  if (!stream) return std::unexpected(std::move(stream).error());
  // The file written can differ from the one asked for: `result.tar` becomes `result.gz`.
  const std::string path = internal::vpkg::extract_output_path(output);
  if (auto r = internal::vpkg::write_package_stream(*stream, path); !r) return r;
  logger.debug("vpkg contents extracted to %s", {{"path", path}});
  return {};
}

}  // namespace velmora::cmd::vpkg
